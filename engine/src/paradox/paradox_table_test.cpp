// Paradox tables through the TableFile interface: every type written and
// read back (by us and by pxlib), the written bytes checked against the
// format, staged changes, all-or-none commits, foreign indexes, locks, code
// pages and files that are not Paradox tables.
#include "engine/src/paradox/paradox_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "engine/src/file_util.h"
#include "kel/core/testing/unprivileged.h"
#include "engine/src/paradox/px_format.h"
#include "engine/src/paradox/px_pxlib.h"
#include "engine/src/table_test_util.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
namespace px = paradox;

// Waits, bounded, until a writer of this process has met a lock on the file
// now at `path` and queued for it.
bool WriterWaitsFor(const std::string& path) {
  // Opens the path anew on each try, because a commit may have renamed a new file into place and
  // the waiters counted are those of the file now at the path; gives up after 10 seconds.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.get() >= 0 && WaitingWritersForTesting(probe.get()) > 0) return true;
    std::this_thread::yield();
  }
  return false;
}

// The whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and rewrites the file in place, so its inode stays; tests use it to put saved bytes
// back before each round.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Writes bytes at an offset without changing the rest or the size; an ASSERT here returns from
// this helper only, so the caller goes on after a failure.
void PatchBytes(const std::string& path, off_t at, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Little-endian, as the format stores its numbers: bytes 0x00, 0x08 give 0x0800, that is 2048.
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t Le32(const std::string& b, size_t at) {
  return Le16(b, at) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}

// The record count that pxlib reads from a table; -1 when pxlib cannot open it.
int PxlibRecordCount(const std::string& path) {
  // Counts through pxlib's own reader, so a table that only the engine accepts shows up as -1.
  pxdoc_t* doc = PX_new();
  int n = PX_open_file(doc, path.c_str()) == 0 ? PX_get_num_records(doc) : -1;
  PX_close(doc);
  PX_delete(doc);
  return n;
}

// Leaves the engine type at its default, so the native letter alone chooses the Paradox type;
// length 0 suits fixed-width types, whose width the type gives (N is stored in 8 bytes).
Field F(const std::string& name, char native, uint16_t length = 0, uint16_t decimals = 0) {
  Field f;
  f.name = name;
  f.native = native;
  f.length = length;
  f.decimals = decimals;
  return f;
}

// n text fields of 255 bytes: 12 make a 3060-byte record, 65 make 16575 bytes, more than a 16 KiB
// block holds.
std::vector<Field> WideFields(int n) {
  std::vector<Field> out;
  for (int i = 0; i < n; ++i) out.push_back(F("Text" + std::to_string(i), 'A', 255));
  return out;
}

// Answers 0 when fn returns normally; exceptions other than TableError pass through and fail the
// test.
template <typename Fn>
uint16_t ErrorCodeOf(Fn&& fn, std::string* what = nullptr) {
  try {
    fn();
  } catch (const TableError& e) {
    if (what) *what = e.what();
    return e.code();
  }
  return 0;
}

class ParadoxTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a folder of its own, so its locks and file checks never meet another test's
    // files.
    char tmpl[] = "/tmp/px_table_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    // The hook is cleared even when a test failed with one set, so it never fires in the next
    // test.
    px::SetCommitHookForTesting(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // The rows that are not deleted, read through a reader.
  static std::vector<Row> LiveRows(const std::string& path) {
    std::vector<Row> out;
    auto t = OpenParadoxTable(path, OpenMode::Read, std::chrono::seconds(1));
    Row r;
    for (uint64_t i = 0; i < t->RowCount(); ++i)
      if (t->Read(i, r)) out.push_back(r);
    return out;
  }
  // Sorted and without "." and "..", so a test can compare the whole folder and see any temporary
  // file left behind.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The table of every type that the engine writes.
  static std::vector<Field> AllTypes() {
    // The record is 97 bytes: Name at 0, Num 12, Money 20, Short 28, Long 30, Auto 34, Day 38,
    // Clock 42, Stamp 46, Flag 54, Amount 55, Note 72 and Picture 87; the byte-level and pxlib
    // tests read at these offsets.
    return {F("Name", 'A', 12),   F("Num", 'N'),        F("Money", '$'), F("Short", 'S'),
            F("Long", 'I'),       F("Auto", '+'),       F("Day", 'D'),   F("Clock", 'T'),
            F("Stamp", '@'),      F("Flag", 'L'),       F("Amount", '#', 17, 2),
            F("Note", 'M', 15),   F("Picture", 'B', 10)};
  }
  // Row 0 holds ordinary values; row 1 edge values (day 1-1-1, time 0, -2147483647, a note of 3000
  // letters plus five Cyrillic ones, 3005 bytes in 1251, and a 2500-byte blob); row 2 is blank
  // except for an explicit autoincrement of 40.
  static std::vector<Row> AllTypeRows() {
    std::string binary("\x00\x01\xFF\x80zz", 6);
    std::string long_note(3000, 'n');
    long_note += "конец";
    return {
        {std::string("Привет"), 2.25, 19.99, int64_t{-5}, int64_t{123456}, std::monostate{},
         Date{2024, 2, 29}, TimeOfDay{3723004}, Timestamp{{1999, 12, 31}, 86399999}, true,
         std::string("-123.45"), std::string("короткая"), Blob{binary}},
        {std::string("x"), -1.5, 0.0, int64_t{0}, int64_t{-2147483647}, std::monostate{},
         Date{1, 1, 1}, TimeOfDay{0}, Timestamp{{2000, 1, 1}, 0}, false, 7.0, long_note,
         Blob{std::string(2500, '\x07')}},
        {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
         int64_t{40}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
         std::monostate{}, std::monostate{}, std::monostate{}},
    };
  }
  static Row Expected(Row r) {
    // How values come back: numbers as stored types, BCD as a double,
    // autoincrement numbered.
    for (Value& v : r) {
      if (auto* s = std::get_if<std::string>(&v); s && *s == "-123.45") v = -123.45;
      if (auto* d = std::get_if<double>(&v); d && *d == 7.0) v = 7.0;
    }
    return r;
  }

  // Three rows through one commit; with memo and blob fields the table also gets its .mb.
  void MakeAllTypes(const std::string& path) {
    CreateParadoxTable(path, AllTypes());
    auto t = OpenParadoxTable(path, OpenMode::Write, 1s);
    for (const Row& r : AllTypeRows()) t->StageInsert(r);
    t->Commit();
  }

  std::string dir_;
};

TEST_F(ParadoxTableTest, EveryTypeIsWrittenAndReadBack) {
  MakeAllTypes(P("all.db"));
  auto t = OpenParadoxTable(P("all.db"), OpenMode::Read, 1s);
  EXPECT_EQ(t->CodePage(), 1251u);
  ASSERT_EQ(t->RowCount(), 3u);
  const auto& fields = t->Fields();
  ASSERT_EQ(fields.size(), 13u);
  EXPECT_EQ(fields[0].name, "Name");
  EXPECT_EQ(fields[0].type, FieldType::String);
  EXPECT_EQ(fields[0].length, 12);
  EXPECT_EQ(fields[10].type, FieldType::Bcd);
  EXPECT_EQ(fields[10].decimals, 2);
  EXPECT_EQ(fields[11].type, FieldType::Memo);
  EXPECT_EQ(fields[12].type, FieldType::Blob);
  auto rows = AllTypeRows();
  // Blank autoincrement values continue after the largest value of the
  // table and the statement (40), so that a statement never repeats one.
  rows[0][5] = int64_t{41};
  rows[1][5] = int64_t{42};
  // The BCD field comes back as a double with the two decimals of its definition.
  rows[0][10] = -123.45;
  for (uint64_t r = 0; r < 3; ++r) {
    Row got;
    ASSERT_TRUE(t->Read(r, got));
    ASSERT_EQ(got.size(), rows[r].size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], rows[r][i]) << "row " << r << " field " << fields[i].name;
    }
  }
  EXPECT_FALSE(t->HasForeignIndex());
}

// The offsets below follow the 97-byte record of AllTypes: Num at 12, Short at 28, Long at 30,
// Auto at 34, Day at 38 and Amount at 55, whose BCD read takes the field's 2 decimals.
TEST_F(ParadoxTableTest, PxlibReadsWhatWeWrite) {
  MakeAllTypes(P("all.db"));
  pxdoc_t* doc = PX_new();
  ASSERT_EQ(PX_open_file(doc, P("all.db").c_str()), 0);
  ASSERT_EQ(PX_get_num_records(doc), 3);
  ASSERT_EQ(PX_get_num_fields(doc), 13);
  EXPECT_EQ(std::string(PX_get_field(doc, 0)->px_fname), "Name");
  EXPECT_EQ(PX_get_field(doc, 10)->px_fdc, 2);
  std::vector<char> rec(static_cast<size_t>(PX_get_recordsize(doc)));
  ASSERT_TRUE(PX_get_record(doc, 0, rec.data()));
  char* text = nullptr;
  ASSERT_EQ(PX_get_data_alpha(doc, rec.data(), 12, &text), 1);
  EXPECT_EQ(std::string(text), "\xCF\xF0\xE8\xE2\xE5\xF2") << "Привет in 1251";
  doc->free(doc, text);
  double d = 0;
  ASSERT_EQ(PX_get_data_double(doc, rec.data() + 12, 8, &d), 1);
  EXPECT_EQ(d, 2.25);
  short s = 0;
  ASSERT_EQ(PX_get_data_short(doc, rec.data() + 28, 2, &s), 1);
  EXPECT_EQ(s, -5);
  long l = 0;
  ASSERT_EQ(PX_get_data_long(doc, rec.data() + 30, 4, &l), 1);
  EXPECT_EQ(l, 123456);
  ASSERT_EQ(PX_get_data_long(doc, rec.data() + 34, 4, &l), 1);
  EXPECT_EQ(l, 41) << "autoincrement";
  ASSERT_EQ(PX_get_data_long(doc, rec.data() + 38, 4, &l), 1);
  int y, m, dd;
  PX_SdnToGregorian(l + 1721425, &y, &m, &dd);
  EXPECT_EQ(y * 10000 + m * 100 + dd, 20240229);
  char* bcd = nullptr;
  ASSERT_EQ(PX_get_data_bcd(doc, reinterpret_cast<unsigned char*>(rec.data()) + 55, 2, &bcd), 1);
  EXPECT_EQ(strtod(bcd, nullptr), -123.45);
  doc->free(doc, bcd);
  float cp = 0;
  ASSERT_EQ(PX_get_value(doc, "codepage", &cp), 0);
  EXPECT_EQ(cp, 1251.0f);
  PX_close(doc);
  PX_delete(doc);
}

