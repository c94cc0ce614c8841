// The dBASE layer through its TableFile interface: every field type, staged
// changes and their all-or-none commit, locks, code pages, foreign indexes.
#include "engine/src/dbase/dbase_table.h"

#include "engine/src/file_util.h"
#include "engine/src/table_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <random>

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DbaseTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dbase_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/people.dbf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<Field> AllTypes() {
    return {{"NAME", 'C', FieldType::String, 10, 0}, {"QTY", 'N', FieldType::Number, 5, 0},
            {"PRICE", 'N', FieldType::Number, 8, 2}, {"BORN", 'D', FieldType::Date, 8, 0},
            {"OK", 'L', FieldType::Logical, 1, 0},  {"NOTE", 'M', FieldType::Memo, 10, 0}};
  }
  std::string Bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_, path_;
};

TEST_F(DbaseTableTest, WritesAndReadsEveryFieldType) {
  CreateDbaseTable(path_, AllTypes());
  {
    auto t = OpenDbaseTable(path_, OpenMode::Write, 1s);
    t->StageInsert({std::string("  Иван"), int64_t{42}, 3.5, Date{2001, 3, 5}, true, std::string("длинный текст")});
    t->StageInsert({std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
                    std::monostate{}});
    t->Commit();
  }
  auto t = OpenDbaseTable(path_, OpenMode::Read, 1s);
  EXPECT_EQ(t->CodePage(), 1251u);
  ASSERT_EQ(t->RowCount(), 2u);
  Row r;
  ASSERT_TRUE(t->Read(0, r));
  EXPECT_EQ(r, (Row{std::string("  Иван"), int64_t{42}, 3.5, Date{2001, 3, 5}, true, std::string("длинный текст")}));
  ASSERT_TRUE(t->Read(1, r));
  EXPECT_EQ(r, (Row{std::string(), std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
                    std::monostate{}}));

  std::string raw = Bytes(path_);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x83);          // dBASE III with memo
  EXPECT_EQ(static_cast<unsigned char>(raw[29]), 0xC9);         // Windows-1251
  EXPECT_EQ(raw.back(), '\x1A');                                // end-of-file byte
  EXPECT_EQ(raw[32 + 32 * 6], '\x0D');                          // end of field descriptors
  EXPECT_NE(raw.find("  \xC8\xE2\xE0\xED"), std::string::npos);  // leading blanks kept, in 1251
}

