// Several executors at once: writers through one handle and through a
// second handle on the same folder, readers beside them. No row may be lost
// or doubled, readers never see a half-written table, and the files are
// valid afterwards.
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "engine/src/dbase/dbase_table.h"
#include "engine/src/engine_test_util.h"
#include "engine/src/file_util.h"
#include "engine/src/formats.h"

namespace engine::testing {
namespace {

using Concurrency = EngineFixture;

DBIResult Run(hDBIDb db, const std::string& sql, hDBICur* cur = nullptr) {
  hDBIStmt st = 0;
  DBIResult rc = DbiQAlloc(db, qrylangSQL, &st);
  if (!rc) rc = DbiQPrepare(st, sql.c_str());
  if (!rc) rc = DbiQExec(st, cur);
  DbiQFree(&st);
  return rc;
}

int32_t CountRows(hDBIDb db, const std::string& table) {
  hDBICur cur = 0;
  if (Run(db, "SELECT COUNT(*) FROM " + table, &cur) != 0) return -1;
  CURProps props{};
  DbiGetCursorProps(cur, &props);
  std::vector<uint8_t> rec(props.iRecBufSize);
  int32_t n = -1;
  if (DbiGetNextRecord(cur, 0, rec.data(), nullptr) == 0) DbiGetField(cur, 1, rec.data(), &n, nullptr);
  DbiCloseCursor(&cur);
  return n;
}

void Hammer(hDBIDb db1, hDBIDb db2, hDBIDb reader_db, const std::string& table, int per_thread) {
  // This is about rows, not the lock bound: a loaded machine may hold a
  // statement back for longer than the usual bound.
  SetDefaultLockWait(std::chrono::seconds(120));
  struct Restore {
    ~Restore() { SetDefaultLockWait(std::chrono::seconds(5)); }
  } restore;
  constexpr int kWriters = 3;
  std::atomic<int> failures{0}, reads{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2 * kWriters; ++w)
    threads.emplace_back([&, w] {
      hDBIDb db = w < kWriters ? db1 : db2;
      for (int i = 0; i < per_thread; ++i) {
        int id = w * per_thread + i;
        if (Run(db, "INSERT INTO " + table + " VALUES (" + std::to_string(id) + ", 'w" + std::to_string(w) + "')"))
          ++failures;
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      int32_t last = 0;
      while (!done) {
        int32_t n = CountRows(reader_db, table);
        if (n < last) ++failures;  // rows never disappear
        if (n >= 0) last = n, ++reads;
      }
    });
  for (int w = 0; w < 2 * kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  for (size_t t = 2 * kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0) << LastError();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(CountRows(db1, table), 2 * kWriters * per_thread);
  EXPECT_EQ(CountRows(db2, "(SELECT DISTINCT id FROM " + table + ")"), 2 * kWriters * per_thread);
}

TEST_F(Concurrency, WritersOnOneAndTwoHandlesWithReaders) {
  hDBIDb db2 = Open(dir_), reader = Open(dir_);
  Ok("CREATE TABLE t (id INTEGER, who CHAR(4))");
  Hammer(db_, db2, reader, "t", 100);
  // The file is valid and every row is there.
  auto file = OpenDbaseTable(dir_ + "/t.dbf", OpenMode::Read, std::chrono::seconds(1));
  std::set<int64_t> ids;
  Row row;
  for (uint64_t r = 0; r < file->RowCount(); ++r)
    if (file->Read(r, row)) ids.insert(std::get<int64_t>(row[0]));
  EXPECT_EQ(ids.size(), 600u);
  EXPECT_EQ(*ids.rbegin(), 599);
  DbiCloseDatabase(&db2);
  DbiCloseDatabase(&reader);
}

TEST_F(Concurrency, ParadoxWriters) {
  hDBIDb db2 = Open(dir_), reader = Open(dir_);
  Ok("CREATE TABLE \"p.db\" (id INTEGER, who CHAR(4))");
  Hammer(db_, db2, reader, "p", 25);
  DbiCloseDatabase(&db2);
  DbiCloseDatabase(&reader);
}

int32_t Value(hDBIDb db, const std::string& sql) {
  hDBICur cur = 0;
  if (Run(db, sql, &cur) != 0) return -1;
  CURProps props{};
  DbiGetCursorProps(cur, &props);
  std::vector<uint8_t> rec(props.iRecBufSize);
  int32_t n = -1;
  if (DbiGetNextRecord(cur, 0, rec.data(), nullptr) == 0) DbiGetField(cur, 1, rec.data(), &n, nullptr);
  DbiCloseCursor(&cur);
  return n;
}

// Read-modify-write statements on one and on two handles: no increment is lost.
TEST_F(Concurrency, UpdatesOnTwoHandlesLoseNothing) {
  hDBIDb db2 = Open(dir_);
  Ok("CREATE TABLE c (n INTEGER)");
  Ok("CREATE TABLE \"p.db\" (n INTEGER)");
  Ok("INSERT INTO c VALUES (0)");
  Ok("INSERT INTO \"p.db\" VALUES (0)");
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      hDBIDb db = t % 2 ? db2 : db_;
      for (int i = 0; i < kEach; ++i)
        for (const char* sql : {"UPDATE c SET n = n + 1", "UPDATE \"p.db\" SET n = (SELECT MAX(n) FROM c)"})
          if (testing::Run(db, sql)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << LastError();
  EXPECT_EQ(Value(db_, "SELECT MAX(n) FROM c"), kThreads * kEach);
  EXPECT_EQ(Value(db2, "SELECT COUNT(*) FROM p"), 1);
  DbiCloseDatabase(&db2);
}

// Saves of one table name from several threads: whichever wins, the table
// that stands afterwards is whole, memo file included.
TEST_F(Concurrency, SavesOfOneNameLeaveAWholeTable) {
  Ok("CREATE TABLE src (id INTEGER, note MEMO)");
  for (int i = 0; i < 5; ++i) Ok("INSERT INTO src VALUES (" + std::to_string(i) + ", 'memo " + std::to_string(i) + "')");
  hDBIDb db2 = Open(dir_);
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      hDBIDb db = t % 2 ? db2 : db_;
      for (int i = 0; i < 15; ++i) {
        hDBIStmt st = 0;
        hDBICur cur = 0;
        DbiQAlloc(db, qrylangSQL, &st);
        DbiQPrepare(st, "SELECT * FROM src");
        if (DbiQExec(st, &cur) == 0) {
          BATTblDesc dst{};
          dst.hDb = db;
          std::strcpy(dst.szTblName, "r");
          std::strcpy(dst.szTblType, "DBASE");
          if (DbiBatchMove(nullptr, cur, &dst, 0, batCOPY, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, 0, 0, nullptr, 0) == 0)
            ++saved;
          DbiCloseCursor(&cur);
        }
        DbiQFree(&st);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(saved.load(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*), MAX(note) FROM r").rows, (std::vector<std::vector<std::string>>{{"5", "memo 4"}}))
      << LastError();
  DbiCloseDatabase(&db2);
}

// A table being created or dropped is, for a reader, there whole or not at
// all: never a file it cannot open.
TEST_F(Concurrency, ReadersNeverMeetAHalfMadeTable) {
  hDBIDb reader = Open(dir_);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread r([&] {
    while (!done)
      for (const char* sql : {"SELECT * FROM m", "SELECT * FROM \"p.db\""}) {
        DBIResult rc = testing::Run(reader, sql);
        if (rc != 0 && rc != DBIERR_NOSUCHTABLE && rc != DBIERR_TABLELOCKED) ++bad;
      }
  });
  for (int i = 0; i < 40; ++i) {
    Ok("CREATE TABLE m (id INTEGER, note MEMO)");
    Ok("CREATE TABLE \"p.db\" (id INTEGER, note MEMO)");
    Ok("DROP TABLE m");
    Ok("DROP TABLE \"p.db\"");
  }
  done = true;
  r.join();
  EXPECT_EQ(bad.load(), 0);
  DbiCloseDatabase(&reader);
}

}  // namespace
}  // namespace engine::testing