// A table that another writer made (pxlib, with its own value encoders)
// reads with the values it was given.
TEST_F(ParadoxTableTest, ReadsWhatPxlibWrites) {
  pxdoc_t* doc = PX_new();
  struct Def {
    const char* name;
    int type, len, dec;
  } defs[] = {{"Name", pxfAlpha, 8, 0},  {"Num", pxfNumber, 8, 0}, {"Short", pxfShort, 2, 0},
              {"Long", pxfLong, 4, 0},   {"Day", pxfDate, 4, 0},   {"Clock", pxfTime, 4, 0},
              {"Stamp", pxfTimestamp, 8, 0}, {"Flag", pxfLogical, 1, 0}, {"Amount", pxfBCD, 17, 3}};
  const int n = sizeof defs / sizeof defs[0];
  auto* fields = static_cast<pxfield_t*>(doc->malloc(doc, sizeof(pxfield_t) * n, "f"));
  for (int i = 0; i < n; ++i) {
    fields[i] = {PX_strdup(doc, defs[i].name), static_cast<char>(defs[i].type), defs[i].len, defs[i].dec};
  }
  // pxlib writes this table with its own encoders and its default code page; nothing here passes
  // through the engine's writer.
  ASSERT_EQ(PX_create_file(doc, fields, n, P("their.db").c_str(), pxfFileTypNonIndexDB), 0);
  // Nine fields laid end to end: 8+8+2+4+4+4+8+1+17 = 56 bytes, at the offsets 0, 8, 16, 18, 22,
  // 26, 30, 38 and 39 used below.
  std::vector<char> rec(8 + 8 + 2 + 4 + 4 + 4 + 8 + 1 + 17);
  for (int r = 0; r < 2; ++r) {
    std::fill(rec.begin(), rec.end(), 0);
    char* p = rec.data();
    PX_put_data_alpha(doc, p, 8, const_cast<char*>(r ? "\xC4\xE0" : "abc"));  // "Да" in 1251
    PX_put_data_double(doc, p + 8, 8, r ? -0.5 : 1e10);
    PX_put_data_short(doc, p + 16, 2, static_cast<short>(r ? -300 : 300));
    PX_put_data_long(doc, p + 18, 4, r ? -70000 : 70000);
    PX_put_data_long(doc, p + 22, 4, static_cast<int>(PX_GregorianToSdn(1987, 6, 15 + r) - 1721425));
    PX_put_data_long(doc, p + 26, 4, 45296789 + r);
    pxval_t* ts = PX_make_timestamp(doc, 2001, 3, 5, 13, 14, 15);
    PX_put_data_double(doc, p + 30, 8, ts->value.dval);
    doc->free(doc, ts);
    PX_put_data_byte(doc, p + 38, 1, static_cast<char>(r ? 1 : 0));
    // The BCD field has 3 decimals, so "-1.250" reads back as -1.25 and "98765.432" keeps all of
    // its digits.
    PX_put_data_bcd(doc, p + 39, 3, const_cast<char*>(r ? "-1.250" : "98765.432"));
    ASSERT_GE(PX_put_recordn(doc, rec.data(), r), 0);
  }
  PX_close(doc);
  PX_delete(doc);
  auto t = OpenParadoxTable(P("their.db"), OpenMode::Read, 1s);
  EXPECT_EQ(t->CodePage(), 1252u) << "pxlib's default code page";
  ASSERT_EQ(t->RowCount(), 2u);
  EXPECT_EQ(t->Fields()[8].decimals, 3);
  Row row;
  ASSERT_TRUE(t->Read(0, row));
  EXPECT_EQ(row, (Row{std::string("abc"), 1e10, int64_t{300}, int64_t{70000}, Date{1987, 6, 15},
                      TimeOfDay{45296789}, Timestamp{{2001, 3, 5}, (13 * 3600 + 14 * 60 + 15) * 1000}, false,
                      98765.432}));
  ASSERT_TRUE(t->Read(1, row));
  EXPECT_EQ(row[0], Value(std::string("Äà"))) << "1252, as the header says";
  EXPECT_EQ(row[1], Value(-0.5));
  EXPECT_EQ(row[2], Value(int64_t{-300}));
  EXPECT_EQ(row[3], Value(int64_t{-70000}));
  EXPECT_EQ(row[4], Value(Date{1987, 6, 16}));
  EXPECT_EQ(row[7], Value(true));
  EXPECT_EQ(row[8], Value(-1.25));
}

// pxlib's delete compacts a block and leaves it part-full: rows must come
// back in the order of the block chain, as pxlib itself numbers them.
TEST_F(ParadoxTableTest, ReadsPartFullBlocksThatPxlibLeaves) {
  pxdoc_t* doc = PX_new();
  auto* fields = static_cast<pxfield_t*>(doc->malloc(doc, sizeof(pxfield_t) * 2, "f"));
  fields[0] = {PX_strdup(doc, "Id"), pxfLong, 4, 0};
  fields[1] = {PX_strdup(doc, "Pad"), pxfAlpha, 100, 0};
  ASSERT_EQ(PX_create_file(doc, fields, 2, P("holes.db").c_str(), pxfFileTypNonIndexDB), 0);
  char rec[104] = {};
  for (int r = 0; r < 300; ++r) {
    PX_put_data_long(doc, rec, 4, r + 1);
    ASSERT_GE(PX_put_recordn(doc, rec, r), 0);
  }
  // Deleted from the highest row down, so each number still names the row it named before the
  // earlier deletes; 300 - 6 leaves 294.
  for (int r : {250, 120, 119, 60, 3, 0}) ASSERT_GE(PX_delete_record(doc, r), 0);
  const int n = PX_get_num_records(doc);
  std::vector<int64_t> theirs;
  for (int r = 0; r < n; ++r) {
    ASSERT_NE(PX_get_record(doc, r, rec), nullptr);
    long v = 0;
    PX_get_data_long(doc, rec, 4, &v);
    theirs.push_back(v);
  }
  PX_close(doc);
  PX_delete(doc);
  auto t = OpenParadoxTable(P("holes.db"), OpenMode::Read, 1s);
  ASSERT_EQ(t->RowCount(), 294u);
  std::vector<int64_t> ours;
  Row row;
  for (uint64_t r = 0; r < t->RowCount(); ++r) {
    ASSERT_TRUE(t->Read(r, row));
    ours.push_back(std::get<int64_t>(row[0]));
  }
  EXPECT_EQ(ours, theirs);
}