// The bytes that other programs read: header counts and sizes, descriptors,
// right-aligned numbers, memo block numbers and the .dbt blocks.
TEST_F(DbaseTableTest, BytesOfHeaderRecordsAndMemoBlocks) {
  CreateDbaseTable(path_, {{"BIG", 'N', FieldType::Number, 19, 2}, {"NOTE", 'M', FieldType::Memo, 10, 0}});
  {
    auto t = OpenDbaseTable(path_, OpenMode::Write, 1s);
    // Beyond 2^53: every digit is kept, not rounded through a double.
    t->StageInsert({int64_t{9007199254740993}, std::string(600, 'x')});
    t->StageInsert({int64_t{-5}, std::string("два")});
    t->StageInsert({-0.004, std::monostate{}});  // no "-0.00"
    t->StageInsert({1234.5, std::monostate{}});
    t->Commit();
  }
  const std::string raw = Bytes(path_);
  const auto u8 = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  EXPECT_EQ(u8(4) | u8(5) << 8, 4);                   // record count
  EXPECT_EQ(u8(8) | u8(9) << 8, 32 + 2 * 32 + 1);     // header size
  EXPECT_EQ(u8(10) | u8(11) << 8, 1 + 19 + 10);       // record size
  EXPECT_EQ(raw.substr(32, 4), std::string("BIG\0", 4));
  EXPECT_EQ(raw[32 + 11], 'N');
  EXPECT_EQ(u8(32 + 16), 19);
  EXPECT_EQ(u8(32 + 17), 2);
  EXPECT_EQ(raw[64 + 11], 'M');
  const size_t rec = 97;
  EXPECT_EQ(raw.substr(rec, 30), " 9007199254740993.00         1");
  EXPECT_EQ(raw.substr(rec + 30, 30), std::string(15, ' ') + "-5.00         3");
  EXPECT_EQ(raw.substr(rec + 60, 30), std::string(16, ' ') + "0.00" + std::string(10, ' '));
  EXPECT_EQ(raw.substr(rec + 90, 30), std::string(13, ' ') + "1234.50" + std::string(10, ' '));
  EXPECT_EQ(raw.size(), rec + 120 + 1);
  EXPECT_EQ(raw.back(), '\x1A');
  const std::string memo = Bytes(dir_ + "/people.dbt");
  ASSERT_EQ(memo.size(), 4u * 512);
  EXPECT_EQ(static_cast<unsigned char>(memo[0]), 4);  // next free block
  EXPECT_EQ(memo[16], '\x03');
  EXPECT_EQ(memo.substr(512, 600), std::string(600, 'x'));
  EXPECT_EQ(memo.substr(1112, 2), "\x1A\x1A");
  EXPECT_EQ(memo.substr(3 * 512, 5), "\xE4\xE2\xE0\x1A\x1A");  // Windows-1251
  // A stale memo file spelled otherwise is not taken for the table's own.
  std::ofstream(dir_ + "/PEOPLE.DBT") << std::string(4096, 'z');
  auto t = OpenDbaseTable(path_, OpenMode::Read, 1s);
  Row r;
  ASSERT_TRUE(t->Read(1, r));
  EXPECT_EQ(r[1], Value(std::string("два")));
}

TEST_F(DbaseTableTest, RefusesValuesThatDoNotFitAndStagesNothing) {
  CreateDbaseTable(path_, AllTypes());
  auto t = OpenDbaseTable(path_, OpenMode::Write, 1s);
  Row good{std::string("a"), int64_t{1}, 1.0, std::monostate{}, false, std::monostate{}};
  struct Case {
    size_t field;
    Value value;
  } cases[] = {{0, std::string("12345678901")}, {1, int64_t{123456}}, {2, 123456.0},
               {0, std::string("日本")},         {5, std::string("a\x1A")}, {3, std::string("2001-01-01")},
               // Not UTF-8 (a blob cast to text): refused, as Paradox does, not
               // taken byte by byte (0xA9 would have become a copyright sign).
               {0, std::string("\xA9")},         {5, std::string("x\xE9y")}};
  for (const auto& c : cases) {
    Row bad = good;
    bad[c.field] = c.value;
    try {
      t->StageInsert(bad);
      ADD_FAILURE() << "field " << c.field;
    } catch (const TableError& e) {
      EXPECT_EQ(e.code(), kErrValueDoesNotFit);
      EXPECT_NE(std::string(e.what()).find(AllTypes()[c.field].name), std::string::npos) << e.what();
    }
  }
  t->StageInsert(good);
  t->Commit();
  EXPECT_EQ(t->RowCount(), 1u);
}

TEST_F(DbaseTableTest, UpdatesDeletesAndRollback) {
  CreateDbaseTable(path_, AllTypes());
  auto t = OpenDbaseTable(path_, OpenMode::Write, 1s);
  for (int i = 0; i < 5; ++i)
    t->StageInsert({std::string("r") + std::to_string(i), int64_t{i}, 0.0, std::monostate{}, false, std::string("m")});
  t->Commit();
  std::string before = Bytes(path_);
  t->StageDelete(1);
  t->StageUpdate(2, {std::string("x"), int64_t{99}, 0.0, std::monostate{}, true, std::string("m")});
  t->Rollback();
  t->Commit();
  EXPECT_EQ(Bytes(path_), before);

  t->StageDelete(1);
  t->StageUpdate(2, {std::string("x"), int64_t{99}, 0.0, std::monostate{}, true, std::string("new memo")});
  t->Commit();
  Row r;
  EXPECT_FALSE(t->Read(1, r));
  ASSERT_TRUE(t->Read(2, r));
  EXPECT_EQ(r[1], Value(int64_t{99}));
  EXPECT_EQ(r[5], Value(std::string("new memo")));
  ASSERT_TRUE(t->Read(3, r));
  EXPECT_EQ(r[5], Value(std::string("m")));
}

