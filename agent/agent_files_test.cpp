/*
 * Checks the agent's text helpers against fixed expectations: the code-page tables in both
 * directions, marker substitution, the bounded extension swap, and the ini reader over restart
 * files in each encoding and line ending it meets. The ini tests write raw bytes into a fresh
 * temporary folder for each test, read them back through xTIniFile or ReadRestartFile, and remove
 * the folder afterwards. One test checks that a FIFO, a folder or a device at the restart file's
 * name reads as no file, without blocking.
 */
#include "agent/agent_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/restart_writer.h"
#include "kel/core/testing/fifo.h"
#include "kel/core/text/text.h"

namespace {

using kel::ctl::xTIniFile;

TEST(AgentCodePages, TablesBothWays) {
  struct Case {
    unsigned char byte;
    int column;
    wchar_t unit;
  };
  // Each row maps one byte to one unit in one column. Rows with a unit of 0x0400 or more are also
  // checked the other way, where every character must be reported mapped. {0xC0, 0, 0x0410} shows
  // column 0 read as column 1, and {0xC0, 2, 0x00C0} shows a byte that column 2 leaves unchanged.
  const Case cases[] = {
      {'A', 1, L'A'},     {0xC0, 1, 0x0410}, {0xFF, 1, 0x044F}, {0xA8, 1, 0x0401},
      {0xB8, 1, 0x0451},  {0xB9, 1, 0x2116}, {0x80, 1, 0x0080}, {0x80, 2, 0x0410},
      {0xAF, 2, 0x043F},  {0xE0, 2, 0x0440}, {0xEF, 2, 0x044F}, {0xF0, 2, 0x0401},
      {0xF1, 2, 0x0451},  {0xFC, 2, 0x2116}, {0xC0, 2, 0x00C0}, {0xC0, 0, 0x0410},
  };
  for (const Case& c : cases) {
    const std::string narrow(1, static_cast<char>(c.byte));
    EXPECT_EQ(kel::NarrowToWide(narrow, c.column, 254), std::wstring(1, c.unit))
        << int(c.byte) << " column " << c.column;
    if (c.unit >= 0x0400) {
      bool all = false;
      EXPECT_EQ(kel::WideToNarrow(std::wstring(1, c.unit), c.column, 254, &all), narrow);
      EXPECT_TRUE(all);
    }
  }
  bool all = true;
  // 0x0402 has no byte in column 1, and 0x4E00 lies outside the tables, so both become '_'.
  EXPECT_EQ(kel::WideToNarrow(L"a\x0402\x4E00", 1, 254, &all), "a__");
  EXPECT_FALSE(all);
  // Column 5 and region 3 have no page, so nothing converts.
  EXPECT_EQ(kel::WideToNarrow(L"abc", 5, 254, &all), "");
  EXPECT_FALSE(all);
  EXPECT_EQ(kel::WideToNarrow(L"abc", 1, 3, &all), "");
  // The narrow text holds a zero byte at index 2; conversion stops there.
  EXPECT_EQ(kel::NarrowToWide(std::string("ab\0cd", 5), 1, 4), L"ab");
  EXPECT_EQ(kel::LowerText(L"AbЁЯяё1"), L"abёяяё1");
}

TEST(AgentParams, NarrowSubstitutionReplacesTheFirstMarker) {
  EXPECT_EQ(kel::ReplaceParam("System error %ERR%", kel::MsgParam("ERR", 1060)),
            "System error 1060");
  // Only the first %E% changes; the lower-case marker differs by case and stays.
  EXPECT_EQ(kel::ReplaceParam("%E% %E% %e%", kel::MsgParam("E", 7)), "7 %E% %e%");
  EXPECT_EQ(kel::ReplaceParam("none", kel::MsgParam("E", 7)), "none");
}

TEST(AgentPaths, ReplaceExtensionIsBounded) {
  EXPECT_EQ(kel::ReplaceExtension(L"/opt/tarn/tarnval2", L".rst"), L"/opt/tarn/tarnval2.rst");
  EXPECT_EQ(kel::ReplaceExtension(L"/opt/t.d/tarnval2.exe", L".rst"), L"/opt/t.d/tarnval2.rst");
  EXPECT_EQ(kel::ReplaceExtension(L"C:\\Tarn\\tarnval2.exe", L".rst"), L"C:\\Tarn\\tarnval2.rst");
  const std::wstring folder = L"/" + std::wstring(250, L'd') + L"/";
  EXPECT_EQ(kel::ReplaceExtension(folder + L"ab.exe", L".rst"), folder + L"ab.rst");
  EXPECT_EQ(kel::ReplaceExtension(folder + L"abcde.e", L".rst"), L"");  // result 261
  EXPECT_EQ(kel::ReplaceExtension(L"/" + std::wstring(300, L'x'), L".rst"), L"");
  // The path is exactly 260 characters long; swapping in ".r" for the bare name makes 262.
  EXPECT_EQ(kel::ReplaceExtension(L"/" + std::wstring(257, L'x') + L"/a", L".r"), L"");
  // A 401-character program path fails the length check before any file is opened.
  EXPECT_EQ(kel::ReadLastError(L"/" + std::wstring(400, L'x')), L"");
}

class AgentIniTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's, which gives each test its own folder.
  void SetUp() override {
    char tmpl[] = "/tmp/agent_ini_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the bytes unchanged in binary mode and returns the path as UTF-16 for the code under
  // test.
  std::wstring Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    return kel::Utf8ToUtf16(dir_ + "/" + name);
  }
  // Prefixes the FF FE mark and writes each unit low byte first.
  static std::string Utf16(const std::wstring& text) {
    std::string out = "\xFF\xFE";
    for (wchar_t c : text) {
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8));
    }
    return out;
  }

  std::string dir_;
};