// A table of more data than one read takes, its chain running against the
// file's order through an empty and a part-full block: rows come in chain
// order, each field as stored, whichever fields are asked for.
TEST_F(ParadoxTableTest, ReadsALargeTableAlongItsChainInAnyOrder) {
  CreateParadoxTable(P("big.db"), {F("Id", 'I'), F("Pad", 'A', 100)});
  // Records of 4 + 100 = 104 bytes take 3 KiB blocks of (3072 - 6) / 104 = 29 records, so 15000
  // rows fill 518 blocks, about 1.5 MiB: more than the one MiB that Load reads at a time.
  const int64_t rows = 15000;
  {
    auto t = OpenParadoxTable(P("big.db"), OpenMode::Write, 1s);
    for (int64_t i = 0; i < rows; ++i) t->StageInsert({i, "row " + std::to_string(i)});
    t->Commit();
  }
  std::string b = ReadBytes(P("big.db"));
  const size_t header = Le16(b, 2), bs = static_cast<uint8_t>(b[5]) * 1024u;
  const int blocks = Le16(b, 0x0C), per = static_cast<int>((bs - 6) / 104);
  ASSERT_EQ(Le16(b, 0x0E), 1);
  ASSERT_GT(static_cast<size_t>(blocks) * bs, size_t{1} << 20);
  auto put16 = [&](size_t at, int v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  // Relinks every block backwards: its word at 0, the next block as Load follows it, points to k -
  // 1, its word at 2 to k + 1 (0 for the last block), so the chain runs against file order.
  for (int k = 1; k <= blocks; ++k) {
    const size_t at = header + size_t(k - 1) * bs;
    put16(at, k - 1);
    put16(at + 2, k == blocks ? 0 : k + 1);
  }
  // The header's first block becomes the last one in the file, and the word at 0x10 names block 1,
  // which now ends the chain.
  put16(0x0E, blocks);
  put16(0x10, 1);
  put16(header + 4 * bs + 4, -104);  // block 5 empty
  put16(header + 6 * bs + 4, 0);     // block 7 holds one record
  // Block 5 gives up all 29 of its records and block 7 keeps 1 of its 29: 15000 - 29 - 28 = 14943
  // rows.
  const uint32_t count = static_cast<uint32_t>(rows - per - (per - 1));
  for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<char>(count >> (8 * i));
  WriteBytes(P("big.db"), b);

  std::vector<int64_t> expected;
  // Expected ids in chain order: blocks from the last down to 1, each with the ids first written
  // into it, block 5 with none and block 7 with only its first.
  for (int k = blocks; k >= 1; --k) {
    const int64_t first = int64_t(k - 1) * per, end = k == 5 ? first : k == 7 ? first + 1 : std::min(first + per, rows);
    for (int64_t id = first; id < end; ++id) expected.push_back(id);
  }
  auto t = OpenParadoxTable(P("big.db"), OpenMode::Read, 1s);
  ASSERT_EQ(t->RowCount(), count);
  ASSERT_EQ(expected.size(), count);
  for (uint64_t r = 0; r < count; ++r) {
    ASSERT_TRUE(t->Live(r));
    // The text before the number, on some rows only: a skipped field never
    // shifts the next one.
    if (r % 7 == 0) {
      ASSERT_EQ(t->ReadField(r, 1), Value("row " + std::to_string(expected[r]))) << r;
    }
    ASSERT_EQ(t->ReadField(r, 0), Value(expected[r])) << r;
  }
}

// A file cut short by another program after it was opened: blocks that the
// chain does not reach may go, a block it needs that is gone fails the read
// as a damaged table.
TEST_F(ParadoxTableTest, AFileCutShortWhileOpenFailsOnlyForTheBlocksItNeeds) {
  CreateParadoxTable(P("cut.db"), {F("Id", 'I'), F("Pad", 'A', 100)});
  {
    auto t = OpenParadoxTable(P("cut.db"), OpenMode::Write, 1s);
    for (int64_t i = 0; i < 15000; ++i) t->StageInsert({i, std::string("x")});
    t->Commit();
  }
  std::string b = ReadBytes(P("cut.db"));
  const size_t bs = static_cast<uint8_t>(b[5]) * 1024u, size = b.size();
  // Two blocks that no chain reaches, at the end of the file.
  const uint16_t blocks = static_cast<uint16_t>(Le16(b, 0x0C) + 2);
  b[0x0C] = static_cast<char>(blocks & 0xFF);
  b[0x0D] = static_cast<char>(blocks >> 8);
  b.append(2 * bs, '\0');
  WriteBytes(P("cut.db"), b);
  {
    auto t = OpenParadoxTable(P("cut.db"), OpenMode::Read, 1s);
    ASSERT_EQ(::truncate(P("cut.db").c_str(), static_cast<off_t>(size)), 0);
    ASSERT_TRUE(t->Live(14999));
    EXPECT_EQ(t->ReadField(14999, 0), Value(int64_t{14999}));
  }
  // The second round cuts 100 blocks that the chain needs; Load reads the whole chain on its first
  // call, so even row 0 fails.
  WriteBytes(P("cut.db"), b);
  auto t = OpenParadoxTable(P("cut.db"), OpenMode::Read, 1s);
  ASSERT_EQ(::truncate(P("cut.db").c_str(), static_cast<off_t>(size - 100 * bs)), 0);
  std::string what;
  EXPECT_EQ(ErrorCodeOf([&] { t->Live(0); }, &what), kErrBadFile);
  EXPECT_NE(what.find("cannot read data block"), std::string::npos) << what;
}

TEST_F(ParadoxTableTest, HeaderAndBlocksAtTheByteLevel) {
  MakeAllTypes(P("all.db"));
  std::string b = ReadBytes(P("all.db"));
  const int record = 12 + 8 + 8 + 2 + 4 + 4 + 4 + 4 + 8 + 1 + 17 + 15 + 10;
  EXPECT_EQ(Le16(b, 0x00), record);
  uint16_t header = Le16(b, 0x02);
  // The header is a whole number of 2 KiB units.
  EXPECT_EQ(header % 0x800, 0);
  EXPECT_EQ(b[0x04], 2) << "unkeyed table";
  int block = static_cast<uint8_t>(b[0x05]) * 1024;
  EXPECT_EQ(Le32(b, 0x06), 3u) << "records";
  EXPECT_EQ(Le16(b, 0x0C), 1) << "blocks";
  EXPECT_EQ(Le16(b, 0x0E), 1) << "first block";
  EXPECT_EQ(Le16(b, 0x21), 13) << "fields";
  EXPECT_EQ(Le16(b, 0x23), 0) << "key fields";
  EXPECT_EQ(static_cast<uint8_t>(b[0x39]), 12) << "version 7 file";
  EXPECT_EQ(Le32(b, 0x49), 42u) << "autoincrement counter";
  EXPECT_EQ(static_cast<uint8_t>(b[0x6A]), 0xE3);
  EXPECT_EQ(static_cast<uint8_t>(b[0x6B]), 0x04) << "code page 1251";
  // Pairs of type code and width, one for each of the 13 fields in order, starting at 0x78.
  const char kTypes[] = {1, 12, 6, 8, 5, 8, 3, 2, 4, 4, 0x16, 4, 2, 4, 0x14, 4, 0x15, 8, 9, 1, 0x17, 2, 0x0C, 15, 0x0D, 10};
  EXPECT_EQ(b.substr(0x78, sizeof kTypes), std::string(kTypes, sizeof kTypes)) << "(type, width) pairs";
  EXPECT_NE(b.find(std::string("Name\0Num\0Money\0", 15)), std::string::npos);
  // Header plus exactly one block: three 97-byte records fit the first block, and no spare block
  // is written.
  EXPECT_EQ(b.size(), static_cast<size_t>(header + block));
  // The one data block: no neighbours, last record at 2 * record size.
  EXPECT_EQ(Le16(b, header), 0);
  EXPECT_EQ(Le16(b, header + 2), 0);
  // The block's third word holds the offset of its last record, (3 - 1) * 97 = 194.
  EXPECT_EQ(Le16(b, header + 4), 2 * record);
  size_t r0 = header + 6;
  EXPECT_EQ(b.substr(r0, 12), std::string("\xCF\xF0\xE8\xE2\xE5\xF2\0\0\0\0\0\0", 12));
  EXPECT_EQ(b.substr(r0 + 28, 2), "\x7F\xFB") << "-5";
  EXPECT_EQ(static_cast<uint8_t>(b[r0 + 54]), 0x81) << "true";
  size_t r1 = r0 + record;
  EXPECT_EQ(static_cast<uint8_t>(b[r1 + 54]), 0x80) << "false";
  EXPECT_EQ(b.substr(r1 + 12, 8), std::string("\x40\x07\xFF\xFF\xFF\xFF\xFF\xFF", 8)) << "-1.5";
  // Memo of row 1: leader holds the start, reference into the .mb.
  EXPECT_EQ(b.substr(r1 + 72, 5), "nnnnn");
  EXPECT_EQ(Le32(b, r1 + 77 + 4), 3005u) << "memo length in 1251 bytes";
  EXPECT_EQ(Le32(b, r1 + 77) & 0xFF, 0xFFu) << "a block of its own";
  std::string third = b.substr(r1 + record, record);
  EXPECT_EQ(third.substr(0, 30), std::string(30, '\0')) << "blank fields are zero";
  std::string mb = ReadBytes(P("all.mb"));
  ASSERT_GE(mb.size(), 4096u);
  EXPECT_EQ(mb.size() % 4096, 0u);
  EXPECT_EQ(mb[0], 0);
  // Masking the reference's low byte gives the offset of the note's .mb block, whose type byte,
  // length at +3 and text from +9 are checked.
  uint32_t note_at = Le32(b, r1 + 77) & ~0xFFu;
  EXPECT_EQ(mb[note_at], 2);
  EXPECT_EQ(Le32(mb, note_at + 3), 3005u);
  EXPECT_EQ(mb.substr(note_at + 9 + 3000, 5), "\xEA\xEE\xED\xE5\xF6") << "конец in 1251";
}

// New tables get the block size that pxlib chooses by the record's width,
// as docs/paradox.md says; a rewrite chooses again.
TEST_F(ParadoxTableTest, NewTablesGetABlockSizeByTheirRecordWidth) {
  struct Case {
    uint16_t width;
    int kib;
  } cases[] = {{28, 2}, {79, 2}, {80, 3}, {139, 3}, {140, 16}};
  for (const Case& c : cases) {
    unlink(P("w.db").c_str());
    CreateParadoxTable(P("w.db"), {F("Name", 'A', c.width)});
    EXPECT_EQ(static_cast<uint8_t>(ReadBytes(P("w.db"))[px::kHdrMaxTableSize]), c.kib) << c.width;
    {
      auto t = OpenParadoxTable(P("w.db"), OpenMode::Write, 1s);
      t->StageInsert({Value("x")});
      t->Commit();
      t.reset();
      t = OpenParadoxTable(P("w.db"), OpenMode::Write, 1s);
      t->StageDelete(0);  // written anew
      t->Commit();
    }
    EXPECT_EQ(static_cast<uint8_t>(ReadBytes(P("w.db"))[px::kHdrMaxTableSize]), c.kib) << c.width << " rewritten";
  }
}

// Our block writer must lay out the data exactly as pxlib's record writer
// does, for narrow records (3 KiB blocks) and wide ones (16 KiB blocks).
TEST_F(ParadoxTableTest, BlocksAreLaidOutAsPxlibLaysThem) {
  struct Case {
    std::vector<Field> fields;
    int rows;
  } cases[] = {{{F("Id", 'I'), F("Name", 'A', 100)}, 301}, {WideFields(12), 7}, {{F("Id", 'I')}, 0}};
  for (const Case& c : cases) {
    unlink(P("ours.db").c_str());
    CreateParadoxTable(P("ours.db"), c.fields);
    {
      auto t = OpenParadoxTable(P("ours.db"), OpenMode::Write, 1s);
      for (int r = 0; r < c.rows; ++r) {
        Row row;
        for (const Field& f : c.fields) {
          row.push_back(f.native == 'I' ? Value(int64_t{r}) : Value("row " + std::to_string(r)));
        }
        t->StageInsert(row);
      }
      t->Commit();
    }
    const std::string ours = ReadBytes(P("ours.db"));
    const int record = Le16(ours, 0), header = Le16(ours, 2);
    // pxlib leaves a header byte unset: its memory starts zeroed here as in
    // the engine, so that the byte is 0 in both files.
    pxdoc_t* doc = PX_new3(
        [](pxdoc_t*, int, const char*, void*) {}, [](pxdoc_t*, size_t size, const char*) { return std::calloc(1, size); },
        [](pxdoc_t*, void* mem, size_t size, const char*) { return std::realloc(mem, size); },
        [](pxdoc_t*, void* mem) { std::free(mem); }, nullptr);
    auto* fields = static_cast<pxfield_t*>(doc->malloc(doc, sizeof(pxfield_t) * c.fields.size(), "f"));
    for (size_t i = 0; i < c.fields.size(); ++i) {
      fields[i].px_fname = PX_strdup(doc, c.fields[i].name.c_str());
      fields[i].px_ftype = c.fields[i].native == 'I' ? pxfLong : pxfAlpha;
      fields[i].px_flen = c.fields[i].native == 'I' ? 4 : c.fields[i].length;
      fields[i].px_fdc = 0;
    }
    ASSERT_EQ(PX_create_file(doc, fields, static_cast<int>(c.fields.size()), P("theirs.db").c_str(),
                             pxfFileTypNonIndexDB), 0);
    // pxlib writes the table name into the header, so it is given the engine's file name to make
    // those bytes equal.
    PX_set_parameter(doc, "tablename", "ours.db");
    int block = static_cast<uint8_t>(ours[5]) * 1024;
    // Each of our records is found by block and slot: with 29 to a block, row 30 sits in the
    // second block at slot 1, at header + 3072 + 6 + 104.
    int per_block = (block - 6) / record;
    for (int r = 0; r < c.rows; ++r) {
      size_t at = header + (r / per_block) * block + 6 + (r % per_block) * record;
      std::string rec = ours.substr(at, record);
      ASSERT_GE(PX_put_recordn(doc, rec.data(), r), 0);
    }
    PX_close(doc);
    PX_delete(doc);
    const std::string theirs = ReadBytes(P("theirs.db"));
    ASSERT_EQ(ours.size(), theirs.size()) << c.rows;
    // Equal but for run-time pointers, the update time, and the two fields
    // that we set and pxlib does not.
    auto skip = [&](size_t i) {
      // The last skipped range starts after the (type, width) pairs, 2 bytes a field from 0x78,
      // and spans 4 bytes plus 4 a field.
      size_t names = 0x78 + 2 * c.fields.size();
      return (i >= 0x30 && i < 0x38) || (i >= 0x49 && i < 0x4D) || (i >= 0x60 && i < 0x64) ||
             (i >= 0x6A && i < 0x6C) || (i >= names && i < names + 4 + 4 * c.fields.size());
    };
    for (size_t i = 0; i < ours.size(); ++i) {
      if (!skip(i) && ours[i] != theirs[i]) {
        ADD_FAILURE() << "first difference at byte " << i << " with " << c.rows << " rows";
        break;
      }
    }
  }
}

// A table written anew goes out many blocks at a time: rows over several
// such writes come back in their order, and the file holds exactly the
// blocks they need.
TEST_F(ParadoxTableTest, ManyRowsWrittenAnewReadBackInOrder) {
  CreateParadoxTable(P("many.db"), {F("Id", 'I'), F("Name", 'A', 100)});
  constexpr int kRows = 25000;  // 29 records of 104 bytes a block: 863 blocks
  {
    auto t = OpenParadoxTable(P("many.db"), OpenMode::Write, 1s);
    for (int r = 0; r < kRows; ++r) t->StageInsert({int64_t{r}, "row " + std::to_string(r)});
    t->Commit();
  }
  const std::string bytes = ReadBytes(P("many.db"));
  const int header = Le16(bytes, 2), block = static_cast<uint8_t>(bytes[5]) * 1024;
  // (kRows + 28) / 29 rounds up: 25028 / 29 = 863 blocks after the header and no spare one.
  EXPECT_EQ(bytes.size(), static_cast<size_t>(header) + size_t{(kRows + 28) / 29} * static_cast<size_t>(block));
  auto t = OpenParadoxTable(P("many.db"), OpenMode::Read, 1s);
  ASSERT_EQ(t->RowCount(), static_cast<uint64_t>(kRows));
  Row row;
  for (int r = 0; r < kRows; ++r) {
    ASSERT_TRUE(t->Read(static_cast<uint64_t>(r), row));
    ASSERT_EQ(row[0], Value(int64_t{r}));
    ASSERT_EQ(row[1], Value("row " + std::to_string(r)));
  }
}

TEST_F(ParadoxTableTest, TimesGivenAsTextKeepTheirFraction) {
  CreateParadoxTable(P("t.db"), {F("Clock", 'T'), F("Stamp", '@')});
  auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
  // Up to three fraction digits are taken as milliseconds, so 10:20:30.5 is 37230 s and 500 ms;
  // four digits, a bare dot, missing seconds, hour 24 and trailing letters are refused.
  struct Case {
    const char* text;
    int32_t ms;  // -1: refused
  } cases[] = {{"10:20:30", 37230000}, {"10:20:30.5", 37230500},  {"10:20:30.25", 37230250},
               {"00:00:00.007", 7},    {"23:59:59.999", 86399999}, {"10:20:30.1234", -1},
               {"10:20:30.", -1},      {"10:20", -1},              {"24:00:00", -1},
               {"10:20:30x", -1}};
  std::vector<int32_t> kept;
  for (const Case& c : cases) {
    // The same text goes into the time field and, after a date, into the timestamp field, so both
    // types must parse it alike.
    Row row{std::string(c.text), std::string("2020-02-29 ") + c.text};
    std::string what;
    uint16_t code = ErrorCodeOf([&] { t->StageInsert(row); }, &what);
    if (c.ms < 0) {
      EXPECT_EQ(code, kErrValueDoesNotFit) << c.text;
      EXPECT_NE(what.find("Clock"), std::string::npos) << what;
    } else {
      EXPECT_EQ(code, 0) << c.text << ": " << what;
      kept.push_back(c.ms);
    }
  }
  t->Commit();
  // Refused rows left nothing staged, so the table holds exactly the five accepted ones, in their
  // order.
  ASSERT_EQ(t->RowCount(), kept.size());
  Row row;
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(t->Read(i, row));
    EXPECT_EQ(row[0], Value(TimeOfDay{kept[i]}));
    EXPECT_EQ(row[1], Value(Timestamp{{2020, 2, 29}, kept[i]}));
  }
}