TEST_F(DbaseTableTest, FailedCommitPutsBackEveryByte) {
  CreateDbaseTable(path_, AllTypes());
  auto t = OpenDbaseTable(path_, OpenMode::Write, 1s);
  for (int i = 0; i < 3; ++i)
    t->StageInsert({std::string("r"), int64_t{i}, 0.0, std::monostate{}, false, std::string("memo")});
  t->Commit();
  const std::string dbf = Bytes(path_), dbt = Bytes(dir_ + "/people.dbt");
  // Fail each write of the commit in turn: memo blocks, memo header, update,
  // delete flag, new records, header.
  for (int fail_at = 0; fail_at < 6; ++fail_at) {
    t->StageUpdate(0, {std::string("changed"), int64_t{7}, 1.0, Date{2020, 1, 1}, true, std::string("new memo")});
    t->StageDelete(1);
    t->StageInsert({std::string("new"), int64_t{9}, 2.0, std::monostate{}, true, std::string("another")});
    FailWritesAfterForTesting(fail_at);
    EXPECT_THROW(t->Commit(), TableError) << fail_at;
    FailWritesAfterForTesting(-1);
    EXPECT_EQ(Bytes(path_), dbf) << fail_at;
    EXPECT_EQ(Bytes(dir_ + "/people.dbt"), dbt) << fail_at;
    EXPECT_EQ(t->RowCount(), 3u);
  }
  // A failed write whose undo fails too is said: the table holds part of it.
  t->StageUpdate(0, {std::string("changed"), int64_t{7}, 1.0, Date{2020, 1, 1}, true, std::string("new memo")});
  t->StageInsert({std::string("new"), int64_t{9}, 2.0, std::monostate{}, true, std::string("another")});
  FailWritesAfterForTesting(3, 1000);
  try {
    t->Commit();
    ADD_FAILURE();
  } catch (const TableError& e) {
    EXPECT_EQ(e.code(), kErrIo);
    EXPECT_NE(std::string(e.what()).find("could not be put back"), std::string::npos) << e.what();
  }
  FailWritesAfterForTesting(-1);
  EXPECT_EQ(t->RowCount(), 3u);
  // The table is still usable afterwards.
  t->StageInsert({std::string("ok"), int64_t{1}, 0.0, std::monostate{}, false, std::string("fine")});
  t->Commit();
  Row r;
  ASSERT_TRUE(t->Read(3, r));
  EXPECT_EQ(r[5], Value(std::string("fine")));
}

