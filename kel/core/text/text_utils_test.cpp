// Tests of marker substitution and the number and truth texts.
#include "kel/core/text/text_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <locale>
#include <stdexcept>

namespace kel {
namespace {

TEST(TextParamTest, ValuesBecomeText) {
  struct Case {
    xTMsgParam param;
    std::wstring text;
  };
  const std::string narrow = "\xCF\xF0\xE8";  // Cyrillic in Windows-1251
  const Case cases[] = {
      {MsgParam(L"N", -5), L"-5"},
      {MsgParam(L"N", 0), L"0"},
      {MsgParam(L"N", INT_MIN), L"-2147483648"},
      {MsgParam(L"N", UINT_MAX), L"4294967295"},
      {xTMsgParam(L"N", 4294967296ul), L"4294967296"},
      {xTMsgParam(L"N", -4294967296l), L"-4294967296"},
      {xTMsgParam(L"S", std::wstring(L"w")), L"w"},
      {MsgParam(L"S", narrow), L"\x41F\x440\x438"},
      {MsgParam(L"S", "plain"), L"plain"},
      {MsgParam(L"S", static_cast<const char*>(nullptr)), L""},
      {xTMsgParam(L"S", static_cast<const wchar_t*>(nullptr)), L""},
      {xTMsgParam(L"S", L"wide"), L"wide"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.param.second, c.text);
    EXPECT_EQ(c.param.first.size(), 1u);
  }
  xTMsgParams list = MsgParams(L"A", 1);
  list.push_back(MsgParam(L"B", std::string("x")));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, L"A");
  EXPECT_EQ(list[1].second, L"x");
  EXPECT_EQ(MsgParams(L"W", std::wstring(L"v"))[0].second, L"v");
}

TEST(TextParamTest, NumbersIgnoreTheGlobalLocale) {
  // A grouping locale installed by someone else must not reach the texts.
  struct Grouping : std::numpunct<wchar_t> {
    wchar_t do_thousands_sep() const override { return L','; }
    std::string do_grouping() const override { return "\3"; }
  };
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  std::wstring out;
  ToText(1234567, out);
  EXPECT_EQ(out, L"1234567");
  EXPECT_EQ(NumText(-1234567L), L"-1234567");
  EXPECT_EQ(NumText(1234567ul), L"1234567");
  std::locale::global(previous);
}

TEST(TextParamTest, ReplaceCases) {
  struct Case {
    std::wstring text;
    xTMsgParams params;
    std::wstring out;
  };
  const Case cases[] = {
      {L"a %A% b", {MsgParam(L"A", 1)}, L"a 1 b"},
      {L"%A% and %A%", {MsgParam(L"A", 1)}, L"1 and %A%"},  // first occurrence only
      {L"%A%%B%", {MsgParam(L"A", std::wstring(L"%B%")), MsgParam(L"B", "x")}, L"x%B%"},
      {L"%err%", {MsgParam(L"ERR", 7)}, L"%err%"},  // case-sensitive
      {L"%X% stays", {MsgParam(L"A", 1)}, L"%X% stays"},
      {L"100% %A%", {MsgParam(L"A", 2)}, L"100% 2"},
      {L"%A%", {}, L"%A%"},
      {L"", {MsgParam(L"A", 1)}, L""},
      {L"%%", {MsgParam(L"", "e")}, L"e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    EXPECT_EQ(ReplaceParams(c.text, c.params), c.out);
  }
  EXPECT_EQ(ParamMarker(L"NAME"), L"%NAME%");
  EXPECT_EQ(ReplaceParam(L"<%A%>", MsgParam(L"A", "v")), L"<v>");
}

TEST(TextNumberTest, TextToNumCases) {
  struct Case {
    std::wstring text;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {L"0", true, 0},
      {L"42", true, 42},
      {L"-42", true, -42},
      {L"+7", true, 7},
      {L"  12", true, 12},
      {L"\t\n12", true, 12},
      {L"2147483647", true, 2147483647},
      {L"-2147483648", true, INT_MIN},
      {L"007", true, 7},
      {L"2147483648", false, 0},
      {L"-2147483649", false, 0},
      {L"99999999999999999999", false, 0},
      {L"", false, 0},
      {L" ", false, 0},
      {L"-", false, 0},
      {L"+-1", false, 0},
      {L"12a", false, 0},
      {L"12 ", false, 0},
      {L"0x10", false, 0},
      {L"1.5", false, 0},
      {L"\x661", false, 0},  // Arabic-Indic digit one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    int value = -999;
    EXPECT_EQ(TextToNum(c.text, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : -999);  // untouched on failure
  }
}

TEST(TextNumberTest, TextToBoolCases) {
  struct Case {
    std::wstring text;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {L"0", true, false},    {L"-3", true, true},    {L"1", true, true},
      {L"yes", true, true},   {L"On", true, true},    {L"Y", true, true},
      {L"true", true, true},  {L"n", true, false},    {L"No", true, false},
      {L"FALSE", true, false}, {L"off", true, false},
      {L"maybe", false, false}, {L" yes", false, false}, {L"yes ", false, false},
      {L"", false, false},    {L"2147483648", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    for (bool start : {false, true}) {
      bool value = start;
      EXPECT_EQ(TextToBool(c.text, value), c.ok);
      EXPECT_EQ(value, c.ok ? c.value : start);
    }
  }
}

TEST(TextNumberTest, GlobalLocaleScopeRestoresOnEveryWayOut) {
  struct Marker : std::numpunct<char> {};
  const std::locale custom(std::locale::classic(), new Marker);
  std::locale previous = std::locale::global(custom);
  try {
    xTGlobalLocaleScope scope;
    EXPECT_EQ(std::locale(), std::locale::classic());
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(std::locale(), custom);
  std::locale::global(previous);
}

}  // namespace
}  // namespace kel