TEST_F(ParadoxTableTest, ValuesThatDoNotFitAreErrorsNamingTheField) {
  CreateParadoxTable(P("t.db"), {F("Name", 'A', 5), F("Small", 'S'), F("Big", 'I'), F("Day", 'D'),
                                 F("Clock", 'T'), F("Amount", '#', 17, 2), F("Flag", 'L')});
  auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
  auto row = [](Value name, Value small, Value big, Value day, Value clock, Value amount, Value flag) {
    return Row{name, small, big, day, clock, amount, flag};
  };
  // Blank in every other field, so each case tests a single value.
  Value n = std::monostate{};
  EXPECT_EQ(ErrorCodeOf([&] { t->StageInsert(row(std::string("Ёлки"), n, n, n, n, n, n)); }), 0)
      << "4 Cyrillic letters fit 5 bytes";
  // One case per rule: text too long for the width or outside the code page, both ends of S
  // (-32768 is refused too), a fraction into S, 2^31 into I, a day that does not exist, year
  // 10000, a number as a date, 24:00 as a time, a BCD too large or not a number, and 2 as a
  // logical.
  struct Case {
    Row values;
    const char* field;
  } cases[] = {
      {row(std::string("toolong"), n, n, n, n, n, n), "Name"},
      {row(std::string("日本"), n, n, n, n, n, n), "Name"},
      {row(n, int64_t{32768}, n, n, n, n, n), "Small"},
      {row(n, int64_t{-32768}, n, n, n, n, n), "Small"},
      {row(n, 1.5, n, n, n, n, n), "Small"},
      {row(n, n, int64_t{2147483648}, n, n, n, n), "Big"},
      {row(n, n, n, Date{2023, 2, 29}, n, n, n), "Day"},
      {row(n, n, n, Date{10000, 1, 1}, n, n, n), "Day"},
      {row(n, n, n, int64_t{5}, n, n, n), "Day"},
      {row(n, n, n, n, TimeOfDay{86400000}, n, n), "Clock"},
      {row(n, n, n, n, n, 1e40, n), "Amount"},
      {row(n, n, n, n, n, std::string("12x"), n), "Amount"},
      {row(n, n, n, n, n, n, int64_t{2}), "Flag"},
  };
  for (const Case& c : cases) {
    std::string what;
    EXPECT_EQ(ErrorCodeOf([&] { t->StageInsert(c.values); }, &what), kErrValueDoesNotFit) << c.field;
    EXPECT_NE(what.find(std::string("field ") + c.field), std::string::npos) << what;
    // Messages stay within 127 bytes whatever the field.
    EXPECT_LE(what.size(), 127u) << what;
  }
  // Two values for seven fields is a field-definition error, not a value error.
  EXPECT_EQ(ErrorCodeOf([&] { t->StageInsert(Row{n, n}); }), kErrBadFieldDef) << "wrong value count";
  t->Commit();
  t.reset();
  auto r = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
  EXPECT_EQ(r->RowCount(), 1u) << "nothing of the refused rows was staged";

  // Doubles: integers beyond 2^53 would come back with other last digits.
  CreateParadoxTable(P("d.db"), {F("Num", 'N'), F("Cash", '$')});
  auto d = OpenParadoxTable(P("d.db"), OpenMode::Write, 1s);
  // 2^53 is the largest double up to which every integer is exact; 2^53 + 1 would be stored as
  // 2^53 and is refused, as are the same values negated.
  const int64_t exact = int64_t{1} << 53;
  EXPECT_EQ(ErrorCodeOf([&] { d->StageInsert(Row{exact, -exact}); }), 0);
  for (Row bad : {Row{exact + 1, n}, Row{n, -exact - 1}, Row{INT64_MAX, n}}) {
    std::string what;
    EXPECT_EQ(ErrorCodeOf([&] { d->StageInsert(bad); }, &what), kErrValueDoesNotFit);
    EXPECT_TRUE(what.find("field Num") != std::string::npos || what.find("field Cash") != std::string::npos)
        << what;
  }
}

TEST_F(ParadoxTableTest, DeletesUpdatesAndInsertsKeepOriginalRowNumbersUntilCommit) {
  CreateParadoxTable(P("t.db"), {F("Id", 'I'), F("Text", 'M', 11)});
  {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    // 600 rows of 4 + 11 bytes; every third row gets a note as long as its number (row 0 an empty
    // one), the others a blank.
    for (int i = 0; i < 600; ++i) {
      t->StageInsert({int64_t{i}, i % 3 == 0 ? Value(std::string(static_cast<size_t>(i), 'a' + i % 26))
                                             : Value(std::monostate{})});
    }
    t->Commit();
  }
  std::string b = ReadBytes(P("t.db"));
  EXPECT_GT(Le16(b, 0x0C), 1) << "600 rows span several blocks";
  {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    ASSERT_EQ(t->RowCount(), 600u);
    // Numbers refer to the file as opened, whatever is staged before.
    for (uint64_t r : {0u, 10u, 11u, 599u}) t->StageDelete(r);
    t->StageUpdate(12, {int64_t{1012}, std::string("updated")});
    t->StageUpdate(300, {int64_t{1300}, std::string(5000, 'u')});
    t->StageInsert({int64_t{2000}, std::string("new")});
    EXPECT_EQ(ErrorCodeOf([&] { t->StageUpdate(10, {int64_t{1}, std::monostate{}}); }), kErrIo)
        << "a deleted row cannot be updated";
    EXPECT_EQ(ErrorCodeOf([&] { t->StageDelete(600); }), kErrIo) << "no such row";
    Row before;
    t->Read(12, before);
    EXPECT_EQ(before[0], Value(int64_t{12})) << "reads see the file, not the staged rows";
    t->Commit();
    EXPECT_EQ(t->RowCount(), 597u) << "after commit the new file counts";
  }
  auto t = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
  ASSERT_EQ(t->RowCount(), 597u);
  std::vector<int64_t> ids;
  Row row;
  for (uint64_t r = 0; r < t->RowCount(); ++r) {
    ASSERT_TRUE(t->Read(r, row));
    ids.push_back(std::get<int64_t>(row[0]));
    int64_t id = ids.back();
    if (id == 1012) {
      EXPECT_EQ(row[1], Value(std::string("updated")));
    } else if (id == 1300) {
      EXPECT_EQ(row[1], Value(std::string(5000, 'u')));
    } else if (id == 2000) {
      EXPECT_EQ(row[1], Value(std::string("new")));
    } else if (id % 3 == 0 && id > 0) {
      EXPECT_EQ(row[1], Value(std::string(static_cast<size_t>(id), 'a' + id % 26))) << id;
    } else {
      EXPECT_EQ(row[1], Value(std::monostate{})) << id;
    }
  }
  // 600 - 4 deleted + 1 inserted = 597. Rows 1 to 9 come first; rows 10 and 11 are gone, so
  // updated row 12 is at index 9; row 300 is at 297, three deletes before it; row 598 closes the
  // kept rows at 595, and the insert follows.
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[8], 9);
  EXPECT_EQ(ids[9], 1012) << "rows 10 and 11 are gone";
  EXPECT_EQ(ids[297], 1300);
  EXPECT_EQ(ids[595], 598);
  EXPECT_EQ(ids.back(), 2000);
}

