// Server log filtering, entry lines and trace lines, read back from the files.
#include "server/config/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/core/sync/holders.h"
#include "localization/test_files.h"

namespace {

// Lines reads the file in binary, so no newline translation hides a lone CR or LF, and splits it
// at each CR LF. A missing file gives an empty text and so no lines.
std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<std::string> lines;
  std::string text = all.str();
  std::string::size_type start = 0, end;
  while ((end = text.find("\r\n", start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // Text after the last CR LF, such as a record ended by LF alone, is left out of the returned
  // lines, so it is reported here.
  EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
  return lines;
}

// The fields after the two stamps of a record line.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline yields nothing for an empty last field, so a trailing TAB gets its empty field back.
  // For example, "d\tt\tWARNING\t" gives {"d","t","WARNING",""}, and after the stamps are dropped,
  // {"WARNING",""}.
  if (!line.empty() && line.back() == '\t') fields.push_back("");
  EXPECT_GE(fields.size(), 2u) << line;
  // The min keeps the erase inside the vector when the line had fewer than two fields and the
  // EXPECT above has already failed.
  fields.erase(fields.begin(), fields.begin() + std::min<std::size_t>(2, fields.size()));
  return fields;
}

TEST(LogKind, Names) {
  EXPECT_STREQ(tarn::LogKindName(0), "MESSAGE");
  EXPECT_STREQ(tarn::LogKindName(1), "WARNING");
  EXPECT_STREQ(tarn::LogKindName(2), "ERROR");
  // Values outside 0..2 must give an empty string, not null, since EXPECT_STREQ treats null and ""
  // as different.
  EXPECT_STREQ(tarn::LogKindName(3), "");
  EXPECT_STREQ(tarn::LogKindName(-1), "");
}

TEST(ServerLog, LevelFiltersByDetail) {
  struct Case {
    int level;
    int detail;
    bool written;
  };
  // A record is written when detail <= level (4/4 yes, 4/5 no). Level 0 or below passes nothing,
  // and a level above 5 passes everything.
  const Case cases[] = {{4, 3, true}, {4, 4, true}, {4, 5, false}, {0, 1, false},
                        {-2, 1, false}, {5, 5, true}, {9, 5, true}, {1, 2, false}};
  for (const Case& c : cases) {
    // Each case gets its own folder, so the only sign of a record is whether the file exists;
    // xTLog creates nothing before its first record.
    vox_test::TempFolder dir;
    const std::wstring file = dir.wpath() + L"/server.log";
    tarn::xTLog log(file, c.level);
    tarn::LogText(log, tarn::LOG_WARNING, c.detail, L"entry");
    EXPECT_EQ(std::filesystem::exists(dir.path() + "/server.log"), c.written)
        << "level " << c.level << " detail " << c.detail;
    // The file name is the one given to the constructor, whether or not anything was written.
    EXPECT_EQ(log.GetFileName(), file);
  }
}

TEST(ServerLog, EntryLinesAndHeader) {
  vox_test::TempFolder dir;
  const std::string file = dir.path() + "/server.log";
  tarn::xTLog log(dir.wpath() + L"/server.log", 4);
  tarn::LogKey(log, tarn::LOG_WARNING, 3, "auto_restart");
  // At level 4 this detail-5 entry is filtered out, so the file holds the header and three
  // records.
  tarn::LogKey(log, tarn::LOG_MESSAGE, 5, "db_open", kel::MsgParams(L"DB", std::string("x")));
  tarn::LogKey(log, tarn::LOG_ERROR, 3, "client_err",
               kel::xTMsgParams{kel::MsgParam(L"ID", 7), kel::MsgParam(L"ERR", std::string("a\tb\r\nc"))});
  tarn::LogText(log, 7, 1, L"odd kind");

  const std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], tarn::LocalizedTextNarrow("log_header"));
  EXPECT_EQ(Fields(lines[1]), (std::vector<std::string>{"WARNING", tarn::LocalizedTextNarrow("auto_restart")}));
  std::string client_err = tarn::LocalizedTextNarrow("client_err");
  client_err.replace(client_err.find("%ID%"), 4, "7");
  // The expected text assumes the placeholders are written %ID% and %ERR%. The value's TAB, CR and
  // LF each become one blank, so "a\tb\r\nc" reads "a b  c".
  client_err.replace(client_err.find("%ERR%"), 5, "a b  c");
  EXPECT_EQ(Fields(lines[2]), (std::vector<std::string>{"ERROR", client_err}));
  // Kind 7 has no name, yet its field stays in place, empty, so the text is still the second
  // field.
  EXPECT_EQ(Fields(lines[3]), (std::vector<std::string>{"", "odd kind"}));
}

