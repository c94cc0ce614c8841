// The library's inner pieces, tested where the exports cannot show them.
#include <gtest/gtest.h>

#include "utilites/setupaid/launch.h"
#include "utilites/setupaid/win_text.h"

namespace {

TEST(SetupAidCommandLine, WindowsQuotingRules) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V args;
  };
  const Case cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  ", {}},
      {"", {}},
      {"\"my prog\" \"a b\"  c\td", {"my prog", "a b", "c", "d"}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},          // backslashes alone stay
      {"prog a\\\"b", {"prog", "a\"b"}},            // \" is a quote
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},    // \\" is a backslash and a quote mark
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},      // \\\" is a backslash and a quote
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},        // "" inside quotes
      {"prog \"\"", {"prog", ""}},                  // an empty argument
      {"prog \"open", {"prog", "open"}},            // an unclosed quote runs to the end
      {"C:\\dir\\prog.exe x", {"C:\\dir\\prog.exe", "x"}},  // no escapes in the name
      {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
      {"\"unclosed name", {"unclosed name"}},
  };
  for (const Case& c : cases) EXPECT_EQ(setupaid::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(SetupAidText, AnsiBoundary) {
  std::string ansi;
  EXPECT_TRUE(setupaid::AnsiFromUtf8("/tmp/Файл.txt", ansi));
  EXPECT_EQ(ansi, "/tmp/\xD4\xE0\xE9\xEB.txt");
  EXPECT_EQ(setupaid::Utf8FromAnsi(ansi.c_str()), "/tmp/Файл.txt");
  ansi = "kept";
  EXPECT_FALSE(setupaid::AnsiFromUtf8("/tmp/文件", ansi));
  EXPECT_FALSE(setupaid::AnsiFromUtf8("bad \xC3", ansi));
  EXPECT_EQ(ansi, "kept");
  EXPECT_TRUE(setupaid::AnsiFromUtf8("a?b", ansi));
  EXPECT_EQ(ansi, "a?b");
  EXPECT_TRUE(setupaid::EqualNoCase("IS_RUN", "is_run"));
  EXPECT_TRUE(setupaid::EqualNoCase(setupaid::Ansi("СЛУЖБА"), setupaid::Ansi("служба")));
  EXPECT_FALSE(setupaid::EqualNoCase("is_run", "is_runx"));
}

}  // namespace