// New records of one statement go out in pieces of about a megabyte, the
// end-of-file byte with the last; a write that fails at any piece leaves
// the table as it was.
TEST_F(DbaseTableTest, LargeAppendsAreWholeOrNothing) {
  const std::vector<Field> fields = {{"ID", 'N', FieldType::Number, 10, 0}, {"NAME", 'C', FieldType::String, 50, 0}};
  CreateDbaseTable(path_, fields);
  auto t = OpenDbaseTable(path_, OpenMode::Write, 1s);
  t->StageInsert({int64_t{-1}, std::string("first")});
  t->Commit();
  const std::string before = Bytes(path_);
  constexpr int kRows = 50000;  // 61 bytes each: three pieces
  auto stage = [&] {
    for (int i = 0; i < kRows; ++i) t->StageInsert({int64_t{i}, "name " + std::to_string(i)});
  };
  for (int fail_at = 0; fail_at < 4; ++fail_at) {
    stage();
    FailWritesAfterForTesting(fail_at);
    EXPECT_THROW(t->Commit(), TableError) << fail_at;
    FailWritesAfterForTesting(-1);
    EXPECT_EQ(Bytes(path_), before) << fail_at;
    EXPECT_EQ(t->RowCount(), 1u);
  }
  stage();
  t->Commit();
  const std::string after = Bytes(path_);
  const size_t header = 32 + 32 * fields.size() + 1;
  ASSERT_EQ(after.size(), header + 61 * (kRows + 1) + 1);
  EXPECT_EQ(after.back(), '\x1A');
  EXPECT_EQ(after.substr(8, header - 8), before.substr(8, header - 8));
  t.reset();
  auto back = OpenDbaseTable(path_, OpenMode::Read, 1s);
  ASSERT_EQ(back->RowCount(), static_cast<uint64_t>(kRows + 1));
  Row r;
  for (int i : {0, 17000, 17189, 34379, kRows - 1}) {
    ASSERT_TRUE(back->Read(static_cast<uint64_t>(i + 1), r));
    EXPECT_EQ(r[0], Value(int64_t{i}));
    EXPECT_EQ(r[1], Value("name " + std::to_string(i)));
  }
}

// A new table and its memo file are made as any new file is: 0666 less
// the umask, as Paradox tables are.
TEST_F(DbaseTableTest, NewFilesTakeTheUmask) {
  const mode_t saved = umask(002);
  CreateDbaseTable(path_, AllTypes());
  umask(saved);
  for (const std::string& f : {path_, dir_ + "/people.dbt"}) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0664u) << f;
  }
}

TEST_F(DbaseTableTest, LocksExcludeOtherOpens) {
  CreateDbaseTable(path_, AllTypes());
  auto writer = OpenDbaseTable(path_, OpenMode::Write, 1s);
  try {
    OpenDbaseTable(path_, OpenMode::Read, 50ms);
    ADD_FAILURE();
  } catch (const TableError& e) {
    EXPECT_EQ(e.code(), kErrTableLocked);
  }
  writer.reset();
  auto r1 = OpenDbaseTable(path_, OpenMode::Read, 50ms);
  auto r2 = OpenDbaseTable(path_, OpenMode::Read, 50ms);  // readers share
  EXPECT_THROW(OpenDbaseTable(path_, OpenMode::Write, 50ms), TableError);
}

TEST_F(DbaseTableTest, ForeignIndexRefusesWritesButReads) {
  CreateDbaseTable(path_, AllTypes());
  std::ofstream(dir_ + "/PEOPLE.MDX") << "x";
  auto t = OpenDbaseTable(path_, OpenMode::Write, 1s);
  EXPECT_TRUE(t->HasForeignIndex());
  try {
    t->StageInsert({std::string("a"), int64_t{1}, 1.0, std::monostate{}, false, std::monostate{}});
    ADD_FAILURE();
  } catch (const TableError& e) {
    EXPECT_EQ(e.code(), kErrForeignIndex);
  }
  EXPECT_EQ(t->RowCount(), 0u);
  auto companions = DbaseCompanionFiles(*Folder::Open(dir_), "people.dbf");
  EXPECT_EQ(companions.size(), 2u);  // .dbt and .MDX
}