// Restart files in every form the agent meets; each must give `run`.
TEST_F(AgentIniTest, RestartFilesOfEveryEncoding) {
  // "Нет базы" in Windows-1251 and in UTF-8.
  const std::string ansi_ru = "\xCD\xE5\xF2 \xE1\xE0\xE7\xFB";
  const std::string utf8_ru = kel::Utf16ToUtf8(L"Нет базы");
  struct Case {
    const char* what;
    std::string bytes;
    std::wstring run;
  };
  // Each row gives the raw file and the expected run; "-" means the default, because no key was
  // found. "mark only" detects UTF-16 and then reads no unit. "one byte" leaves the encoding
  // undecided, so no line is read. "section given twice" lower-cases [Last_Err] into the
  // [last_err] section, where that run is the first run key.
  const Case cases[] = {
      {"ansi, LF", "[last_err]\nrun=" + ansi_ru + "\n", L"Нет базы"},
      {"ansi, CR LF, no last line end", "[last_err]\r\nrun=" + ansi_ru, L"Нет базы"},
      {"utf-16le with mark", Utf16(L"\r\n[last_err]\r\nrun=Нет базы №5\r\n"), L"Нет базы №5"},
      {"utf-8 with mark, empty first line", "\xEF\xBB\xBF\r\n[last_err]\r\nrun=" + utf8_ru + "\r\n",
       L"Нет базы"},
      {"utf-8 mark on the header line", "\xEF\xBB\xBF[last_err]\r\nrun=x\r\n", L"x"},
      {"capitals", "[LAST_ERR]\r\nRUN = upper \r\n", L"upper"},
      {"cyrillic capitals are no latin", "[last_err]\r\nRUN=a\r\n[ЛАСТ]\r\nрун=b\r\n", L"a"},
      {"key given twice", "[last_err]\r\nrun=first\r\nrun=second\r\n", L"first"},
      {"section given twice", "[last_err]\r\nx=1\r\n[other]\r\nrun=no\r\n[Last_Err]\r\nrun=yes\r\n",
       L"yes"},
      {"key before any section", "run=early\r\n[last_err]\r\n", L"-"},
      {"comment, blanks, tabs", "; run=c\r\n \t\r\n\t[ last_err ]\r\n;run=d\r\n\trun\t=\tv w\t\r\n",
       L"v w"},
      {"empty value", "[last_err]\r\nrun=\r\n", L""},
      {"no such key", "[last_err]\r\nrunning=1\r\n", L"-"},
      {"one byte", "[", L"-"},
      {"empty", "", L"-"},
      {"mark only", "\xFF\xFE", L"-"},
  };
  for (const Case& c : cases) {
    const std::wstring file = Write("t.rst", c.bytes);
    const xTIniFile ini(file);
    EXPECT_EQ(ini.get_string("last_err", "run", L"-"), c.run) << c.what;
    EXPECT_FALSE(ini.modified()) << c.what;  // reading never marks the file changed
  }
  // A missing file gives the default the same way.
  EXPECT_EQ(xTIniFile(kel::Utf8ToUtf16(dir_ + "/missing.rst")).get_string("last_err", "run", L"-"),
            L"-");
}