// A commit that fails before it replaces anything (its check of the new
// files, or any call of the road that puts them in place failing alone)
// leaves the files as they were, or says that the next open finishes the
// replacement; the rows are then the old ones or the new ones, never a mix.
TEST_F(ParadoxTableTest, AFailingCommitLeavesTheOldRowsOrSaysItIsFinishedLater) {
  MakeAllTypes(P("all.db"));
  const std::string db = ReadBytes(P("all.db")), mb = ReadBytes(P("all.mb"));
  const auto entries = DirEntries();
  auto rows = [&] { return LiveRows(P("all.db")); };
  // Each commit deletes row 0 and inserts a copy of row 1; the delete makes it write the table
  // anew.
  auto commit = [&](std::string* what) {
    auto t = OpenParadoxTable(P("all.db"), OpenMode::Write, 1s);
    t->StageDelete(0);
    t->StageInsert(AllTypeRows()[1]);
    return ErrorCodeOf([&] { t->Commit(); }, what);
  };
  const std::vector<Row> before = rows();
  // Fails the commit at "written", the first step, before the journal of table_replace.h.
  px::SetCommitHookForTesting([](const std::string& s) {
    if (s == "written") throw TableError(kErrIo, "injected at written");
  });
  std::string what;
  EXPECT_EQ(commit(&what), kErrIo);
  EXPECT_NE(what.find("injected"), std::string::npos);
  px::SetCommitHookForTesting(nullptr);
  EXPECT_EQ(ReadBytes(P("all.db")), db);
  EXPECT_EQ(ReadBytes(P("all.mb")), mb);
  EXPECT_EQ(DirEntries(), entries) << "no temporary file is left";
  ASSERT_EQ(commit(nullptr), 0);
  const std::vector<Row> after = rows();
  ASSERT_NE(after, before);
  // Fails the k-th write alone for k = 0, 1, 2, ... until a commit gets through; each failure must
  // leave the old rows or the new ones, with the message saying which when it says either.
  for (int k = 0;; ++k) {
    SCOPED_TRACE("change " + std::to_string(k) + " fails");
    ASSERT_LT(k, 60);
    WriteBytes(P("all.db"), db);
    WriteBytes(P("all.mb"), mb);
    FailWritesAfterForTesting(k, 1);
    const uint16_t code = commit(&what);
    FailWritesAfterForTesting(-1);
    if (code == 0) break;
    EXPECT_EQ(code, kErrIo);
    const std::vector<Row> now = rows();
    EXPECT_TRUE(now == before || now == after) << what;
    if (what.find("is as it was") != std::string::npos) {
      EXPECT_EQ(now, before) << what;
      EXPECT_EQ(ReadBytes(P("all.db")), db);
      EXPECT_EQ(ReadBytes(P("all.mb")), mb);
    }
    if (what.find("replacement is finished when") != std::string::npos) {
      EXPECT_EQ(now, after) << what;
    }
    // Opening for writing finishes or undoes the stopped replacement and removes its temporary
    // files.
    OpenParadoxTable(P("all.db"), OpenMode::Write, 1s).reset();
    EXPECT_EQ(DirEntries(), entries) << "nothing is left once the table is opened for writing";
  }
}