TEST_F(DbaseTableTest, ReadsCodePage866AndRefusesBadFiles) {
  CreateDbaseTable(dir_ + "/t.dbf", {{"NAME", 'C', FieldType::String, 4, 0}});
  {
    auto t = OpenDbaseTable(dir_ + "/t.dbf", OpenMode::Write, 1s);
    t->StageInsert({std::string("abc")});
    t->Commit();
  }
  // Rewrite the language byte and the text as 866.
  int fd = ::open((dir_ + "/t.dbf").c_str(), O_RDWR);
  unsigned char drv = 0x65;
  ASSERT_EQ(::pwrite(fd, &drv, 1, 29), 1);
  ASSERT_EQ(::pwrite(fd, "\x80\xEF", 2, 32 + 32 + 1 + 1), 2);
  ::close(fd);
  auto t = OpenDbaseTable(dir_ + "/t.dbf", OpenMode::Read, 1s);
  EXPECT_EQ(t->CodePage(), 866u);
  Row r;
  ASSERT_TRUE(t->Read(0, r));
  EXPECT_EQ(r[0], Value(std::string("Аяc")));

  std::ofstream(dir_ + "/junk.dbf") << "not a table";
  try {
    OpenDbaseTable(dir_ + "/junk.dbf", OpenMode::Read, 1s);
    ADD_FAILURE();
  } catch (const TableError& e) {
    EXPECT_EQ(e.code(), kErrBadFile);
  }
  try {
    OpenDbaseTable(dir_ + "/none.dbf", OpenMode::Read, 1s);
    ADD_FAILURE();
  } catch (const TableError& e) {
    EXPECT_EQ(e.code(), kErrNoSuchTable);
  }
}

// A .dbf as another program may write it: one field of any width the header
// can say, one record for each of the values' bytes.
void WriteForeignTable(const std::string& path, char type, uint8_t width, uint8_t decimals,
                       const std::vector<std::string>& values) {
  std::string h(32 + 32 + 1, '\0');
  h[0] = 0x03;
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(values.size() >> (8 * i));
  h[8] = static_cast<char>(h.size());
  h[10] = static_cast<char>(1 + width);
  h[11] = static_cast<char>((1 + width) >> 8);
  h[29] = static_cast<char>(0xC9);
  h.replace(32, 3, "FLD");
  h[32 + 11] = type;
  h[32 + 16] = static_cast<char>(width);
  h[32 + 17] = static_cast<char>(decimals);
  h[64] = 0x0D;
  std::ofstream out(path, std::ios::binary);
  out << h;
  for (const std::string& value : values) {
    std::string rec = " " + value;
    rec.resize(1 + width, ' ');
    out << rec;
  }
  out << '\x1A';
}
void WriteForeignTable(const std::string& path, char type, uint8_t width, uint8_t decimals, const std::string& value) {
  WriteForeignTable(path, type, width, decimals, std::vector<std::string>{value});
}

// Encoders write only into fields of a width the format allows: a wider
// field is refused at open for writing, naming it, and still reads.
TEST_F(DbaseTableTest, FieldsWiderThanTheFormatRefuseWritesButRead) {
  struct Case {
    char type;
    uint8_t width, decimals;
    std::string stored;
    Value read;
  } cases[] = {
      {'N', 120, 100, std::string(117, ' ') + "1.5", Value(1.5)},
      {'N', 40, 0, std::string(39, ' ') + "7", Value(int64_t{7})},
      {'F', 21, 2, "                 2.25", Value(2.25)},
      {'N', 5, 4, "0.125", Value(0.125)},
      {'C', 255, 0, "text", Value(std::string("text"))},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(1, c.type) + std::to_string(c.width) + "," + std::to_string(c.decimals);
    WriteForeignTable(path_, c.type, c.width, c.decimals, c.stored);
    try {
      OpenDbaseTable(path_, OpenMode::Write, 1s);
      ADD_FAILURE() << what;
    } catch (const TableError& e) {
      EXPECT_EQ(e.code(), kErrBadFieldDef) << what;
      EXPECT_NE(std::string(e.what()).find("field FLD"), std::string::npos) << e.what();
    }
    auto t = OpenDbaseTable(path_, OpenMode::Read, 1s);
    Row r;
    ASSERT_TRUE(t->Read(0, r)) << what;
    EXPECT_EQ(r[0], c.read) << what;
  }
  // A date field of another width is no table: reading it would run past it.
  WriteForeignTable(path_, 'D', 4, 0, "2001");
  try {
    OpenDbaseTable(path_, OpenMode::Read, 1s);
    ADD_FAILURE();
  } catch (const TableError& e) {
    EXPECT_EQ(e.code(), kErrBadFile);
  }
}

