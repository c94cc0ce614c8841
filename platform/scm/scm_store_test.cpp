// The database's texts and records, without processes.
#include "platform/scm/scm_store.h"

#include <gtest/gtest.h>

namespace {

using namespace scm::store;

// FoldCase lowers ASCII, Latin-1 and Cyrillic capitals, Ё included, and for a short name KeyOf is
// just the folded text in UTF-8.
TEST(ScmStore, NamesFoldAndValidate) {
  EXPECT_EQ(FoldCase(L"TarnVale2"), L"tarnvale2");
  EXPECT_EQ(FoldCase(L"СЛУЖБА Ёж ÀÉ"), L"служба ёж àé");
  EXPECT_EQ(KeyOf(L"Служба"), "служба");
  struct Case {
    const wchar_t* name;
    bool valid;
  } cases[] = {{L"Tarnvale2", true}, {L"a b.c", true}, {L".hidden", true}, {L"", false},
               {L".", false},        {L"..", false},   {L"a/b", false},    {L"a\\b", false},
               {L"x\xD83D\xDE00", true}, {L"x\xD83D", false}, {L"\xDE00x", false}};
  // Each failing case prints its name in UTF-8. A surrogate pair in the right order passes
  // StoresWhole, while a lone high or low surrogate fails it.
  for (const auto& c : cases) EXPECT_EQ(IsValidServiceName(c.name), c.valid) << Utf16ToUtf8(c.name);
  // 256 units is the largest length IsValidServiceName accepts; one more is refused.
  EXPECT_TRUE(IsValidServiceName(std::wstring(256, L'x')));
  EXPECT_FALSE(IsValidServiceName(std::wstring(257, L'x')));

  // Keys are folder names: at most 255 bytes, one per folded name.
  std::wstring cyr(256, L'Ж'), cyr_small(256, L'ж'), other = cyr;
  other.back() = L'Я';
  // A name of exactly 200 bytes keeps its plain form; only more than 200 bytes gets the "~" and
  // hash suffix.
  EXPECT_EQ(KeyOf(std::wstring(200, L'x')), std::string(200, 'x'));
  EXPECT_LE(KeyOf(cyr).size(), 255u);
  EXPECT_LE(KeyOf(std::wstring(256, L'x')).size(), 255u);
  // Folding comes before hashing, so both cases share one key. A change in the last character,
  // beyond the kept prefix, still changes the hash.
  EXPECT_EQ(KeyOf(cyr), KeyOf(cyr_small));
  EXPECT_NE(KeyOf(cyr), KeyOf(other));
  EXPECT_EQ(KeyOf(cyr).substr(0, 4), "\xD0\xB6\xD0\xB6");  // starts readable, on a character
}

TEST(ScmStore, Utf16AndUtf8) {
  std::wstring pair = {L'a', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), L'я'};
  EXPECT_EQ(Utf16ToUtf8(pair), "a\xF0\x9F\x98\x80\xD1\x8F");
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(pair)), pair);
  std::wstring lone = {static_cast<wchar_t>(0xD800), L'x'};
  // A lone surrogate is replaced rather than dropped, so the character after it survives.
  EXPECT_EQ(Utf16ToUtf8(lone), "\xEF\xBF\xBDx");
  // Overlong and truncated sequences are replaced as well: here each byte of a bad sequence
  // becomes one U+FFFD.
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAFok\xE2\x82"), std::wstring(L"\xFFFD\xFFFDok\xFFFD\xFFFD"));
}

TEST(ScmStore, ConfigRoundTripKeepsEveryCharacter) {
  Config c;
  c.id = "00ff";
  c.name = L"Svc";
  // A newline, a backslash and a carriage return must come back unchanged, so FormatConfig has to
  // escape them.
  c.display_name = L"Line one\nline two \\ end\r";
  c.binary_path = L"/opt/tarn val2/bin/tarnval2";
  c.start_type = SERVICE_AUTO_START;
  c.marked_for_delete = true;
  auto back = ParseConfig(FormatConfig(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->display_name, c.display_name);
  EXPECT_EQ(back->binary_path, c.binary_path);
  EXPECT_EQ(back->start_type, SERVICE_AUTO_START);
  EXPECT_TRUE(back->marked_for_delete);
  // A record holding only a name is not a config.
  EXPECT_FALSE(ParseConfig("name=x\n").has_value());
  // A number that cannot be read fails the whole record instead of falling back to a default.
  EXPECT_FALSE(ParseConfig(FormatConfig(c) + "start_type=abc\n").has_value());
}

TEST(ScmStore, StatusRecordsThatCannotBeReadAreStopped) {
  Status s;
  s.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 5, 0, 0, 1, 2};
  s.pid = 4242;
  Status back = ParseStatus(FormatStatus(s));
  EXPECT_EQ(back.status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(back.status.dwControlsAccepted, 5u);
  EXPECT_EQ(back.pid, 4242);
  // 9 is no service state. The bare running state 4 also reads as stopped, because a partial
  // record counts as unreadable.
  for (const char* bad : {"", "state=9\n", "state=4\n", "garbage"}) {
    EXPECT_EQ(ParseStatus(bad).status.dwCurrentState, SERVICE_STOPPED) << bad;
  }
}

TEST(ScmStore, StartArgumentsPacket) {
  // The empty argument in the middle must survive, because every text ends with its own NUL.
  std::vector<std::wstring> args = {L"one", L"", L"три"};
  auto back = ParseArgs(FormatArgs(args));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, args);
  // Two bytes cannot even hold the kMsgArgs kind, so this is not an arguments packet.
  EXPECT_FALSE(ParseArgs("xx").has_value());
}

}  // namespace