// A commit that writes the table anew, with the process ending at each of
// its steps: the next opener for writing finishes or undoes it under the
// table's lock, so the rows are the old ones or the new ones, memo values
// with them, and only the engine's own temporary files of that table go.
TEST_F(ParadoxTableTest, ACommitThatDiesAtAnyStepIsFinishedOrUndoneByTheNextWriter) {
  MakeAllTypes(P("all.db"));
  const std::string db = ReadBytes(P("all.db")), mb = ReadBytes(P("all.mb"));
  auto rows = [&] { return LiveRows(P("all.db")); };
  auto commit = [&] {
    auto t = OpenParadoxTable(P("all.db"), OpenMode::Write, 1s);
    t->StageDelete(0);
    t->StageInsert(AllTypeRows()[1]);
    t->Commit();
  };
  const std::vector<Row> before = rows();
  commit();
  const std::vector<Row> after = rows();
  ASSERT_EQ(after.size(), 3u);
  // Files that are not the engine's temporary files of this table stay.
  const std::vector<std::string> foreign{".all.db.0123456789AB", ".all.db.keep", ".other.db.0123456789ab",
                                         "all.db.0123456789ab"};
  for (const auto& f : foreign) WriteBytes(P(f), "not ours");
  // Stopped at "written", before the journal, the table keeps its old rows; stopped at the journal
  // or at either move, the next writer finishes the replacement.
  struct Case {
    std::string step;
    bool done;
  } cases[] = {{"written", false}, {"journal " + P("all.db"), true}, {"moved " + P("all.mb"), true},
               {"moved " + P("all.db"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    WriteBytes(P("all.db"), db);
    WriteBytes(P("all.mb"), mb);
    // A temporary file of this table from another commit; the next writer removes it, so it is not
    // in the expected list below.
    WriteBytes(P(".all.mb.00000000abcd"), "left by an earlier commit");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child stops itself with _exit(0) at the step, skipping destructors and the rest of the
    // commit as an ended process would; _exit(1) says that the step never came.
    if (pid == 0) {
      px::SetCommitHookForTesting([&](const std::string& s) {
        if (s == c.step) _exit(0);
      });
      commit();
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the commit did not stop at its step";
    // This open for writing is what finishes or undoes the stopped commit.
    OpenParadoxTable(P("all.db"), OpenMode::Write, 1s).reset();
    std::vector<std::string> expected{"all.db", "all.mb"};
    expected.insert(expected.end(), foreign.begin(), foreign.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(DirEntries(), expected);
    const std::vector<Row> now = rows();
    EXPECT_TRUE(now == (c.done ? after : before)) << now.size() << " rows";
  }
}

// A statement that stops at any of its writes (a crash, played by every
// write failing from the k-th on, its undo too) or whose failed write is
// undone leaves a table that opens, here and in pxlib, with the rows from
// before the statement; one that ends has them all. Appends write in place,
// updates and deletes write the table anew.
TEST_F(ParadoxTableTest, AStatementThatStopsAtAnyWriteLeavesTheRowsFromBeforeOrAfter) {
  const std::vector<Field> fields{F("Id", 'I'), F("Name", 'A', 100)};
  auto ids = [&] {
    std::vector<int64_t> out;
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
    Row row;
    for (uint64_t r = 0; r < t->RowCount(); ++r) {
      EXPECT_TRUE(t->Read(r, row));
      out.push_back(std::get<int64_t>(row[0]));
    }
    return out;
  };
  auto row = [](int64_t id) { return Row{id, std::string("row ") + std::to_string(id)}; };
  struct Case {
    const char* what;
    std::function<void(TableFile&)> stage;
    size_t rows_after;
  } cases[] = {
      // 25 rows of 104 bytes leave 4 free slots in the 3 KiB block: 4 go
      // there, 60 into two new blocks.
      {"append", [&](TableFile& t) { for (int i = 100; i < 164; ++i) t.StageInsert(row(i)); }, 89},
      {"append into the last block", [&](TableFile& t) { t.StageInsert(row(100)); }, 26},
      {"update and delete", [&](TableFile& t) { t.StageUpdate(0, row(-1)); t.StageDelete(1); }, 24},
  };
  CreateParadoxTable(P("t.db"), fields);
  {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    for (int i = 0; i < 25; ++i) t->StageInsert(row(i));
    t->Commit();
  }
  const std::string bytes = ReadBytes(P("t.db"));
  const std::vector<int64_t> before = ids();
  for (const Case& c : cases) {
    // With undone false every write from the k-th on fails, the undo too, like a process that
    // stops there; with true only the k-th fails, so the undo runs and must restore the file byte
    // for byte.
    for (bool undone : {false, true}) {
      for (int k = 0;; ++k) {
        SCOPED_TRACE(std::string(c.what) + (undone ? ", undone" : ", stopped") + " at write " + std::to_string(k));
        ASSERT_LT(k, 50);
        WriteBytes(P("t.db"), bytes);
        uint16_t code;
        std::string what;
        {
          auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
          c.stage(*t);
          FailWritesAfterForTesting(k, undone ? 1 : 1000);
          code = ErrorCodeOf([&] { t->Commit(); }, &what);
          FailWritesAfterForTesting(-1);
        }
        const std::vector<int64_t> now = ids();
        if (code == 0) {
          // 25 + 64 = 89, 25 + 1 = 26, 25 - 1 = 24, and pxlib must count the same.
          EXPECT_EQ(now.size(), c.rows_after);
          EXPECT_EQ(PxlibRecordCount(P("t.db")), static_cast<int>(c.rows_after));
          break;
        }
        EXPECT_EQ(code, kErrIo);
        // A rewrite that failed after its journal is finished by the reader.
        if (now.size() == c.rows_after && what.find("is as it was") == std::string::npos) continue;
        EXPECT_EQ(now, before) << what;
        EXPECT_EQ(PxlibRecordCount(P("t.db")), static_cast<int>(before.size()));
        if (undone) {
          EXPECT_EQ(ReadBytes(P("t.db")), bytes);
        }
      }
    }
  }
  // In place: the file stays the one it was.
  std::vector<int64_t> expected = before;
  // The 64 rows of the first case follow the 25 from before.
  for (int i = 100; i < 164; ++i) expected.push_back(i);
  WriteBytes(P("t.db"), bytes);
  struct stat was, is;
  ASSERT_EQ(stat(P("t.db").c_str(), &was), 0);
  {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    cases[0].stage(*t);
    t->Commit();
  }
  ASSERT_EQ(stat(P("t.db").c_str(), &is), 0);
  EXPECT_EQ(is.st_ino, was.st_ino) << "the append went into the file itself";
  EXPECT_EQ(ids(), expected);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"t.db"});
}

// Inserts whose memo values are longer than their leader, into a table with
// an autoincrement field, go into the files themselves: the values into new
// blocks after the end of the .mb, then the rows, then the header's counts
// and counter in one write. Stopped at any write (every write failing from
// the k-th on, the undo too) or undone, they leave the rows from before,
// here and in pxlib; finished, the rows after, numbered on from the counter.
TEST_F(ParadoxTableTest, InsertsWithLongMemosAndAutoIncrementsGoInPlace) {
  const std::vector<Field> fields{F("Id", '+'), F("Note", 'M', 20)};
  // Every third note is 3000 letters plus its number, the others 30 letters plus it, so the rows
  // mix long and short values.
  auto note = [](int64_t i) { return std::string(i % 3 ? 30 : 3000, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  auto rows = [&] {
    std::vector<std::pair<int64_t, std::string>> out;
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
    Row row;
    for (uint64_t r = 0; r < t->RowCount(); ++r) {
      EXPECT_TRUE(t->Read(r, row));
      out.emplace_back(std::get<int64_t>(row[0]), std::get<std::string>(row[1]));
    }
    return out;
  };
  CreateParadoxTable(P("t.db"), fields);
  {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    // Blank ids are numbered 1 to 25.
    for (int i = 1; i <= 25; ++i) t->StageInsert(Row{std::monostate{}, note(i)});
    t->Commit();
  }
  const std::string db = ReadBytes(P("t.db")), mb = ReadBytes(P("t.mb"));
  const auto before = rows();
  ASSERT_EQ(before.size(), 25u);
  struct Case {
    const char* what;
    int first, count;
  } cases[] = {{"one row", 26, 1}, {"rows into new blocks", 26, 64}};
  for (const Case& c : cases) {
    auto stage = [&](TableFile& t) {
      for (int i = c.first; i < c.first + c.count; ++i) t.StageInsert(Row{std::monostate{}, note(i)});
    };
    for (bool undone : {false, true}) {
      for (int k = 0;; ++k) {
        SCOPED_TRACE(std::string(c.what) + (undone ? ", undone" : ", stopped") + " at write " + std::to_string(k));
        ASSERT_LT(k, 200);
        WriteBytes(P("t.db"), db);
        WriteBytes(P("t.mb"), mb);
        struct stat db_was, mb_was, db_is, mb_is;
        ASSERT_EQ(stat(P("t.db").c_str(), &db_was), 0);
        ASSERT_EQ(stat(P("t.mb").c_str(), &mb_was), 0);
        uint16_t code;
        {
          auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
          stage(*t);
          FailWritesAfterForTesting(k, undone ? 1 : 1000);
          code = ErrorCodeOf([&] { t->Commit(); });
          FailWritesAfterForTesting(-1);
        }
        const auto now = rows();
        if (code == 0) {
          ASSERT_EQ(now.size(), before.size() + c.count);
          // Rows 1 up to first + count - 1 keep their order, each numbered by its position from
          // the counter.
          for (int i = 1; i < c.first + c.count; ++i)
            EXPECT_EQ(now[static_cast<size_t>(i - 1)], std::make_pair(int64_t{i}, note(i)));
          EXPECT_EQ(PxlibRecordCount(P("t.db")), static_cast<int>(now.size()));
          ASSERT_EQ(stat(P("t.db").c_str(), &db_is), 0);
          ASSERT_EQ(stat(P("t.mb").c_str(), &mb_is), 0);
          EXPECT_EQ(db_is.st_ino, db_was.st_ino) << "the rows went into the file itself";
          EXPECT_EQ(mb_is.st_ino, mb_was.st_ino) << "the values went into the blob file itself";
          EXPECT_EQ(DirEntries(), (std::vector<std::string>{"t.db", "t.mb"}));
          break;
        }
        EXPECT_EQ(code, kErrIo);
        EXPECT_EQ(now, before);
        EXPECT_EQ(PxlibRecordCount(P("t.db")), static_cast<int>(before.size()));
        if (undone) {
          EXPECT_EQ(ReadBytes(P("t.db")), db);
          EXPECT_EQ(ReadBytes(P("t.mb")), mb);
        }
      }
    }
  }
  // The next insert numbers on from the counter that the append wrote.
  WriteBytes(P("t.db"), db);
  WriteBytes(P("t.mb"), mb);
  for (int round = 0; round < 2; ++round) {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    t->StageInsert(Row{std::monostate{}, note(26 + round)});
    t->Commit();
  }
  EXPECT_EQ(rows().back(), std::make_pair(int64_t{27}, note(27)));
}

// A full disk, played by a file size limit: the write that hits it fails,
// in the .mb or in the .db, and the table stays as it was.
TEST_F(ParadoxTableTest, ACommitThatRunsOutOfSpaceLeavesTheFilesAsTheyWere) {
  MakeAllTypes(P("all.db"));
  const std::string db = ReadBytes(P("all.db")), mb = ReadBytes(P("all.mb"));
  const auto entries = DirEntries();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The limit and the signal are put back however the test ends.
  struct Restore {
    struct rlimit limit;
    void (*handler)(int);
    ~Restore() {
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, handler);
    }
  } restore{saved, signal(SIGXFSZ, SIG_IGN)};
  // 256 KiB holds the table as it is but not what either case adds.
  const rlim_t limit = 256 * 1024;
  ASSERT_LT(db.size() + mb.size(), limit);
  // A 300 KiB note can only go into the .mb, past the limit; 6000 blank rows of 97 bytes, about
  // 568 KiB, overrun it in the .db.
  struct Case {
    const char* what;
    Row row;
    int copies;
  } cases[] = {
      {"blob file", [] {
         Row r = AllTypeRows()[0];
         r[11] = std::string(300 * 1024, 'm');
         return r;
       }(), 1},
      {"table file", AllTypeRows()[2], 6000},
  };
  for (const Case& c : cases) {
    {
      auto t = OpenParadoxTable(P("all.db"), OpenMode::Write, 1s);
      for (int i = 0; i < c.copies; ++i) t->StageInsert(c.row);
      struct rlimit small = saved;
      small.rlim_cur = limit;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      std::string what;
      uint16_t code = ErrorCodeOf([&] { t->Commit(); }, &what);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
      EXPECT_EQ(code, kErrIo) << c.what;
      EXPECT_NE(what.find("all.db"), std::string::npos) << what;
      t->Rollback();
    }
    EXPECT_EQ(ReadBytes(P("all.db")), db) << c.what;
    EXPECT_EQ(ReadBytes(P("all.mb")), mb) << c.what;
    EXPECT_EQ(DirEntries(), entries) << "no temporary file is left: " << c.what;
  }
  // With the limit back, the same table takes a row: nothing of the failed commits stayed.
  auto t = OpenParadoxTable(P("all.db"), OpenMode::Write, 1s);
  t->StageInsert(AllTypeRows()[0]);
  t->Commit();
  EXPECT_EQ(t->RowCount(), 4u);
}

TEST_F(ParadoxTableTest, ACommitInAFolderWithoutWriteRightFailsCleanly) {
  // Root may write anywhere: the commit runs as a user without privileges,
  // who owns the table's files but may not write the folder.
  MakeAllTypes(P("all.db"));
  const std::string db = ReadBytes(P("all.db"));
  const auto user = kel::testing::UnprivilegedUser();
  for (const std::string& name : DirEntries()) ASSERT_EQ(chown(P(name).c_str(), user.uid, user.gid), 0) << name;
  ASSERT_EQ(chown(dir_.c_str(), user.uid, user.gid), 0);
  // The folder is read and search only, so no new file can be made beside the table, which a
  // rewrite needs; deleting row 0 forces one.
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  std::string why;
  // RunUnprivileged gives a negative result with its reason when it cannot run the function as the
  // user, and the test is then skipped; 1 and 2 tell which check failed.
  int first_failed = kel::testing::RunUnprivileged(
      [&] {
        try {
          auto t = OpenParadoxTable(P("all.db"), OpenMode::Write, 1s);
          t->StageDelete(0);
          return ErrorCodeOf([&] { t->Commit(); }) == kErrIo ? 0 : 2;
        } catch (...) {
          return 1;  // the table did not open
        }
      },
      &why);
  // Write right is given back before any assertion, so TearDown can remove the folder.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  if (first_failed < 0) GTEST_SKIP() << why;
  EXPECT_EQ(first_failed, 0) << "first failed check";
  EXPECT_EQ(ReadBytes(P("all.db")), db);
  EXPECT_EQ(OpenParadoxTable(P("all.db"), OpenMode::Read, 1s)->RowCount(), 3u);
}

TEST_F(ParadoxTableTest, TablesWithForeignIndexesAreReadOnly) {
  struct Case {
    const char* index;  // companion file to add, or null for a keyed header
  } cases[] = {{"T.PX"}, {"t.X02"}, {"t.y0a"}, {"T.XG0"}, {nullptr}};
  for (const Case& c : cases) {
    std::string name = c.index ? std::string(c.index) : "keyed";
    CreateParadoxTable(P("t.db"), {F("Id", 'I'), F("Text", 'A', 10)});
    {
      auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
      t->StageInsert({int64_t{1}, std::string("one")});
      t->Commit();
    }
    if (c.index) {
      WriteBytes(P(c.index), "index");
    } else {
      // Key field count 1 and file type 0: a keyed header with no index file.
      PatchBytes(P("t.db"), 0x23, std::string("\x01\x00", 2));
      PatchBytes(P("t.db"), 0x04, std::string("\x00", 1));
    }
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    EXPECT_TRUE(t->HasForeignIndex()) << name;
    Row row;
    // Reading still works on such a table; only staging is refused.
    ASSERT_TRUE(t->Read(0, row)) << name;
    EXPECT_EQ(row[1], Value(std::string("one")));
    std::string what;
    EXPECT_EQ(ErrorCodeOf([&] { t->StageInsert({int64_t{2}, std::string("two")}); }, &what), kErrForeignIndex)
        << name;
    EXPECT_NE(what.find("index"), std::string::npos) << what;
    EXPECT_EQ(ErrorCodeOf([&] { t->StageDelete(0); }), kErrForeignIndex) << name;
    EXPECT_EQ(ErrorCodeOf([&] { t->StageUpdate(0, row); }), kErrForeignIndex) << name;
    t.reset();
    // Create refuses a table that exists, so each case removes the table and all its companions.
    for (const std::string& f : ParadoxCompanionFiles(P("t.db"))) unlink(f.c_str());
    unlink(P("t.db").c_str());
  }
}

// A password-protected table needs its password, which no caller can give:
// it is refused, although pxlib would decrypt it without one.
TEST_F(ParadoxTableTest, PasswordProtectedTablesAreRefused) {
  pxdoc_t* doc = PX_new();
  auto* fields = static_cast<pxfield_t*>(doc->malloc(doc, sizeof(pxfield_t) * 2, "f"));
  fields[0] = {PX_strdup(doc, "Id"), pxfLong, 4, 0};
  fields[1] = {PX_strdup(doc, "Name"), pxfAlpha, 10, 0};
  ASSERT_EQ(PX_create_file(doc, fields, 2, P("enc.db").c_str(), pxfFileTypNonIndexDB), 0);
  // pxlib writes the records encrypted once a password is set.
  ASSERT_EQ(PX_set_parameter(doc, "password", "secret"), 0);
  char rec[14];
  for (int r = 0; r < 3; ++r) {
    std::memset(rec, 0, sizeof rec);
    PX_put_data_long(doc, rec, 4, r + 1);
    PX_put_data_alpha(doc, rec + 4, 10, const_cast<char*>("abc"));
    ASSERT_GE(PX_put_recordn(doc, rec, r), 0);
  }
  PX_close(doc);
  PX_delete(doc);
  for (OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
    std::string what;
    EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("enc.db"), mode, 1s); }, &what), kErrBadFile);
    EXPECT_NE(what.find("password"), std::string::npos) << what;
  }
  EXPECT_FALSE(IsParadoxTableFile(P("enc.db")));
}

