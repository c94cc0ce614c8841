// Tests of the text file syntax, the escapes and the package's loading rules.
#include "localization/text_package.h"

#include <gtest/gtest.h>

#include "localization/test_files.h"
#include "localization/tongora.h"

namespace vox {
namespace {

using vox_test::TempFolder;

TEST(SpecialChars, DecodesTheSixEscapesAndDropsTheRest) {
  struct {
    const wchar_t* written;
    const wchar_t* decoded;
  } cases[] = {
      {L"plain", L"plain"},
      {L"a\\\"b", L"a\"b"},
      {L"a\\'b", L"a'b"},
      {L"a\\\\b", L"a\\b"},
      {L"1\\n2\\r3\\t4", L"1\n2\r3\t4"},
      {L"x\\qy", L"xy"},
      {L"\\0\\x41", L"41"},
      {L"end\\", L"end"},
      {L"\\\\\\", L"\\"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceSpecialChars(c.written), c.decoded) << c.written;
}

// Runs lines through one reader and gives the map.
xTTextMap Parse(std::initializer_list<const wchar_t*> lines, bool override = true) {
  xTTextMap texts;
  xTTextFileReader reader(texts, override);
  for (const wchar_t* line : lines) parse_text_line(line, reader);
  return texts;
}

TEST(TextLine, KeyAndContinuationLines) {
  struct {
    std::initializer_list<const wchar_t*> lines;
    xTTextMap texts;
  } cases[] = {
      {{L"key \"text\""}, {{"key", L"text"}}},
      {{L"  two words\t\"t\" ignored after"}, {{"two words", L"t"}}},
      {{L"k \"a \"quoted\" b\""}, {{"k", L"a \"quoted\" b"}}},
      {{L"k \"esc\\t\\\"\""}, {{"k", L"esc\t\""}}},
      {{L"bare key", L"\"filled\"", L"  \" later\""}, {{"bare key", L"filled later"}}},
      {{L"k \"a\"", L"\"\"", L"\"b\""}, {{"k", L"ab"}}},
      {{L"k \"a\"", L"", L"// comment", L" \t", L"\"b\""}, {{"k", L"ab"}}},
      {{L"k \"a\"", L"\"only one", L"\"b\""}, {{"k", L"a"}}},
      {{L"k \"a\"", L"x \"single", L"\"b\""}, {{"k", L"a"}}},
      {{L"\"no key yet\""}, {}},
      {{L"/ single \"slash\""}, {{"/ single", L"slash"}}},
      {{L"k \"1\"", L"k \"2\""}, {{"k", L"2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.lines), c.texts) << *c.lines.begin();
}

TEST(TextLine, WithoutOverrideTheFirstDefinitionStays) {
  xTTextMap texts = Parse({L"k \"first\"", L"k \"second\"", L"\"more\"", L"j \"new\"", L"\"+\""}, false);
  EXPECT_EQ(texts, (xTTextMap{{"k", L"first"}, {"j", L"new+"}}));
}

TEST(Package, CurrentFilesOverrideAndDefaultFilesFillIn) {
  TempFolder dir;
  dir.Write("en/a.txt", "shared \"default shared\"\nonly_default \"from a\"\ntwice_default \"first\"\n");
  dir.Write("en/b.txt", "twice_default \"second\"\nonly_default \"from b\"\n");
  dir.Write("ru/a.txt", vox_test::Utf8Bom("shared \"\xD0\xBE\xD0\xB1\xD1\x89\xD0\xB8\xD0\xB9\"\ntwice_current \"1\"\n"));
  dir.Write("ru/b.txt", "twice_current \"2\"\r\n");
  xTPackageInfo package(dir.wpath());
  package.AddCurrentFile(L"ru\\a.txt");
  package.AddCurrentFile(L"ru/b.txt");
  package.AddCurrentFile(L"ru/missing.txt");
  package.AddDefaultFile(L"en/a.txt");
  package.AddDefaultFile(dir.wpath() + L"/en/b.txt");  // absolute names are taken as they stand
  EXPECT_EQ(package.Text("shared"), L"\x043E\x0431\x0449\x0438\x0439");
  EXPECT_EQ(package.Text("twice_current"), L"2");
  EXPECT_EQ(package.Text("only_default"), L"from a");
  EXPECT_EQ(package.Text("twice_default"), L"first");
  EXPECT_EQ(package.Text("none"), L"***** Unknown localized string: none *****");
  EXPECT_TRUE(package.IsLoaded());
}

TEST(Package, AddingAFileMakesTheNextLookupReadAgain) {
  TempFolder dir;
  dir.Write("a.txt", "k \"old\"\n");
  xTPackageInfo package(dir.wpath());
  package.AddCurrentFile(L"a.txt");
  EXPECT_EQ(package.Text("k"), L"old");
  dir.Write("a.txt", "k \"edited\"\n");
  EXPECT_EQ(package.Text("k"), L"old") << "texts are kept once read";
  dir.Write("b.txt", "j \"added\"\n");
  package.AddDefaultFile(L"b.txt");
  EXPECT_FALSE(package.IsLoaded());
  EXPECT_EQ(package.Text("k"), L"edited");
  EXPECT_EQ(package.Text("j"), L"added");
}

TEST(Package, NoFolderOrNoFilesGivesTheUnknownText) {
  xTPackageInfo package(L"");
  package.AddCurrentFile(L"a.txt");
  EXPECT_EQ(package.Text("k"), L"***** Unknown localized string: k *****");
  EXPECT_EQ(UnknownStringText("\xC0"), L"***** Unknown localized string: \x0410 *****");
}

}  // namespace
}  // namespace vox
