// Tests of stand-alone packages and their description files.
#include "localization/standalone_package.h"

#include <gtest/gtest.h>

#include <memory>

#include "localization/test_files.h"
#include "localization/tongora.h"

namespace vox {
namespace {

using vox_test::TempFolder;

std::unique_ptr<IPackage> Load(const std::wstring& file) { return std::unique_ptr<IPackage>(LoadPackage(file)); }

TEST(PathDirectory, StripsTrailingSeparatorsExceptADriveRoot) {
  struct {
    const wchar_t* path;
    const wchar_t* directory;
  } cases[] = {
      {L"c:\\a\\b.desc", L"c:\\a"},  {L"c:\\b.desc", L"c:\\"}, {L"/tmp/x/p.desc", L"/tmp/x"},
      {L"dir//p.desc", L"dir"},      {L"p.desc", L""},         {L"\\\\p.desc", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(kel::PathDirectory(c.path), c.directory) << c.path;
  EXPECT_EQ(kel::PathStripTrailingSeparators(L"a\\b"), L"a\\b");
  EXPECT_EQ(kel::PathStripTrailingSeparators(L"/\\/"), L"");
}

TEST(Description, LanguagesFolderAndFiles) {
  TempFolder dir;
  std::wstring file = dir.Write("p.desc",
                                "[settings]\n"
                                "languages = en, , ru,,de\n"
                                "folder = texts\n"
                                "[Settings]\n"
                                "folder = ignored\n"
                                "[files]\n"
                                "en = a.txt\n"
                                "en = b.txt\n"
                                "other line\n"
                                "ru = dropped.txt\n");
  sTPackageDescription d;
  read_description(file, d);
  EXPECT_EQ(d.languages, (std::vector<std::string>{"en", "", "ru", "de"}));
  EXPECT_EQ(d.folder, L"texts");
  EXPECT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files["en"], (std::vector<std::wstring>{L"a.txt", L"b.txt"}));

  std::wstring again = dir.Write("q.desc", "[settings]\nlanguages = a,b\nlanguages = c\n");
  sTPackageDescription e;
  read_description(again, e);
  EXPECT_EQ(e.languages, (std::vector<std::string>{"c"})) << "a later key replaces the list";
}

TEST(StandalonePackage, TextsByLanguageWithoutFallBack) {
  TempFolder dir;
  dir.Write("texts/en1.txt", "hello \"Hello\"\nonly_en \"x\"\n");
  dir.Write("texts/en2.txt", "hello \"Hi\"\n");
  dir.Write("texts/ru.txt", vox_test::Utf8Bom("hello \"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\"\n"));
  std::wstring file = dir.Write("pkg/p.desc",
                                "[settings]\n"
                                "languages = en, ru, en, de\n"
                                "folder = ..\\texts\n"
                                "[files]\n"
                                "en = en1.txt\n"
                                "en = en2.txt\n"
                                "ru = ru.txt\n"
                                "fr = unlisted.txt\n");
  auto package = Load(file);
  ASSERT_EQ(package->GetLangCount(), 3u) << "en counted once; de counted without files";
  EXPECT_EQ(package->GetLangID(0), "en");
  EXPECT_EQ(package->GetLangID(1), "ru");
  EXPECT_EQ(package->GetLangID(2), "de");
  EXPECT_EQ(package->GetLangID(3), "");
  EXPECT_EQ(package->GetText("en", "hello"), L"Hi") << "the last definition wins";
  EXPECT_EQ(package->GetText("ru", "hello"), L"\x041F\x0440\x0438\x0432\x0435\x0442");
  EXPECT_EQ(package->GetText("ru", "only_en"), L"");
  EXPECT_EQ(package->GetText("de", "hello"), L"");
  EXPECT_EQ(package->GetText("fr", "hello"), L"");
  EXPECT_EQ(package->GetText(nullptr, nullptr), L"");
}

TEST(StandalonePackage, MissingOrFolderlessDescriptionGivesNoLanguages) {
  TempFolder dir;
  EXPECT_EQ(Load(dir.wpath() + L"/missing.desc")->GetLangCount(), 0u);
  EXPECT_EQ(Load(L"relative-without-folder.desc")->GetLangCount(), 0u);
}

}  // namespace
}  // namespace vox
