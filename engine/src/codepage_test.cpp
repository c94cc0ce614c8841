// Code pages, undefined bytes, case folding and malformed UTF-8.
#include "engine/src/codepage.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include "kel/core/text/text.h"

namespace engine {
namespace {

std::string HighBytes() {
  std::string all;
  for (int b = 0x80; b < 0x100; ++b) all += static_cast<char>(b);
  return all;
}

// Every byte of each page to UTF-8 and back, through both entry points (the
// dBASE layer and the C interface use ToUtf8/FromUtf8, the Paradox layer
// CodePage), which must give the same text.
TEST(CodePage, EveryByteOfEachPageRoundTrips) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  for (uint32_t cp : {1251u, 866u, 1252u, 437u, 850u, 852u, 1250u, 1253u, 1255u, 1257u, 874u}) {
    auto page = CodePage::Get(cp);
    ASSERT_TRUE(page) << cp;
    const std::string text = page->Decode(all);
    std::string back, why;
    ASSERT_TRUE(page->Encode(text, &back, &why)) << cp << ": " << why;
    EXPECT_EQ(back, all) << cp;
    if (CodePageKnown(cp)) {
      EXPECT_EQ(ToUtf8(all, cp), text) << cp;
      bool lossy = true;
      EXPECT_EQ(FromUtf8(text, cp, &lossy), all) << cp;
      EXPECT_FALSE(lossy) << cp;
    }
  }
}

// Our own tables must say what glibc says for every byte it defines.
TEST(CodePage, OwnTablesAgreeWithIconv) {
  for (uint32_t number : {1251u, 866u, 1252u}) {
    auto page = CodePage::Get(number);
    ASSERT_TRUE(page);
    std::string name = "CP" + std::to_string(number);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    for (int b = 0x80; b < 0x100; ++b) {
      char in = static_cast<char>(b), out[8];
      char* ip = &in;
      char* op = out;
      size_t il = 1, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
      EXPECT_EQ(page->Decode(std::string(1, in)), std::string(out, sizeof out - ol)) << number << " byte " << b;
    }
    iconv_close(cd);
  }
}

// One answer for a byte that the page leaves undefined, whichever table the
// page comes from: the C1 control of the same value, above 0x9F the private-
// use character U+F000 + byte; both write back as the byte.
TEST(CodePage, UndefinedBytesKeepTheirValue) {
  struct Case {
    uint32_t page;
    unsigned char byte;
    const char* utf8;
  } cases[] = {
      {1251, 0x98, "\u0098"}, {1252, 0x81, "\u0081"}, {1252, 0x9D, "\u009D"},
      {1250, 0x98, "\u0098"}, {1253, 0xAA, "\uF0AA"}, {1253, 0xFF, "\uF0FF"},
  };
  for (const auto& c : cases) {
    auto page = CodePage::Get(c.page);
    ASSERT_TRUE(page) << c.page;
    const std::string byte(1, static_cast<char>(c.byte));
    EXPECT_EQ(page->Decode(byte), c.utf8) << c.page << " byte " << int(c.byte);
    std::string back, why;
    EXPECT_TRUE(page->Encode(c.utf8, &back, &why)) << why;
    EXPECT_EQ(back, byte) << c.page;
    if (CodePageKnown(c.page)) {
      EXPECT_EQ(ToUtf8(byte, c.page), c.utf8);
    }
  }
  // A C1 control whose byte the page defines as a letter has no byte there.
  std::string out, why;
  EXPECT_FALSE(CodePage::Get(1251)->Encode("\u0080", &out, &why)) << "0x80 of 1251 is Ђ";
  EXPECT_NE(why.find("U+0080"), std::string::npos) << why;
  bool lossy = false;
  EXPECT_EQ(FromUtf8("\u0080", 1251, &lossy), "?");
  EXPECT_TRUE(lossy);
  EXPECT_FALSE(CodePage::Get(1251)->Encode("\uFFFD", &out, &why)) << "no byte of 1251 reads as U+FFFD";
}

TEST(CodePage, KnownLettersAndWhatAPageLacks) {
  EXPECT_EQ(ToUtf8("\xC0\xFF\xA8\xB8", 1251), "АяЁё");
  EXPECT_EQ(ToUtf8("\x80\xEF\xF1", 866), "Аяё");
  EXPECT_EQ(CodePage::Get(850)->Decode("\x9A"), "\u00DC") << "850: U with diaeresis";
  bool lossy = false;
  EXPECT_EQ(FromUtf8("a€日", 866, &lossy), "a??");
  EXPECT_TRUE(lossy);
  std::string out, why;
  EXPECT_TRUE(CodePage::Get(1251)->Encode("Привет, мир", &out, &why));
  EXPECT_EQ(out, "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0");
  EXPECT_FALSE(CodePage::Get(1251)->Encode("日本", &out, &why));
  EXPECT_NE(why.find("U+65E5"), std::string::npos) << why;
  EXPECT_EQ(ToUtf8("\xFF\xC3", kCodePageUtf8), "\xFF\xC3") << "UTF-8 tables pass bytes through";
  EXPECT_EQ(FromUtf8("\xFF\xC3", kCodePageUtf8), "\xFF\xC3");
}

// Byte-by-byte tables only fit single-byte pages with ASCII below 0x80.
TEST(CodePage, OnlyAsciiBasedSingleBytePagesAreTaken) {
  for (uint32_t number : {437u, 850u, 852u, 1250u}) {
    auto page = CodePage::Get(number);
    ASSERT_TRUE(page) << number;
    EXPECT_EQ(page->Decode("Az09"), "Az09") << number;
    EXPECT_FALSE(CodePageKnown(number)) << "dBASE converts only 1251, 866 and 1252";
  }
  for (uint32_t number : {932u, 936u, 949u, 950u, 37u, 500u, 65001u, 0xFFFFu}) {
    EXPECT_FALSE(CodePage::Get(number)) << number;
  }
  EXPECT_TRUE(CodePageKnown(kCodePageUtf8));
}

TEST(CodePage, MalformedUtf8) {
  // Encode refuses what is not well-formed; the engine's other readings take
  // such a byte as its own value and keep it.
  const char* bad[] = {"\xC3\x28", "a\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80",
                       "\xF4\x90\x80\x80", "\x80", "\xFF"};
  for (const char* b : bad) {
    std::string out, why;
    EXPECT_FALSE(CodePage::Get(1252)->Encode(b, &out, &why)) << testing::PrintToString(std::string(b));
    EXPECT_EQ(why, "text is not valid UTF-8");
  }
  EXPECT_EQ(FoldUpper("\xFF\xC3" "a\xE9t\xE9"), "\xFF\xC3" "A\xE9T\xE9");
  EXPECT_EQ(FoldLower("\xC3\x28\xD0"), "\xC3\x28\xD0");
  EXPECT_EQ(Utf8Length("\xC3\x28" "я\xFF"), 4u);
  EXPECT_EQ(Utf8Prefix("\xC3\x28" "яz", 3), "\xC3\x28" "я");
  EXPECT_EQ(Utf8Prefix("ab", 5), "ab");
  size_t pos = 0;
  EXPECT_EQ(NextCodePoint("\xE2\x82", pos), 0xE2u);
  EXPECT_EQ(pos, 1u);
  bool lossy = false;
  EXPECT_EQ(FromUtf8("\xE9", 1252, &lossy), "\xE9") << "a stray byte writes as its own value where the page has it";
  EXPECT_FALSE(lossy);
  EXPECT_EQ(FromUtf8("\xE9", 1251, &lossy), "?");
  EXPECT_TRUE(lossy);
  // Whatever the bytes, a page's text is well-formed UTF-8.
  for (uint32_t cp : {1251u, 866u, 1252u, 1253u}) {
    std::string out, why;
    EXPECT_TRUE(CodePage::Get(cp)->Encode(CodePage::Get(cp)->Decode(HighBytes()), &out, &why)) << why;
  }
}

TEST(CodePage, FoldsLatinAndCyrillicAlike) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"ÉTÉ été Été", "ÉTÉ ÉTÉ ÉTÉ", "été été été"},
      {"Ёё ЯЯ яя Ґґ Її", "ЁЁ ЯЯ ЯЯ ҐҐ ЇЇ", "ёё яя яя ґґ її"},
      {"ÿŸ Œœ Łódź ΣΑΣ", "ŸŸ ŒŒ ŁÓDŹ ΣΑΣ", "ÿÿ œœ łódź σασ"},
      {"Orders ЗАКАЗЫ 12_x", "ORDERS ЗАКАЗЫ 12_X", "orders заказы 12_x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldUpper(c.text), c.upper) << c.text;
    EXPECT_EQ(FoldLower(c.text), c.lower) << c.text;
    EXPECT_TRUE(EqualNoCase(c.upper, c.lower)) << c.text;
  }
  EXPECT_LT(CompareNoCase("абв", "АБГ"), 0);
  EXPECT_GT(CompareNoCase("ÉTÉS", "été"), 0);
  EXPECT_TRUE(LikeMatch("%été", "ÉTÉ", 0));
  EXPECT_TRUE(LikeMatch("_Т_", "éтé", 0));
}