TEST(ServerLog, DeletedFileIsCreatedAgainWithItsHeader) {
  vox_test::TempFolder dir;
  const std::string file = dir.path() + "/server.log";
  tarn::xTLog log(dir.wpath() + L"/server.log", 4);
  tarn::LogText(log, tarn::LOG_ERROR, 1, L"one");
  // Removing the file under a live xTLog makes the next record create it again, header first;
  // "one" is gone with the old file.
  std::filesystem::remove(file);
  tarn::LogText(log, tarn::LOG_ERROR, 1, L"two");
  const std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], tarn::LocalizedTextNarrow("log_header"));
  EXPECT_EQ(Fields(lines[1]).back(), "two");
}

TEST(Trace, LinesCarryTheRequestAndCannotBeForged) {
  vox_test::TempFolder dir;
  const std::string file = dir.path() + "/trace.log";
  kel::xTHolder<kel::xILogFileStream> trace(tarn::NewTraceStream(dir.wpath() + L"/trace.log"));
  tarn::WriteTraceLine(trace.Get(), 3, 2, "ivan", "Data\\Shop", L"SELECT 1");
  // A client's texts with line breaks and TABs stay in their own fields.
  tarn::WriteTraceLine(trace.Get(), 4, 1, "eve\t9", "x\r\n01.01.2001\t00:00:00:00\t1",
                       L"DROP\nTABLE\tt");
  tarn::WriteTraceLine(nullptr, 1, 1, "u", "d", L"nowhere");

  const std::vector<std::string> lines = Lines(file);
  // Header plus two lines: the write to a null stream adds nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], tarn::LocalizedTextNarrow("trace_hdr"));
  EXPECT_EQ(Fields(lines[1]), (std::vector<std::string>{"3", "2", "ivan", "Data\\Shop", "SELECT 1"}));
  EXPECT_EQ(Fields(lines[2]),
            (std::vector<std::string>{"4", "1", "eve 9", "x  01.01.2001 00:00:00:00 1", "DROP TABLE t"}));
}

TEST(Trace, WrittenWhateverTheLogLevel) {
  vox_test::TempFolder dir;
  // Level 0 passes no server log record, yet the trace, which has no filter, is still written.
  tarn::xTLog log(dir.wpath() + L"/server.log", 0);
  kel::xTHolder<kel::xILogFileStream> trace(tarn::NewTraceStream(dir.wpath() + L"/trace.log"));
  tarn::WriteTraceLine(trace.Get(), 1, 1, "u", "d", L"text");
  tarn::LogText(log, tarn::LOG_ERROR, 1, L"never");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/trace.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/server.log"));
}

TEST(OneLine, BlanksTabsAndLineBreaksOnly) {
  // Only TAB, CR and LF change; a space and the control character \x01 are kept, and the length
  // never changes.
  EXPECT_EQ(tarn::OneLine(std::string("a\tb\rc\nd e\x01")), "a b c d e\x01");
  EXPECT_EQ(tarn::OneLine(std::wstring(L"\t\r\n")), L"   ");
}

}  // namespace
