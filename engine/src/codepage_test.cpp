// Code pages and Cyrillic case folding.
#include "engine/src/codepage.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(CodePage, RoundTripsEveryByteOfEachTable) {
  for (uint32_t cp : {1251u, 866u, 1252u}) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    bool lossy = true;
    EXPECT_EQ(FromUtf8(ToUtf8(all, cp), cp, &lossy), all) << cp;
    EXPECT_FALSE(lossy);
  }
}

TEST(CodePage, KnownLetters) {
  EXPECT_EQ(ToUtf8("\xC0\xFF\xA8\xB8", 1251), "АяЁё");
  EXPECT_EQ(ToUtf8("\x80\xEF\xF1", 866), "Аяё");
  bool lossy = false;
  EXPECT_EQ(FromUtf8("a€日", 866, &lossy), "a??");
  EXPECT_TRUE(lossy);
}

TEST(CodePage, FoldsCyrillicAndLatin) {
  EXPECT_EQ(FoldUpper("абв ёЁ xyz éї"), "АБВ ЁЁ XYZ ÉЇ");
  EXPECT_EQ(FoldLower("ЗАКАЗЫ Orders"), "заказы orders");
  EXPECT_TRUE(EqualNoCase("Заказы", "ЗАКАЗЫ"));
  EXPECT_LT(CompareNoCase("абв", "АБГ"), 0);
  EXPECT_EQ(FoldUpper("\xFF\xC3"), "\xFF\xC3");  // invalid UTF-8 passes through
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
  };
  for (const auto& c : cases) EXPECT_EQ(LikeMatch(c.pattern, c.text, '!'), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace engine