// One rule with kel/core, which the server uses: the same simple mapping for
// every character of the 16-bit range.
TEST(CodePage, FoldsEveryCharacterAsKelCoreDoes) {
  int differ = 0;
  for (char32_t c = 1; c < 0x10000 && differ < 5; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    AppendUtf8(one, c);
    std::string up, low;
    AppendUtf8(up, static_cast<char32_t>(kel::WinCharUpper(static_cast<wchar_t>(c))));
    AppendUtf8(low, static_cast<char32_t>(kel::WinCharLower(static_cast<wchar_t>(c))));
    if (FoldUpper(one) != up || FoldLower(one) != low) {
      ++differ;
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c);
    }
  }
}

TEST(CodePage, Like) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"ив%", "ИВАНОВ", true},   {"%НОВ", "иванов", true}, {"и_анов", "Иванов", true},
      {"%а%б%", "xАyБz", true},  {"abc", "abcd", false},   {"%", "", true},
      {"a!%b", "a%b", true},     {"a!%b", "axb", false},   {"%%%%%%%%b", "aaaaaaaaaaaaaaaaaaaa", false},
      {"a!_", "a_", true},       {"a!_", "ab", false},     {"ab!", "ab!", true},
      {"%я_", "ёяЯz", true},     {"%я_", "ёяz", true},     {"é%É_", "ÉTÉÉs", true},
      {"%\xFF", "x\xFF", true},  {"_", "\xC3\x28", false}, {"__", "\xC3\x28", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LikeMatch(c.pattern, c.text, '!'), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace engine
