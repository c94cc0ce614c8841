// Tests of the format word, the code pages, the UTF-8 conversions, case
// mapping, trimming and the UTF-16 heuristic.
#include "kel/core/text/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace kel {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::wstring Units(std::initializer_list<int> values) {
  std::wstring s;
  for (int v : values) s.push_back(static_cast<wchar_t>(v));
  return s;
}

TEST(TextFormatTest, SplitAndFindTable) {
  struct Case {
    std::uint32_t word;
    int id;
    int table;
    bool has_table;
  };
  const Case cases[] = {
      {0, 0, 4, true},           {0x1000000, 0, 4, true},  {0x1000001, 1, 4, true},
      {0x1000004, 4, 4, false},  {0x5000004, 4, 4, false}, {0x4000000, 0, 4, true},
      {0x00000001, 0, 4, true},  // id without its validity bit: ANSI
      {0x2000500, 0, 5, false},  {0x3000100, 0, 1, false}, {0x3000000, 0, 0, true},
      {0x3FFFF05, 5, 0xFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    sTTextFormatParts p = SplitTextFormat(c.word);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.table, c.table);
    EXPECT_EQ(FindCharTable(p) != nullptr, c.has_table);
  }
  EXPECT_EQ(DefaultTextFormat().Word(), 0u);
  EXPECT_NE(FindCharTable({0, 4}), FindCharTable({1, 4}));
}

TEST(TextConvertTest, NarrowToWideCases) {
  struct Case {
    std::string in;
    std::uint32_t word;
    std::wstring out;
  };
  const Case cases[] = {
      {Bytes({0xC0, 0xC1}), 0, Units({0x410, 0x411})},
      {Bytes({0xC0, 0xC1}), 0x1000000, Units({0x410, 0x411})},
      {Bytes({0xC0, 0xC1}), 0x1000001, Units({0x2514, 0x2534})},
      {Bytes({0xC0, 0xC1}), 0x00000001, Units({0x410, 0x411})},
      {Bytes({0xC0, 0xC1}), 0x3000500, L""},
      {Bytes({0xC0, 0xC1}), 0x3000100, L""},
      {Bytes({0xC0, 0xC1}), 0x3000000, Units({0, 0})},  // table 0 is all zeros
      {"ab", 0x1000002, L""},
      {"ab", 0x1000003, L""},
      {"ab", 0x1000009, L""},
      {Bytes({0x98, 0x88, 0xB9}), 0, Units({0x98, 0x20AC, 0x2116})},
      {std::string("ab\0cd", 5), 0, L"ab"},
      // UTF-8
      {Bytes({0x41, 0xEF, 0xBB, 0xBF, 0x42}), 0x1000004, L"AB"},
      {Bytes({0xEF, 0xBB, 0xBF}), 0x1000004, L""},
      {Bytes({0x61, 0x62, 0x80, 0x63, 0x64}), 0x1000004, L"ab"},
      {"", 0x1000004, L""},
      {Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}), 0x1000004, Units({0xE9, 0x20AC})},
      {Bytes({0xD0, 0x9F, 0x78}), 0x5000004, Units({0x41F, 'x'})},
      {Bytes({0x41, 0xC0, 0x80, 0x42}), 0x1000004, L"A"},  // encoded NUL ends
      {Bytes({0x41, 0xC3, 0x41}), 0x1000004, L"A"},        // missing continuation
      {Bytes({0x41, 0xE2, 0x82}), 0x1000004, L"A"},        // cut three-byte form
      {Bytes({0xC1, 0xBF}), 0x1000004, L"\x7F"},           // overlong, accepted
      // Beyond U+FFFF: a surrogate pair.
      {Bytes({0xF0, 0x9F, 0x98, 0x80, 0x20, 0x78}), 0x1000004, Units({0xD83D, 0xDE00, 0x20, 0x78})},
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), 0x1000004, Units({0xDBFF, 0xDFFF})},
      // Invalid four-byte and longer forms: '_', and the bytes with the top bit go.
      {Bytes({0xF4, 0x90, 0x80, 0x80, 0x41}), 0x1000004, L"_A"},
      {Bytes({0xF0, 0x80, 0x80, 0x80, 0x41}), 0x1000004, L"_A"},
      {Bytes({0xF8, 0x88, 0x80, 0x80, 0x80, 0x41}), 0x1000004, L"_A"},
      {Bytes({0xF0, 0x9F, 0x41}), 0x1000004, L"_A"},
      {Bytes({0xFF}), 0x1000004, L"_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word << " case " << (&c - cases));
    std::wstring out = L"old";
    NarrowToWide(c.in, out, c.word);
    EXPECT_EQ(out, c.out);
    out = L"old";
    NarrowToWide(c.in.c_str(), out, c.word);
    EXPECT_EQ(out, c.out);
  }
  std::wstring out = L"old";
  NarrowToWide(static_cast<const char*>(nullptr), out, 0);
  EXPECT_EQ(out, L"");
}

