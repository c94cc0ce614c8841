// Tests of the configuration line syntax and the readers of current.conf,
// lang.conf and files.conf.
#include "localization/locale_conf.h"

#include <gtest/gtest.h>

#include "kel/core/text/text.h"
#include "localization/test_files.h"
#include "localization/text_package.h"

namespace vox {
namespace {

using vox_test::TempFolder;

// Records what the parser calls, one text per call.
class Recorder : public xTConfReader {
 public:
  std::vector<std::wstring> calls;
  void reset() override { calls.push_back(L"reset"); }
  void on_section(const std::wstring& name) override { calls.push_back(L"section[" + name + L"]"); }
  void on_key_value(const std::wstring& key, const std::wstring& value) override {
    calls.push_back(L"key[" + key + L"]=[" + value + L"]");
  }
  void on_other_line(const std::wstring& line) override { calls.push_back(L"other[" + line + L"]"); }
};

TEST(ConfLine, SplitsEachKindOfLine) {
  struct {
    const wchar_t* line;
    const wchar_t* call;  // null: ignored
  } cases[] = {
      {L"", nullptr},
      {L" \t ", nullptr},
      {L"; comment = x", nullptr},
      {L"  ; key = 1", L"key[; key]=[1]"},
      {L"  ;no equals", L"other[  ;no equals]"},
      {L"[ sec\t] words after", L"section[sec]"},
      {L"  [Text]", L"section[Text]"},
      {L"[]", L"section[]"},
      {L"[open", L"other[[open]"},
      {L"[open = 1", L"key[[open]=[1]"},
      {L"a = b = c", L"key[a]=[b = c]"},
      {L"a =", L"key[a]=[]"},
      {L"= x", L"other[= x]"},
      {L"   = x", L"other[   = x]"},
      {L"k=v ; not a comment", L"key[k]=[v ; not a comment]"},
      {L"\tmulti word key \t=\t value \t", L"key[multi word key]=[value]"},
  };
  for (const auto& c : cases) {
    Recorder r;
    parse_conf_line(c.line, r);
    if (c.call) {
      ASSERT_EQ(r.calls.size(), 1u) << c.line;
      EXPECT_EQ(r.calls[0], c.call);
    } else {
      EXPECT_TRUE(r.calls.empty()) << c.line;
    }
  }
}

TEST(ConfFile, ReadsLinesInOrderWithAnyLineEndAndEncoding) {
  TempFolder dir;
  std::wstring crlf = dir.Write("a.conf", "[s]\r\nk = v\r\n\r\nlast=1");
  Recorder r;
  parse_conf_file(crlf, r);
  std::vector<std::wstring> expected = {L"section[s]", L"key[k]=[v]", L"key[last]=[1]"};
  EXPECT_EQ(r.calls, expected);

  // UTF-8 and UTF-16LE files with their marks give the same wide texts.
  std::wstring utf8 = dir.Write("b.conf", vox_test::Utf8Bom("[\xD1\x8F]\nk = \xD0\x96\n"));
  std::string utf16 = "\xFF\xFE";
  for (wchar_t c : std::wstring(L"[\x044F]\r\nk = \x0416\r\n")) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  std::wstring utf16_file = dir.Write("c.conf", utf16);
  for (const std::wstring& file : {utf8, utf16_file}) {
    Recorder u;
    parse_conf_file(file, u);
    std::vector<std::wstring> want = {L"section[\x044F]", L"key[k]=[\x0416]"};
    EXPECT_EQ(u.calls, want);
  }

  Recorder missing;
  parse_conf_file(dir.wpath() + L"/none.conf", missing);
  EXPECT_TRUE(missing.calls.empty());
  Recorder folder;  // a folder in place of the file: read as empty, no endless loop
  parse_conf_file(dir.wpath(), folder);
  EXPECT_TRUE(folder.calls.empty());
}

TEST(CurrentConf, TakesOnlyKeysOfSectionText) {
  TempFolder dir;
  dir.Write("current.conf",
            "current = xx\n"          // before any header: ignored
            "[text]\n"
            "current = ru\n"
            "\n"                      // a blank line keeps the section
            "default = en\n"
            "current = de\n"          // the last one wins
            "[Text]\n"
            "default = no\n"          // another section
            "[text]\n"
            "no equals sign\n"        // ends the section
            "default = gone\n");
  std::string current = "keep", def = "keep";
  load_current_conf(dir.wpath(), current, def);
  EXPECT_EQ(current, "de");
  EXPECT_EQ(def, "en");

  TempFolder empty;
  current = "keep";
  def.clear();
  load_current_conf(empty.wpath(), current, def);
  EXPECT_EQ(current, "keep") << "a missing file assigns nothing";
  EXPECT_EQ(def, "");
}

TEST(LangConf, KeepsOneEntryPerLanguageInOrderOfFirstAppearance) {
  TempFolder dir;
  dir.Write("lang.conf", vox_test::Utf8Bom(
                             "en = ignored\n"
                             "[ru]\n"
                             "ru = \xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9\n"
                             "en = Russian\n"
                             "[en]\n"
                             "en = English\n"
                             "[ru]\n"
                             "en = Russian language\n"
                             "[]\n"
                             "x = y\n"));
  std::vector<sTLanguage> languages;
  load_lang_conf(dir.wpath(), languages);
  ASSERT_EQ(languages.size(), 3u);
  EXPECT_EQ(languages[0].id, "ru");
  EXPECT_EQ(languages[0].names["ru"], L"\x0420\x0443\x0441\x0441\x043A\x0438\x0439");
  EXPECT_EQ(languages[0].names["en"], L"Russian language");
  EXPECT_EQ(languages[1].id, "en");
  EXPECT_EQ(languages[1].names.size(), 1u);
  EXPECT_EQ(languages[2].id, "");
  EXPECT_TRUE(languages[2].names.empty()) << "no current language under an empty header";
}

TEST(FilesConf, ListsFilesOfTheCurrentAndDefaultLanguages) {
  TempFolder dir;
  dir.Write("files.conf",
            "en = before.txt\n"
            "[app]\n"
            "ru = ru1.txt\n"
            "en = en1.txt\n"
            "de = other.txt\n"
            "ru = ru2.txt\n"
            "[errors]\n"
            "en = err.txt\n"
            "stray line\n"
            "ru = dropped.txt\n"
            "[app]\n"
            "ru = ru3.txt\n");
  xTPackageMap packages;
  load_files_conf(dir.wpath(), "ru", "en", packages);
  ASSERT_EQ(packages.size(), 2u);
  auto& app = *packages["app"];
  EXPECT_EQ(app.CurrentFiles(), (std::vector<std::wstring>{L"ru1.txt", L"ru2.txt", L"ru3.txt"}));
  EXPECT_EQ(app.DefaultFiles(), (std::vector<std::wstring>{L"en1.txt"}));
  EXPECT_TRUE(packages["errors"]->CurrentFiles().empty());
  EXPECT_EQ(packages["errors"]->DefaultFiles(), (std::vector<std::wstring>{L"err.txt"}));

  xTPackageMap same;
  load_files_conf(dir.wpath(), "en", "en", same);
  EXPECT_EQ(same["app"]->CurrentFiles(), (std::vector<std::wstring>{L"en1.txt"}));
  EXPECT_TRUE(same["app"]->DefaultFiles().empty()) << "current and default alike: current list only";

  xTPackageMap none;
  load_files_conf(dir.wpath(), "", "", none);
  EXPECT_EQ(none.size(), 2u);
  EXPECT_TRUE(none["app"]->CurrentFiles().empty() && none["app"]->DefaultFiles().empty());
}

}  // namespace
}  // namespace vox