// Numbers are formatted within their field: the widest value of the widest
// N field fits, one digit more is refused, nothing beyond is written.
TEST_F(DbaseTableTest, NumbersAtTheWidestFieldFitExactly) {
  CreateDbaseTable(path_, {{"W", 'N', FieldType::Number, 20, 18}, {"I", 'N', FieldType::Number, 20, 0}});
  auto t = OpenDbaseTable(path_, OpenMode::Write, 1s);
  t->StageInsert({int64_t{9}, int64_t{-999999999999999999}});
  t->StageInsert({0.5, int64_t{std::numeric_limits<int64_t>::max()}});
  EXPECT_THROW(t->StageInsert({int64_t{10}, int64_t{0}}), TableError);
  EXPECT_THROW(t->StageInsert({-0.5, int64_t{0}}), TableError);  // 21 characters
  t->Commit();
  Row r;
  ASSERT_TRUE(t->Read(0, r));
  EXPECT_EQ(r, (Row{9.0, int64_t{-999999999999999999}}));
  ASSERT_TRUE(t->Read(1, r));
  EXPECT_EQ(r, (Row{0.5, int64_t{std::numeric_limits<int64_t>::max()}}));
  const std::string raw = Bytes(path_);
  EXPECT_NE(raw.find(" 9.000000000000000000 -999999999999999999"), std::string::npos);
}

// Number texts as other programs leave them: integers where the field has
// no decimals and the text is whole and within 64 bits, doubles otherwise,
// null for what is no number.
TEST_F(DbaseTableTest, NumberTextsReadAsTheirValues) {
  const Value null;
  struct Case {
    std::string stored;
    uint8_t decimals;
    Value read;
  } cases[] = {
      {"", 0, null},
      {"        ", 2, null},
      {"      42", 0, Value(int64_t{42})},
      {"42      ", 0, Value(int64_t{42})},
      {"  +7", 0, Value(int64_t{7})},
      {"-0", 0, Value(int64_t{0})},
      {"007", 0, Value(int64_t{7})},
      {"5", 2, Value(5.0)},
      {"5.", 0, Value(5.0)},
      {".5", 2, Value(0.5)},
      {"-.25", 2, Value(-0.25)},
      {"123.45", 2, Value(123.45)},
      {"0.1", 1, Value(0.1)},
      {"1e5", 0, Value(100000.0)},
      {"2.5E-1", 2, Value(0.25)},
      {"9223372036854775807", 0, Value(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", 0, Value(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", 0, Value(9223372036854775808.0)},
      {"123456789012345678901234567890", 0, Value(123456789012345678901234567890.0)},
      {"9007199254740993", 2, Value(9007199254740992.0)},  // rounded as strtod rounds
      {"0.0000000000000000000000001", 2, Value(1e-25)},
      {"\t12", 0, Value(int64_t{12})},
      {std::string("12\0\0" "9", 5), 0, Value(int64_t{12})},  // the C library stops at the NUL
      {"***", 2, null},
      {"********", 0, null},
      {"-", 0, null},
      {".", 2, null},
      {"+-1", 0, null},
      {"1.2.3", 2, null},
      {"1 2", 0, null},
      {"1e999", 2, null},
      {"nan", 2, null},
      {"12a", 0, null},
  };
  for (const Case& c : cases) {
    const auto width = static_cast<uint8_t>(std::max<size_t>(c.stored.size(), 1));
    WriteForeignTable(path_, 'N', width, c.decimals, c.stored);
    auto t = OpenDbaseTable(path_, OpenMode::Read, 1s);
    Row r;
    ASSERT_TRUE(t->Read(0, r)) << c.stored;
    EXPECT_EQ(r[0].index(), c.read.index()) << '"' << c.stored << '"';
    EXPECT_EQ(r[0], c.read) << '"' << c.stored << '"';
  }
  // The sign of a negative zero survives, as strtod keeps it.
  WriteForeignTable(path_, 'N', 5, 2, "-0.00");
  Row r;
  ASSERT_TRUE(OpenDbaseTable(path_, OpenMode::Read, 1s)->Read(0, r));
  ASSERT_TRUE(std::holds_alternative<double>(r[0]));
  EXPECT_TRUE(std::signbit(std::get<double>(r[0])));
}

// Decimal texts of every length of digits read as the very double that
// strtod gives, bit for bit.
TEST_F(DbaseTableTest, DecimalTextsReadAsStrtodReadsThem) {
  std::mt19937_64 random(20240531);
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) {
    std::string t = random() % 3 == 0 ? "-" : "";
    const int whole = static_cast<int>(random() % 12), fraction = static_cast<int>(random() % 10);
    for (int d = 0; d < whole; ++d) t += static_cast<char>('0' + random() % 10);
    if (fraction > 0 || whole == 0) t += '.';
    for (int d = 0; d < fraction || (whole == 0 && d == 0); ++d) t += static_cast<char>('0' + random() % 10);
    texts.push_back(std::string(24 - t.size(), ' ') + t);
  }
  WriteForeignTable(path_, 'N', 24, 4, texts);
  auto t = OpenDbaseTable(path_, OpenMode::Read, 1s);
  ASSERT_EQ(t->RowCount(), texts.size());
  for (uint64_t i = 0; i < texts.size(); ++i) {
    const Value v = t->ReadField(i, 0);
    ASSERT_TRUE(std::holds_alternative<double>(v)) << texts[i];
    const double want = std::strtod(texts[i].c_str(), nullptr), got = std::get<double>(v);
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << texts[i] << ": " << got << " instead of " << want;
  }
}