TEST_F(ParadoxTableTest, FilesOutsideTheFolderOrNotRegularAreRefused) {
  ASSERT_EQ(mkdir(P("elsewhere").c_str(), 0755), 0);
  CreateParadoxTable(P("elsewhere/t.db"), {F("Id", 'I')});
  ASSERT_EQ(symlink(P("elsewhere/t.db").c_str(), P("t.db").c_str()), 0);
  // The symlink's target is outside the folder, which the open refuses as such, not as a bad file.
  EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("t.db"), OpenMode::Read, 1s); }), engine::kErrOutsideFolder);
  ASSERT_EQ(mkfifo(P("pipe.db").c_str(), 0644), 0);  // must not block the open
  EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("pipe.db"), OpenMode::Read, 1s); }), kErrBadFile);
}

TEST_F(ParadoxTableTest, LockConflictsEndAfterTheWait) {
  CreateParadoxTable(P("t.db"), {F("Id", 'I')});
  {
    auto writer = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    // A held write lock refuses another writer and a reader once their waits end, well under 5 s
    // in all.
    auto start = std::chrono::steady_clock::now();
    std::string what;
    EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("t.db"), OpenMode::Write, 100ms); }, &what),
              kErrTableLocked);
    EXPECT_NE(what.find("table locked"), std::string::npos) << what;
    EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("t.db"), OpenMode::Read, 50ms); }), kErrTableLocked);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waits are bounded";
  }
  {
    // Two readers hold the shared lock at once, which still keeps a writer out.
    auto r1 = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
    auto r2 = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);  // readers share
    EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("t.db"), OpenMode::Write, 50ms); }), kErrTableLocked);
  }
  // A reader that lets go within the wait lets the writer in.
  auto reader = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
  // Lets the reader go only after the writer has queued for the lock, so the writer's open must
  // really wait and then get in.
  auto release = std::async(std::launch::async, [&] {
    const bool waits = WriterWaitsFor(P("t.db"));
    reader.reset();
    return waits;
  });
  EXPECT_NO_THROW(OpenParadoxTable(P("t.db"), OpenMode::Write, 10s));
  EXPECT_TRUE(release.get()) << "the writer waited for the reader";
}

TEST_F(ParadoxTableTest, WriterWaitingOnAReplacedFileSeesTheNewOne) {
  CreateParadoxTable(P("t.db"), {F("Id", 'I')});
  // The first writer holds the exclusive lock until it is reset.
  auto first = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
  std::atomic<bool> opened{false};
  auto second = std::async(std::launch::async, [&] {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 10s);
    opened = true;
    t->StageInsert({int64_t{2}});
    t->Commit();
    return t->RowCount();
  });
  // The second writer queues on the file that the first one holds.
  ASSERT_TRUE(WriterWaitsFor(P("t.db")));
  EXPECT_FALSE(opened) << "the second writer waits";
  first->StageInsert({int64_t{1}});
  first->Commit();  // renames a new file into place; the lock moves with it
  // After the commit renames a new file into place, the queued writer waits on that file, not on
  // the one it first met.
  ASSERT_TRUE(WriterWaitsFor(P("t.db"))) << "the second writer waits for the new file";
  EXPECT_FALSE(opened) << "still held on the new file";
  first.reset();
  // The second writer opened after the first let go, saw its row and appended its own: two rows.
  EXPECT_EQ(second.get(), 2u) << "the second writer saw the first one's row";
  auto t = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
  Row row;
  t->Read(0, row);
  EXPECT_EQ(row[0], Value(int64_t{1}));
  t->Read(1, row);
  EXPECT_EQ(row[0], Value(int64_t{2}));
}

// Writers in several threads, each with its own open, commit one after the
// other: no row is lost and the file stays valid.
TEST_F(ParadoxTableTest, ConcurrentWritersLoseNoRow) {
  CreateParadoxTable(P("t.db"), {F("Id", 'I'), F("Note", 'M', 11)});
  // 4 threads of 8 commits give 32 rows, each id w * 100 + c with a note of 20 + c copies of
  // letter 'a' + w, which the check rebuilds from the id.
  const int threads = 4, commits = 8;
  std::vector<std::future<void>> done;
  for (int w = 0; w < threads; ++w) {
    done.push_back(std::async(std::launch::async, [&, w] {
      for (int c = 0; c < commits; ++c) {
        auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 30s);
        t->StageInsert({int64_t{w * 100 + c}, std::string(static_cast<size_t>(20 + c), 'a' + w)});
        t->Commit();
      }
    }));
  }
  for (auto& f : done) f.get();
  auto t = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
  ASSERT_EQ(t->RowCount(), static_cast<uint64_t>(threads * commits));
  std::set<int64_t> ids;
  Row row;
  for (uint64_t r = 0; r < t->RowCount(); ++r) {
    ASSERT_TRUE(t->Read(r, row));
    int64_t id = std::get<int64_t>(row[0]);
    ids.insert(id);
    EXPECT_EQ(row[1], Value(std::string(static_cast<size_t>(20 + id % 100), static_cast<char>('a' + id / 100))));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(threads * commits));
}

TEST_F(ParadoxTableTest, FilesThatAreNotParadoxTablesAreBadFiles) {
  MakeAllTypes(P("good.db"));
  const std::string good = ReadBytes(P("good.db"));
  const uint16_t header = Le16(good, 2);
  std::string loop = good;
  loop[header] = 1;  // the only block names itself as the next one
  std::string short_records = good;
  short_records[0x06] = 9;  // nine records claimed, three stored
  std::string bad_width = good;
  bad_width[0x79] = 0;  // a text field of width 0
  std::string dbase("\x03\x7C\x01\x01\x00\x00\x00\x00\x41\x00\x0B\x00", 12);
  dbase.resize(200, ' ');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", std::string(5000, 'x')},
      {"dbase", dbase},
      {"truncated", good.substr(0, good.size() - 100)},
      {"header only", good.substr(0, 0x60)},
      {"block loop", loop},
      {"record count", short_records},
      {"field width", bad_width},
      {"index", [&] { std::string s = good; s[4] = 1; return s; }()},
  };
  // Every case must fail both the quick check and the open with kErrBadFile, naming the file; the
  // index case sets file type 1 where the engine writes 2.
  for (const Case& c : cases) {
    WriteBytes(P("bad.db"), c.bytes);
    EXPECT_FALSE(IsParadoxTableFile(P("bad.db"))) << c.name;
    std::string what;
    EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("bad.db"), OpenMode::Read, 1s); }, &what), kErrBadFile)
        << c.name;
    EXPECT_NE(what.find("bad.db"), std::string::npos) << what;
  }
  EXPECT_TRUE(IsParadoxTableFile(P("good.db")));
  EXPECT_FALSE(IsParadoxTableFile(P("missing.db")));
  // A file that does not exist is kErrNoSuchTable; a directory is kErrBadFile.
  EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("missing.db"), OpenMode::Read, 1s); }), kErrNoSuchTable);
  mkdir(P("dir.db").c_str(), 0700);
  EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("dir.db"), OpenMode::Read, 1s); }), kErrBadFile);
  // A blob reference into nowhere fails the read of that row, not the process.
  std::string lost = good;
  // Row 1 starts one record after row 0; at +77 lies its note's reference, whose byte at +2 is set
  // high so the offset points far past the .mb; row 0's reference is left as it was.
  size_t r1 = header + 6 + Le16(good, 0);
  lost[r1 + 77 + 2] = 0x7F;  // memo offset far beyond the .mb
  WriteBytes(P("lost.db"), lost);
  WriteBytes(P("lost.mb"), ReadBytes(P("good.mb")));
  auto t = OpenParadoxTable(P("lost.db"), OpenMode::Read, 1s);
  Row row;
  EXPECT_TRUE(t->Read(0, row));
  EXPECT_EQ(ErrorCodeOf([&] { t->Read(1, row); }), kErrBadFile);
}

// Damaged copies of a good table (bytes changed in the header, the field
// list, the blocks and the .mb) open and read or fail with an error; none
// crashes or hangs. PX_DAMAGE_ROUNDS sets the number of damaged copies.
// A header that counts fewer records than its chain holds is refused as a
// count of -1 or too many is, so that no INSERT writes the table anew
// without them; only what an append stopped between its writes leaves
// (records past the count in the block that holds the last counted one,
// which ends the chain) is read as the counted rows.
TEST_F(ParadoxTableTest, AHeaderCountingTooFewRecordsIsRefused) {
  const std::vector<Field> fields{F("Id", 'I'), F("Name", 'A', 100)};
  CreateParadoxTable(P("t.db"), fields);
  {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    for (int i = 0; i < 300; ++i) t->StageInsert(Row{int64_t{i}, std::string("row")});
    t->Commit();
  }
  const std::string bytes = ReadBytes(P("t.db"));
  auto count_bytes = [](uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
  };
  // 29 records of 104 bytes to a block: 10 full blocks and one of 10.
  for (uint32_t count : {0u, 1u, 100u, 290u}) {
    SCOPED_TRACE(count);
    WriteBytes(P("t.db"), bytes);
    PatchBytes(P("t.db"), px::kHdrNumRecords, count_bytes(count));
    const std::string damaged = ReadBytes(P("t.db"));
    for (OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
      std::string what;
      EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("t.db"), mode, 1s); }, &what), kErrBadFile) << what;
    }
    EXPECT_EQ(ReadBytes(P("t.db")), damaged);
  }
  WriteBytes(P("t.db"), bytes);
  // 295 stops inside block 11, which holds rows 290 to 299 and ends the chain: accepted, its last
  // five records ignored.
  PatchBytes(P("t.db"), px::kHdrNumRecords, count_bytes(295));
  {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    EXPECT_EQ(t->RowCount(), 295u);
    t->StageInsert(Row{int64_t{1000}, std::string("new")});
    t->Commit();
  }
  auto t = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
  ASSERT_EQ(t->RowCount(), 296u);
  EXPECT_EQ(t->ReadField(294, 0), Value(int64_t{294}));
  // The insert goes after the counted rows, where record 295 was: id 1000 at row 295.
  EXPECT_EQ(t->ReadField(295, 0), Value(int64_t{1000}));
}