TEST_F(AgentIniTest, LastErrorFromTheServersOwnWriter) {
  const std::wstring program = kel::Utf8ToUtf16(dir_ + "/tarnval2");
  const std::wstring text = L"Ошибка: нет файла \"C:\\db\\x.db\" (№ 2)";
  // The file comes from the writer in restart_writer.h, so the reader is tested on that writer's
  // output.
  WriteRestartFileLikeTheServer(program + L".rst", text);
  std::ifstream in(dir_ + "/tarnval2.rst", std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  ASSERT_EQ(head, "\xEF\xBB\xBF\r\n");  // the form this reader is written for
  EXPECT_EQ(kel::ReadLastError(program), text);
  // ReplaceExtension swaps .exe for .rst, so the same file is found.
  EXPECT_EQ(kel::ReadLastError(program + L".exe"), text);
  // No restart file exists for this name, so the result is empty.
  EXPECT_EQ(kel::ReadLastError(kel::Utf8ToUtf16(dir_ + "/other")), L"");
}

// The restart file lies in the server's folder, which others may write: a
// FIFO there never holds the agent, and a folder or a device reads as no
// file. The stamp comes from the file that was read.
TEST_F(AgentIniTest, OnlyARegularRestartFileIsReadAndNothingWaits) {
  const std::wstring program = kel::Utf8ToUtf16(dir_ + "/tarnval2");
  // The FIFO sits at tarnval2.rst, the name ReadRestartFile derives for the first program.
  const kel::testing::xTFifo fifo(dir_ + "/tarnval2.rst");
  ASSERT_EQ(mkdir((dir_ + "/folder.rst").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/null", (dir_ + "/device.rst").c_str()), 0);
  // Each name leads to a file that is not regular: the FIFO, a folder, and a link to a device.
  for (const char* name : {"/tarnval2", "/folder", "/device"}) {
    kel::sTRestartFile file{L"-", std::nullopt};
    // The read must return while no process holds the FIFO's other end.
    EXPECT_TRUE(kel::testing::ReturnsWithoutAPeer(fifo.path(), [&] {
      file = kel::ReadRestartFile(kel::Utf8ToUtf16(dir_ + name));
    })) << name;
    EXPECT_EQ(file.run, L"") << name;
    EXPECT_FALSE(file.stamp.has_value()) << name;
  }
  WriteRestartFileLikeTheServer(kel::Utf8ToUtf16(dir_ + "/linked.rst"), L"причина");
  ASSERT_EQ(symlink((dir_ + "/linked.rst").c_str(), (dir_ + "/link.rst").c_str()), 0);
  // Reading through a link to a regular file works. The stamp must match stat on the target, and
  // stat follows the link.
  const kel::sTRestartFile linked = kel::ReadRestartFile(kel::Utf8ToUtf16(dir_ + "/link"));
  EXPECT_EQ(linked.run, L"причина");
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/linked.rst").c_str(), &info), 0);
  EXPECT_EQ(linked.stamp, kel::FileStampOf(info));
}

TEST_F(AgentIniTest, StreamWritesWhatItReads) {
  const std::wstring file = kel::Utf8ToUtf16(dir_ + "/w.txt");
  for (int encoding : {kel::kEncodingCodePage, kel::kEncodingUtf16LE}) {
    {
      // The stream lives in an inner scope, so it is destroyed and the file closed before it is
      // read back.
      std::unique_ptr<kel::xIFileStream> out(kel::xIFileStream::Factory(
          file, std::ios::out | std::ios::trunc, encoding, kel::kRegionCyrillic));
      ASSERT_TRUE(out->is_open());
      out->write_line(L"[last_err]", L'\n');
      out->write_text(L"run=Сбой ");
      // In code-page mode the encoding 0 is also column 1 of the Cyrillic tables, so every
      // character written here has a byte.
      out->write_char(L'№');
      // An empty line writes only the line end: CR and LF for UTF-16, LF alone otherwise.
      out->write_line(L"", L'\n');
    }
    EXPECT_EQ(xTIniFile(file).get_string("last_err", "run", L"-"), L"Сбой №") << encoding;
    std::unique_ptr<kel::xIFileStream> in(
        kel::xIFileStream::Factory(file, std::ios::in, kel::kEncodingDetect, 254));
    // Detect finds the FF FE mark that open wrote for UTF-16, and finds no mark for code-page
    // text.
    EXPECT_EQ(in->encoding(), encoding);
  }
}

}  // namespace