// A file cut short by another program after it was opened: the rows that
// are gone fail as a damaged table, never as garbage.
TEST_F(DbaseTableTest, AFileCutShortWhileOpenFailsAsDamaged) {
  std::vector<std::string> texts(20000, "1234");
  WriteForeignTable(path_, 'N', 100, 0, texts);
  auto t = OpenDbaseTable(path_, OpenMode::Read, 1s);
  ASSERT_EQ(::truncate(path_.c_str(), 65 + 101 * 15000), 0);
  uint64_t read = 0;
  try {
    for (; read < t->RowCount(); ++read) ASSERT_EQ(t->ReadField(read, 0), Value(int64_t{1234}));
    ADD_FAILURE() << "every row read";
  } catch (const TableError& e) {
    EXPECT_EQ(e.code(), kErrBadFile) << e.what();
  }
  EXPECT_LE(read, 15000u);
}

// A damaged next-free block in the .dbt header refuses memo writes before
// anything is written; a healthy header near the format's limit refuses a
// memo that would pass it. Other rows' memos stay theirs either way.
TEST_F(DbaseTableTest, MemoWritesPastTheEndOrTheLimitAreRefused) {
  const std::vector<Field> fields{{"ID", 'N', FieldType::Number, 5, 0}, {"NOTE", 'M', FieldType::Memo, 10, 0}};
  const std::string dbt = dir_ + "/people.dbt";
  auto set_next_free = [&](uint32_t next) {
    int fd = ::open(dbt.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char le[4] = {static_cast<unsigned char>(next), static_cast<unsigned char>(next >> 8),
                                 static_cast<unsigned char>(next >> 16), static_cast<unsigned char>(next >> 24)};
    ASSERT_EQ(::pwrite(fd, le, 4, 0), 4);
    ::close(fd);
  };
  auto insert = [&](int64_t id, Value note) {
    auto t = OpenDbaseTable(path_, OpenMode::Write, 1s);
    t->StageInsert({id, std::move(note)});
    t->Commit();
  };
  auto memo_of = [&](uint64_t row) {
    auto t = OpenDbaseTable(path_, OpenMode::Read, 1s);
    return t->ReadField(row, 1);
  };
  CreateDbaseTable(path_, fields);
  insert(1, std::string("first row's memo"));
  for (uint32_t next : {0xFFFFFFFFu, 3u}) {
    SCOPED_TRACE(next);
    set_next_free(next);
    const std::string dbf_before = Bytes(path_), dbt_before = Bytes(dbt);
    try {
      insert(2, std::string("second"));
      ADD_FAILURE() << "memo written past the file's end";
    } catch (const TableError& e) {
      EXPECT_EQ(e.code(), kErrBadFile) << e.what();
      EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Bytes(path_), dbf_before);
    EXPECT_EQ(Bytes(dbt), dbt_before);
    EXPECT_EQ(memo_of(0), Value(std::string("first row's memo")));
  }
  // Rows without a memo still go in, and reading is as before.
  insert(3, std::monostate{});
  EXPECT_EQ(OpenDbaseTable(path_, OpenMode::Read, 1s)->RowCount(), 2u);
  set_next_free(2);
  insert(4, std::string("after the header is mended"));
  EXPECT_EQ(memo_of(2), Value(std::string("after the header is mended")));
  EXPECT_EQ(memo_of(0), Value(std::string("first row's memo")));

  // At the limit: 2^32 - 2 blocks in a sparse file leave room for one block.
  constexpr uint64_t kBlocks = 0xFFFFFFFEull;
  if (::truncate(dbt.c_str(), static_cast<off_t>(kBlocks * 512)) != 0) GTEST_SKIP() << "no sparse file of 2 TB here";
  set_next_free(static_cast<uint32_t>(kBlocks));
  try {
    insert(5, std::string(600, 'x'));  // two blocks
    ADD_FAILURE() << "memo written past the format's limit";
  } catch (const TableError& e) {
    EXPECT_EQ(e.code(), kErrValueDoesNotFit) << e.what();
  }
  struct stat st;
  ASSERT_EQ(::stat(dbt.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBlocks * 512);
  insert(6, std::string("fits"));  // one block: the last there is
  EXPECT_EQ(memo_of(3), Value(std::string("fits")));
  EXPECT_EQ(memo_of(0), Value(std::string("first row's memo")));
  ASSERT_EQ(::truncate(dbt.c_str(), 0), 0);  // give the space back at once
}

TEST_F(DbaseTableTest, FieldsForMakesValidUniqueNames) {
  auto f = DbaseFieldsFor({{"customer_name_long", 0, FieldType::String, 300, 0},
                           {"customer_name_longer", 0, FieldType::Int32, 0, 0},
                           {"MAX(id)", 0, FieldType::Bcd, 10, 2},
                           {"имя", 0, FieldType::Timestamp, 0, 0}});
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].name, "CUSTOMER_N");
  EXPECT_EQ(f[0].native, 'M');
  EXPECT_EQ(f[1].name, "CUSTOMER_1");
  EXPECT_EQ(f[1].native, 'N');
  EXPECT_EQ(f[2].name, "MAX_ID_");
  EXPECT_EQ(f[2].length, 12);
  EXPECT_EQ(f[2].decimals, 2);
  EXPECT_EQ(f[3].name, "ИМЯ");
  EXPECT_EQ(f[3].native, 'C');
  EXPECT_NO_THROW(CreateDbaseTable(path_, f));
  EXPECT_THROW(CreateDbaseTable(path_, f), TableError);  // exists
  EXPECT_THROW(CreateDbaseTable(dir_ + "/x.dbf", {{"bad name", 'C', FieldType::String, 5, 0}}), TableError);
}

}  // namespace
}  // namespace engine