TEST_F(ParadoxTableTest, DamagedTablesFailCleanly) {
  MakeAllTypes(P("good.db"));
  const std::string db = ReadBytes(P("good.db")), mb = ReadBytes(P("good.mb"));
  // A fixed seed makes the damage the same on every run.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int opened = 0;
  const int rounds = getenv("PX_DAMAGE_ROUNDS") ? atoi(getenv("PX_DAMAGE_ROUNDS")) : 200;
  for (int round = 0; round < rounds; ++round) {
    std::string d = db, m = mb;
    // One to four bytes per round, about a quarter of them in the .mb; in the .db mostly the first
    // 0x100 or 0x900 bytes.
    for (int k = 0; k < 1 + round % 4; ++k) {
      bool in_mb = next() % 4 == 0;
      std::string& target = in_mb ? m : d;
      // Mostly the header and the first block, where the structure is.
      size_t span = in_mb ? target.size() : std::min<size_t>(target.size(), next() % 2 ? 0x100 : 0x900);
      target[next() % span] = static_cast<char>(next());
    }
    WriteBytes(P("bad.db"), d);
    WriteBytes(P("bad.mb"), m);
    try {
      auto t = OpenParadoxTable(P("bad.db"), OpenMode::Read, 1s);
      ++opened;
      Row row;
      // Reads may fail row by row with a TableError; any other exception fails the test, and only
      // an open's error is checked to be kErrBadFile.
      for (uint64_t r = 0; r < t->RowCount(); ++r) {
        try {
          t->Read(r, row);
        } catch (const TableError&) {
        }
      }
    } catch (const TableError& e) {
      EXPECT_TRUE(e.code() == kErrBadFile) << e.what();
    }
  }
  EXPECT_GT(opened, 0);
}

TEST_F(ParadoxTableTest, TextIsInTheCodePageThatTheHeaderNames) {
  CreateParadoxTable(P("dos.db"), {F("Name", 'A', 10), F("Note", 'M', 11)});
  PatchBytes(P("dos.db"), 0x6A, std::string("\x62\x03", 2));  // 866
  {
    auto t = OpenParadoxTable(P("dos.db"), OpenMode::Write, 1s);
    EXPECT_EQ(t->CodePage(), 866u);
    t->StageInsert({std::string("Привет"), std::string("Длинная заметка")});
    t->Commit();
  }
  std::string b = ReadBytes(P("dos.db"));
  EXPECT_EQ(Le16(b, 0x6A), 866) << "a rewrite keeps the table's code page";
  EXPECT_NE(b.find("\x8F\xE0\xA8\xA2\xA5\xE2"), std::string::npos) << "Привет in 866";
  auto t = OpenParadoxTable(P("dos.db"), OpenMode::Read, 1s);
  Row row;
  t->Read(0, row);
  EXPECT_EQ(row[0], Value(std::string("Привет")));
  EXPECT_EQ(row[1], Value(std::string("Длинная заметка")));
  // A file that names no code page is read as 1251.
  PatchBytes(P("dos.db"), 0x6A, std::string("\x00\x00", 2));
  t = OpenParadoxTable(P("dos.db"), OpenMode::Read, 1s);
  EXPECT_EQ(t->CodePage(), 1251u);
  PatchBytes(P("dos.db"), 0x6A, std::string("\xE9\xFD", 2));  // 65001
  EXPECT_EQ(ErrorCodeOf([&] { OpenParadoxTable(P("dos.db"), OpenMode::Read, 1s); }), kErrBadFile);
}

TEST_F(ParadoxTableTest, AutoIncrementContinuesAfterTheLargestValue) {
  CreateParadoxTable(P("t.db"), {F("Id", '+'), F("Name", 'A', 5)});
  auto insert = [&](std::vector<Value> ids) {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    for (const Value& id : ids) t->StageInsert({id, std::string("x")});
    t->Commit();
  };
  // Two blanks become 1 and 2; the next commit keeps its 10 and numbers the blank after it 11,
  // which is also the header's counter at 0x49.
  insert({std::monostate{}, std::monostate{}});
  insert({int64_t{10}, std::monostate{}});
  auto t = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
  std::vector<int64_t> ids;
  Row row;
  for (uint64_t r = 0; r < t->RowCount(); ++r) {
    t->Read(r, row);
    ids.push_back(std::get<int64_t>(row[0]));
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 10, 11}));
  EXPECT_EQ(Le32(ReadBytes(P("t.db")), 0x49), 11u);
}

TEST_F(ParadoxTableTest, CreateRefusesBadFieldListsAndExistingTables) {
  struct Case {
    std::vector<Field> fields;
    const char* why;
  } cases[] = {
      {{}, "no fields"},
      {{F("A", 'A', 0)}, "text width 0"},
      {{F("A", 'A', 256)}, "text width 256"},
      {{F("Id", 'I'), F("ID", 'S')}, "duplicate name"},
      {{F("", 'I')}, "empty name"},
      {{F("abcdefghijklmnopqrstuvwxyz", 'I')}, "26 characters"},
      {{F("a[1]", 'I')}, "bracket"},
      {{F("日本", 'I')}, "not in 1251"},
      {{F("M", 'M', 10)}, "memo without leader"},
      {{F("G", 'G', 10)}, "graphic"},
      {{F("Q", 'Q')}, "unknown type"},
      {WideFields(65), "record longer than a block"},
  };
  // Each bad list fails before any file is made: the folder stays empty.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCodeOf([&] { CreateParadoxTable(P("bad.db"), c.fields); }), kErrBadFieldDef) << c.why;
    EXPECT_EQ(DirEntries(), std::vector<std::string>{}) << c.why;
  }
  CreateParadoxTable(P("t.db"), {F("Имя", 'A', 10)});
  const std::string before = ReadBytes(P("t.db"));
  // A table that exists is refused and left byte for byte.
  EXPECT_EQ(ErrorCodeOf([&] { CreateParadoxTable(P("t.db"), {F("Other", 'I')}); }), kErrTableExists);
  EXPECT_EQ(ReadBytes(P("t.db")), before);
  auto t = OpenParadoxTable(P("t.db"), OpenMode::Read, 1s);
  EXPECT_EQ(t->Fields()[0].name, "Имя");
  EXPECT_EQ(t->RowCount(), 0u);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"t.db"}) << "no .mb without blob fields";
}

TEST_F(ParadoxTableTest, FieldsForOtherFormatsBecomeValidParadoxFields) {
  auto dbf = [](const std::string& name, FieldType type, uint16_t length, uint16_t decimals = 0) {
    Field f;
    f.name = name;
    f.type = type;
    f.length = length;
    f.decimals = decimals;
    return f;
  };
  std::vector<Field> wanted = {
      dbf("NAME", FieldType::String, 40),       dbf("name", FieldType::String, 300),
      dbf("QTY", FieldType::Number, 4),         dbf("COUNT", FieldType::Number, 9),
      dbf("TOTAL", FieldType::Number, 12, 2),   dbf("BIG", FieldType::Number, 15),
      dbf("NOTE", FieldType::Memo, 10),         dbf("DAY", FieldType::Date, 8),
      dbf("OK", FieldType::Logical, 1),         dbf("a very long column name beyond 25", FieldType::Float, 8),
      dbf("a very long column name beyond 26", FieldType::Float, 8),
      dbf("x(1)", FieldType::Int32, 4),         dbf("", FieldType::Int16, 2),
      dbf("Цена", FieldType::Money, 8),         dbf("日本", FieldType::Bcd, 17, 4),
  };
  auto got = ParadoxFieldsFor(wanted);
  ASSERT_EQ(got.size(), wanted.size());
  // The 300-character text becomes a memo named "name_2", as "name" equals "NAME" without case;
  // Numbers map by width and decimals (4 to S, 9 to I, 12.2 and 15 to N); long names are cut to 25
  // characters and the second, equal to the first once cut, ends in "_2"; brackets become
  // underscores; the empty name becomes Field13 after its position; letters outside 1251 become
  // underscores.
  struct Expect {
    const char* name;
    char native;
    uint16_t length;
  } expect[] = {
      {"NAME", 'A', 40}, {"name_2", 'M', 20}, {"QTY", 'S', 2}, {"COUNT", 'I', 4}, {"TOTAL", 'N', 8},
      {"BIG", 'N', 8}, {"NOTE", 'M', 20}, {"DAY", 'D', 4}, {"OK", 'L', 1},
      {"a very long column name b", 'N', 8}, {"a very long column name_2", 'N', 8},
      {"x_1_", 'I', 4}, {"Field13", 'S', 2}, {"Цена", '$', 8}, {"__", '#', 17},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expect[i].name) << i;
    EXPECT_EQ(got[i].native, expect[i].native) << i;
    EXPECT_EQ(got[i].length, expect[i].length) << i;
  }
  // The BCD field keeps its 4 decimals.
  EXPECT_EQ(got[14].decimals, 4);
  EXPECT_NO_THROW(CreateParadoxTable(P("t.db"), got)) << "the mapped list is valid";
}

TEST_F(ParadoxTableTest, ARewriteKeepsTheFileMode) {
  CreateParadoxTable(P("t.db"), {F("Id", 'I'), F("Note", 'M', 11)});
  // umask can only be read by setting it, so it is set and put back at once.
  mode_t mask = umask(022);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(P("t.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "a new table is made as any new file";
  // Modes that a new file would not get, so keeping them is visible after the commit.
  chmod(P("t.db").c_str(), 0640);
  chmod(P("t.mb").c_str(), 0604);
  {
    auto t = OpenParadoxTable(P("t.db"), OpenMode::Write, 1s);
    t->StageInsert({int64_t{1}, std::string(50, 'x')});
    t->Commit();
  }
  ASSERT_EQ(stat(P("t.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(P("t.mb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
}

TEST_F(ParadoxTableTest, CompanionFilesAreMatchedWithoutRegardToCase) {
  CreateParadoxTable(P("Orders.db"), {F("Id", 'I'), F("Note", 'M', 11)});
  for (const char* f : {"ORDERS.PX", "orders.X01", "Orders.y01", "orders.VAL", "orders.txt", "other.mb",
                        "orders.xyz", "orders.XG0"}) {
    WriteBytes(P(f), "x");
  }
  // Sorted as bytes, upper case first: ORDERS.PX, Orders.mb, Orders.y01, then the lower-case
  // names; .txt, .xyz and other.mb are left out.
  EXPECT_EQ(ParadoxCompanionFiles(P("Orders.db")),
            (std::vector<std::string>{P("ORDERS.PX"), P("Orders.mb"), P("Orders.y01"), P("orders.VAL"),
                                      P("orders.X01"), P("orders.XG0")}));
  EXPECT_EQ(ParadoxCompanionFiles(P("nothing.db")), std::vector<std::string>{});
}

}  // namespace
}  // namespace engine