TEST(TextConvertTest, WideToNarrowCases) {
  struct Case {
    std::wstring in;
    std::uint32_t word;
    std::string out;
  };
  const Case cases[] = {
      {Units({0x406}), 0, Bytes({0xB2})},
      {Units({0x406}), 0x1000001, "I"},
      {Units({0x405, 0x408, 0x455, 0x456, 0x458}), 0x1000001, "SJsij"},
      {Units({0x462}), 0, "?"},
      {Units({0x462}), 0x1000001, "?"},
      {Units({0xE9}), 0, Bytes({0xE9})},
      {Units({0xE9}), 0x1000001, Bytes({0xE9})},
      {Units({0xE9}), 0x3000000, Bytes({0xE9})},
      {Units({0x2014}), 0, Bytes({0x97})},        // the ANSI page has the em dash
      {Units({0x2014}), 0x1000001, "?"},          // 866 lacks it
      {Units({0x2514}), 0x1000001, Bytes({0xC0})},
      {Units({0x2514}), 0, "?"},
      {Units({0x410, 0x44F}), 0, Bytes({0xC0, 0xFF})},
      {Units({0x410, 0x44F}), 0x1000001, Bytes({0x80, 0xEF})},
      {Units({0x20AC, 0x2116}), 0, Bytes({0x88, 0xB9})},
      {Units({0x4E2D}), 0, "?"},
      {L"ab", 0x3000500, ""},
      {L"ab", 0x1000002, ""},
      {std::wstring(L"a\0b", 3), 0, std::string("a\0b", 3)},
      // UTF-8
      {Units({0xE9}), 0x1000004, Bytes({0xC3, 0xA9})},
      {Units({0x20AC}), 0x1000004, Bytes({0xE2, 0x82, 0xAC})},
      {std::wstring(L"a\0b", 3), 0x1000004, std::string("a\0b", 3)},
      {Units({0xD83D, 0xDE00}), 0x1000004, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {Units({0xD83D}), 0x1000004, Bytes({0xED, 0xA0, 0xBD})},             // lone high
      {Units({0xDE00, 0x41}), 0x1000004, Bytes({0xED, 0xB8, 0x80, 0x41})},  // lone low
      // A whole character beyond U+FFFF in one wchar_t (a wide literal here)
      // is not cut to its low 16 bits.
      {Units({0x1F600}), 0x1000004, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {Units({0x110000, -1}), 0x1000004, Bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},
      {Units({0x10041, 0x10410}), 0, "??"},
      {Units({0x10041}), 0x1000001, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word << " case " << (&c - cases));
    std::string out = "old";
    WideToNarrow(c.in, out, c.word);
    EXPECT_EQ(out, c.out);
  }
  std::string out = "old";
  WideToNarrow(std::wstring(L"a\0b", 3).c_str(), out, 0);
  EXPECT_EQ(out, "a");  // the pointer form stops at the NUL
  WideToNarrow(static_cast<const wchar_t*>(nullptr), out, 0);
  EXPECT_EQ(out, "");
}

TEST(TextConvertTest, RoundTrips) {
  // Every byte of the ANSI page comes back.
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::wstring wide;
  NarrowToWide(all, wide, 0);
  ASSERT_EQ(wide.size(), all.size());
  std::string back;
  WideToNarrow(wide, back, 0);
  EXPECT_EQ(back, all);

  // Every unit of the 16-bit range, and pairs, through UTF-8.
  std::wstring units;
  for (int c = 1; c < 0x10000; ++c)
    if (c < 0xD800 || c > 0xDFFF) units.push_back(static_cast<wchar_t>(c));
  units += Units({0xD800, 0xDC00, 0xDBFF, 0xDFFF, 0xD83D, 0xDE00});
  std::string utf8;
  WideToNarrow(units, utf8, 0x1000004);
  std::wstring again;
  NarrowToWide(utf8, again, 0x1000004);
  // The byte-order mark U+FEFF is skipped on the way in.
  std::wstring expected = units;
  expected.erase(expected.find(static_cast<wchar_t>(0xFEFF)), 1);
  EXPECT_EQ(again, expected);
}

TEST(TextConvertTest, ShortForms) {
  EXPECT_EQ(ToWide(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(ToWide(Bytes({0xC0, 0x41})), Units({0x410, 0x41}));
  EXPECT_EQ(ToWide(std::string("x\0y", 3)), L"x");
  EXPECT_EQ(ToWide("\xC0"), Units({0x410}));
  EXPECT_EQ(ToNarrow(Units({0x410, 0x41})), Bytes({0xC0, 0x41}));
  EXPECT_EQ(ToNarrow(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(SafeWString(nullptr), L"");
  EXPECT_EQ(SafeWString(L"abc"), L"abc");
}

TEST(TextCharTest, SingleCharacters) {
  EXPECT_EQ(CharToWide('\xC0', 0), 0x410);
  EXPECT_EQ(CharToWide('\xC0', 0x1000001), 0x2514);
  EXPECT_EQ(CharToWide('A', 0x1000004), L'_');
  EXPECT_EQ(CharToWide('A', 0x3000500), L'_');
  EXPECT_EQ(WideToChar(0x406, 0), '\xB2');
  EXPECT_EQ(WideToChar(0x406, 0x1000001), 'I');
  EXPECT_EQ(WideToChar(0x462, 0), '?');
  EXPECT_EQ(WideToChar(L'A', 0x1000004), '_');
  EXPECT_EQ(WideToChar(L'A', 0x3000300), '_');

  EXPECT_EQ(WinWideToChar(0x20AC, 0), '\x88');
  EXPECT_EQ(WinWideToChar(0x20AC, 1), '?');
  EXPECT_EQ(WinWideToChar(0x2514, 1), '\xC0');
  EXPECT_EQ(WinWideToChar(L'A', 2), 0);
  EXPECT_EQ(WinWideToChar(0x10041, 0), '?');
  EXPECT_EQ(WideToChar(0x10041, 0), '?');
  EXPECT_EQ(WinWideToChar(0, 0), 0);
}

TEST(TextCharTest, Utf8OneCharacterAtATime) {
  const std::string text = Bytes({0x41, 0xF0, 0x9F, 0x98, 0x80, 0xD0, 0x9F, 0x80});
  const char* pos = text.c_str();
  EXPECT_EQ(Utf8NextChar(pos), L'A');
  EXPECT_EQ(Utf8NextChar(pos), L'_');  // one unit cannot hold it
  EXPECT_EQ(pos, text.c_str() + 5);
  EXPECT_EQ(Utf8NextChar(pos), 0x41F);
  EXPECT_EQ(Utf8NextChar(pos), 0);  // stray continuation
  const char* none = nullptr;
  EXPECT_EQ(Utf8NextChar(none), 0);

  std::string out;
  Utf8AppendChar(0xD83D, out);
  EXPECT_EQ(out, Bytes({0xED, 0xA0, 0xBD}));
  Utf8AppendChar(0xDE00, out);  // completes the pair
  EXPECT_EQ(out, Bytes({0xF0, 0x9F, 0x98, 0x80}));
  Utf8AppendChar(0xDE00, out);  // a low surrogate alone stays three bytes
  EXPECT_EQ(out, Bytes({0xF0, 0x9F, 0x98, 0x80, 0xED, 0xB8, 0x80}));
  Utf8AppendChar(0, out);
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(out.back(), '\0');
}

TEST(TextCaseTest, MappingIsFixed) {
  // A locale that the machine may have must not change the result.
  std::setlocale(LC_ALL, "C.UTF-8");
  struct Case {
    wchar_t lower;
    wchar_t upper;
  };
  const Case pairs[] = {{L'a', L'A'},   {L'z', L'Z'},   {0x430, 0x410}, {0x44F, 0x42F},
                        {0x451, 0x401}, {0x456, 0x406}, {0xE9, 0xC9},   {0xFF, 0x178},
                        {0x3C9, 0x3A9}, {0x491, 0x490}};
  for (const Case& c : pairs) {
    EXPECT_EQ(WinCharUpper(c.lower), c.upper) << std::hex << int(c.lower);
    EXPECT_EQ(WinCharLower(c.upper), c.lower) << std::hex << int(c.upper);
    EXPECT_EQ(ToUpper(c.lower), c.upper);
  }
  // 0x10061 and -0xFF9F are no UTF-16 units; their low 16 bits ('a') must
  // not be mapped.
  const wchar_t unchanged[] = {L'1',    L' ',    0xDF /* sharp s */,
                               0x2116,  0xD83D,  0,
                               0x10061, static_cast<wchar_t>(-0xFF9F)};
  for (wchar_t c : unchanged) {
    EXPECT_EQ(WinCharUpper(c), c);
    EXPECT_EQ(WinCharLower(c), c);
  }
  EXPECT_EQ(WinCharLower(0x130), L'i');
  EXPECT_EQ(WinCharUpper(0x131), L'I');
  std::setlocale(LC_ALL, "C");

  std::wstring t = L"Hello, \x41F\x440\x438\x432\x435\x442!";
  MakeUpper(t);
  EXPECT_EQ(t, L"HELLO, \x41F\x420\x418\x412\x415\x422!");
  MakeLower(t);
  EXPECT_EQ(t, L"hello, \x43F\x440\x438\x432\x435\x442!");
  EXPECT_EQ(LowerCase(L"MiXeD"), L"mixed");
}

TEST(TextBlankTest, TrimOnlySpaceAndTab) {
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  const Case cases[] = {
      {L" \ta b \t", L"a b"}, {L"  \t ", L""},       {L"", L""},
      {L"\r\nx\r\n", L"\r\nx\r\n"}, {L"\xA0x\xA0", L"\xA0x\xA0"}, {L"x", L"x"},
  };
  for (const Case& c : cases) {
    std::wstring t = c.in;
    Trim(t);
    EXPECT_EQ(t, c.out);
    EXPECT_EQ(Trimmed(c.in), c.out);
  }
}

TEST(TextBlankTest, CopyToBuffer) {
  wchar_t buf[8];
  std::fill(std::begin(buf), std::end(buf), L'#');
  EXPECT_EQ(CopyToBuffer(L"abc", buf, 0), buf);
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_EQ(buf[1], L'#');

  EXPECT_EQ(CopyToBuffer(L"abc", buf, 4), buf + 3);
  EXPECT_EQ(std::wstring(buf), L"abc");
  EXPECT_EQ(CopyToBuffer(L"abcdef", buf, 2), buf + 2);
  EXPECT_EQ(std::wstring(buf), L"ab");
  EXPECT_EQ(CopyToBuffer(L"abc", nullptr, 4), nullptr);
}

std::string Utf16Le(const std::wstring& text) {
  std::string b;
  for (wchar_t c : text) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return b;
}

std::string Utf16Be(const std::wstring& text) {
  std::string b;
  for (wchar_t c : text) {
    b.push_back(static_cast<char>((c >> 8) & 0xFF));
    b.push_back(static_cast<char>(c & 0xFF));
  }
  return b;
}

TEST(TextUnicodeTest, HeuristicIsConservative) {
  const std::wstring russian = Units({0x41F, 0x440, 0x438, 0x432, 0x435, 0x442});
  std::string cp1251, utf8;
  WideToNarrow(russian, cp1251, 0);
  WideToNarrow(russian, utf8, 0x1000004);
  struct Case {
    std::string bytes;
    bool unicode;
  };
  const Case cases[] = {
      {Utf16Le(L"[Common]\r\nLogLevel=4\r\n"), true},
      {Utf16Le(russian), true},
      {Utf16Le(L"a ") + Utf16Le(russian), true},
      {Utf16Le(L"ab") + std::string(1, 'c'), true},  // an odd last byte is ignored
      {Utf16Le(Units({'a', 0xD83D, 0xDE00, 'b'})), true},
      {Utf16Le(Units({'a', 'b', 0xD83D})), true},  // pair cut by the sample's end
      {"[Common]\r\nLogLevel=4\r\n", false},
      {cp1251, false},
      {utf8, false},
      {Utf16Be(L"Hello there"), false},
      {Utf16Le(Units({'a', 0xDE00, 'b'})), false},   // lone low surrogate
      {Utf16Le(Units({'a', 0xD83D, 'b'})), false},   // lone high surrogate
      {Utf16Le(Units({'a', 0, 'b'})), false},        // NUL unit
      {Utf16Le(Units({'a', 0xFFFE, 'b'})), false},   // byte-swapped mark
      {Utf16Le(Units({'a', 0x1B, 'b'})), false},     // control character
      {Utf16Le(Units({0x4E2D, 0x6587, 0x5B57})), false},  // documented: CJK is not judged
      {Bytes({'a', 'b', 0x01, 'c'}), false},
      {"a", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    EXPECT_EQ(WinIsTextUnicode(c.bytes.data(), static_cast<int>(c.bytes.size())), c.unicode);
  }
  EXPECT_FALSE(WinIsTextUnicode(nullptr, 10));
}

TEST(StrictUtf8, RoundTripAndMalformedInput) {
  std::wstring text = {L'a', 0x0416, 0x20AC, 0xD83D, 0xDE00, L'z'};
  std::string utf8 = Utf16ToUtf8(text);
  EXPECT_EQ(utf8, "a\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(Utf8ToUtf16(utf8), text);
  // Malformed input, each bad byte one U+FFFD: stray continuation, overlong
  // forms (an overlong NUL must not cut a name), surrogates, beyond U+10FFFF.
  struct Bad {
    const char* utf8;
    std::wstring want;
  } bad[] = {
      {"a\x80z", {L'a', 0xFFFD, L'z'}},
      {"a\xE0\x80\x80z", {L'a', 0xFFFD, 0xFFFD, 0xFFFD, L'z'}},
      {"a\xED\xA0\x80z", {L'a', 0xFFFD, 0xFFFD, 0xFFFD, L'z'}},
      {"a\xF4\x90\x80\x80z", {L'a', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, L'z'}},
      {"a\xF0\x82\x82\xACz", {L'a', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, L'z'}},
      {"a\xD0", {L'a', 0xFFFD}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},  // U+10FFFF is the last good one
  };
  for (const Bad& c : bad) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.want) << c.utf8;
  EXPECT_EQ(Utf16ToUtf8(std::wstring{0xDC00}), "\xEF\xBF\xBD");  // lone surrogate
  // A wchar_t that holds a whole character is written whole.
  EXPECT_EQ(Utf16ToUtf8(std::wstring{static_cast<wchar_t>(0x10041)}), "\xF0\x90\x81\x81");
  EXPECT_EQ(Utf16ToUtf8(std::wstring{static_cast<wchar_t>(0x110000)}), "\xEF\xBF\xBD");
}

// The format-word conversions and the strict ones share one coder: on
// well-formed text they give the same bytes and the same units.
TEST(StrictUtf8, AgreesWithTheFormatWordOnWellFormedText) {
  const std::wstring texts[] = {
      L"plain", {0x0416, 0x0451, L' ', 0x20AC}, {0x4E2D, 0x6587}, {L'a', 0xD83D, 0xDE00, L'b'},
      {0xDBFF, 0xDFFF, 0xD800, 0xDC00}, {0x7F, 0x80, 0x7FF, 0x800, 0xFFFD},
  };
  for (const std::wstring& text : texts) {
    std::string narrow;
    WideToNarrow(text, narrow, xTTextFormat(0x1000004));
    EXPECT_EQ(narrow, Utf16ToUtf8(text));
    std::wstring wide;
    NarrowToWide(narrow, wide, xTTextFormat(0x1000004));
    EXPECT_EQ(wide, text);
    EXPECT_EQ(Utf8ToUtf16(narrow), text);
  }
}

}  // namespace
}  // namespace kel
