// Several executors at once: writers through one handle and through a
// second handle on the same folder, readers beside them. No row may be lost
// or doubled, readers never see a half-written table, and the files are
// valid afterwards. Statements of one handle run side by side, kept apart
// only by the locks of the tables they use.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/src/dbase/dbase_table.h"
#include "engine/src/engine_test_util.h"
#include "engine/src/file_util.h"
#include "engine/src/formats.h"
#include "engine/src/sql/sql_connection.h"
#include "engine/src/table_test_util.h"

namespace engine::testing {
namespace {

using Concurrency = EngineFixture;

// `error`, when given, gets the failure's text (DbiQFree's own would
// replace it).
DBIResult Run(hDBIDb db, const std::string& sql, hDBICur* cur = nullptr, std::string* error = nullptr) {
  hDBIStmt st = 0;
  DBIResult rc = DbiQAlloc(db, qrylangSQL, &st);
  if (!rc) rc = DbiQPrepare(st, sql.c_str());
  if (!rc) rc = DbiQExec(st, cur);
  if (rc && error) *error = LastError();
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

// ---- statements of one handle side by side ----

// Every wait of these tests is bounded: a statement that never comes fails
// the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(30);

class Meeting {
 public:
  void Arrive() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++arrived_;
    }
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return arrived_ >= n; });
  }
  bool ArriveAndWaitFor(int n) {
    Arrive();
    return WaitFor(n);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

struct TableOpenedHook {
  explicit TableOpenedHook(std::function<void(const std::string&, bool)> hook) {
    SetTableOpenedHookForTesting(std::move(hook));
  }
  TableOpenedHook(const TableOpenedHook&) = delete;
  TableOpenedHook& operator=(const TableOpenedHook&) = delete;
  ~TableOpenedHook() { SetTableOpenedHookForTesting({}); }
};

struct LockWaitFor {
  explicit LockWaitFor(std::chrono::milliseconds wait) { SetDefaultLockWait(wait); }
  LockWaitFor(const LockWaitFor&) = delete;
  LockWaitFor& operator=(const LockWaitFor&) = delete;
  ~LockWaitFor() { SetDefaultLockWait(std::chrono::seconds(5)); }
};

struct Outcome {
  DBIResult rc;
  std::string error;
};
std::future<Outcome> RunAside(hDBIDb db, std::string sql) {
  return std::async(std::launch::async, [db, sql] {
    Outcome o;
    o.rc = Run(db, sql, nullptr, &o.error);
    return o;
  });
}

// Two readers of one table on one handle: each, holding the table, waits
// for the other to hold it too. A queue of the handle's statements, or a
// reader waiting for a reader, would keep the second out.
TEST_F(Concurrency, StatementsOfOneHandleOverlap) {
  Ok("CREATE TABLE t (id INTEGER)");
  Ok("INSERT INTO t VALUES (1)");
  Meeting both;
  std::atomic<int> met{0};
  TableOpenedHook hook([&](const std::string&, bool) {
    if (both.ArriveAndWaitFor(2)) ++met;
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      if (Value(db_, "SELECT COUNT(*) FROM t") == 1) ++answered;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(met.load(), 2);
  EXPECT_EQ(answered.load(), 2);
}

// While a statement of the handle holds one table, a statement of the same
// handle on another table runs to its end. The lock bound is short, so a
// wait for the held statement would end in "table locked".
TEST_F(Concurrency, AReaderAndAWriterOfOtherTablesDoNotWait) {
  Ok("CREATE TABLE a (id INTEGER)");
  Ok("CREATE TABLE \"b.db\" (id INTEGER)");
  struct Case {
    const char* held;
    const char* table;  // the one it holds
    const char* other;
  } cases[] = {
      {"INSERT INTO a VALUES (1)", "a", "SELECT COUNT(*) FROM b"},
      {"SELECT COUNT(*) FROM b", "b", "INSERT INTO a VALUES (2)"},
      {"INSERT INTO b VALUES (1)", "b", "INSERT INTO a VALUES (3)"},
  };
  LockWaitFor short_wait(std::chrono::milliseconds(200));
  for (const auto& c : cases) {
    Meeting held, released;
    TableOpenedHook hook([&](const std::string& name, bool) {
      if (name == c.table) {
        held.Arrive();
        released.WaitFor(1);
      }
    });
    auto holder = RunAside(db_, c.held);
    EXPECT_TRUE(held.WaitFor(1)) << c.held;
    EXPECT_EQ(testing::Run(db_, c.other), 0) << c.other << ": " << LastError();
    released.Arrive();
    Outcome o = holder.get();
    EXPECT_EQ(o.rc, 0) << c.held << ": " << o.error;
  }
  EXPECT_EQ(Value(db_, "SELECT COUNT(*) FROM a"), 3);
  EXPECT_EQ(Value(db_, "SELECT COUNT(*) FROM b"), 1);
}

// Two writers of one table on one handle: the second waits for the first's
// lock (the first holds it until the second is seen waiting, for the
// table's header or for its lock) and then writes; both succeed and
// neither row is lost.
TEST_F(Concurrency, WritersOfOneTableTakeTurns) {
  for (const char* file : {"t.dbf", "p.db"}) {
    const std::string table = std::string("\"") + file + "\"";
    Ok("CREATE TABLE " + table + " (id INTEGER)");
    UniqueFd probe(::open((dir_ + "/" + file).c_str(), O_RDONLY));
    ASSERT_TRUE(probe);
    std::atomic<bool> first{true}, queued{false};
    TableOpenedHook hook([&](const std::string&, bool write) {
      if (write && first.exchange(false)) queued = AwaitWaitersForTesting(probe.get(), 1, kBound);
    });
    auto one = RunAside(db_, "INSERT INTO " + table + " VALUES (1)");
    auto two = RunAside(db_, "INSERT INTO " + table + " VALUES (2)");
    Outcome a = one.get(), b = two.get();
    EXPECT_EQ(a.rc, 0) << a.error;
    EXPECT_EQ(b.rc, 0) << b.error;
    EXPECT_TRUE(queued.load()) << file;
    EXPECT_EQ(Value(db_, "SELECT SUM(id) FROM " + table), 3) << file;
  }
}

// Eight writers of one table and four readers of it on one handle: every
// reader reads while the writers keep writing, and no statement ends in
// "table locked". Readers that waited until no writer of the process waits
// would not get in beside writers that keep coming.
TEST_F(Concurrency, ReadersGetInBesideAStreamOfWriters) {
  Ok("CREATE TABLE s (id INTEGER, n INTEGER)");
  Ok("INSERT INTO s VALUES (1, 0)");
  constexpr int kWriters = 8, kReaders = 4, kReads = 5;
  std::atomic<int> reading{kReaders}, writes{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto run = [&](const std::string& sql) {
    hDBICur cur = 0;
    std::string error;
    const DBIResult rc = testing::Run(db_, sql, &cur, &error);
    if (cur) DbiCloseCursor(&cur);
    if (rc) {
      std::lock_guard<std::mutex> lock(mu);
      failures.push_back(sql + ": " + error);
    }
    return rc == 0;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&] {
      while (reading > 0)
        if (run("UPDATE s SET n = n + 1 WHERE id = 1"))
          ++writes;
        else
          break;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < kReads && run("SELECT COUNT(*) FROM s"); ++i) {
      }
      --reading;
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(Query("SELECT n FROM s WHERE id = 1").rows, (std::vector<std::vector<std::string>>{{std::to_string(writes.load())}}));
}

// Statements of one handle that share tables, in every combination of
// reading and writing them: a pair that each write the table the other
// reads (also written with WITH), and three of which no two cross (a join
// of x and y, an UPDATE of y that reads x, an INSERT into x). Each takes
// all its tables at once in one order, so none waits in a circle: every
// statement succeeds, and each table holds what its writers wrote.
TEST_F(Concurrency, StatementsThatShareTablesTakeTurns) {
  struct Kind {
    std::string sql;
    std::string written;  // the table whose rows it adds or counts up
  };
  struct Case {
    const char* name;
    std::vector<std::string> tables;
    std::vector<Kind> kinds;
  } cases[] = {
      {"crossing pair",
       {"a", "b"},
       {{"INSERT INTO a SELECT MAX(id) + 1, 1 FROM b", "a"},
        {"INSERT INTO b SELECT MAX(id) + 1, 1 FROM a", "b"},
        {"WITH m AS (SELECT MAX(id) AS top FROM b) INSERT INTO a SELECT top + 1, 1 FROM m", "a"},
        {"WITH m AS (SELECT MAX(id) AS top FROM a) INSERT INTO b SELECT top + 1, 1 FROM m", "b"}}},
      {"three kinds",
       {"x", "y"},
       {{"SELECT COUNT(*) FROM x, y WHERE x.id = y.id", ""},
        {"UPDATE y SET n = n + 1 WHERE id = 0 AND (SELECT COUNT(*) FROM x) > 0", "y"},
        {"INSERT INTO x VALUES (1, 1)", "x"}}},
  };
  constexpr int kThreads = 12, kEach = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& t : c.tables) {
      Ok("CREATE TABLE " + t + " (id INTEGER, n INTEGER)");
      Ok("INSERT INTO " + t + " VALUES (0, 0)");
    }
    std::mutex mu;
    std::vector<std::string> failures;
    std::map<std::string, int> written;  // statements that succeeded, by the table they write
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const Kind& kind = c.kinds[static_cast<size_t>(t) % c.kinds.size()];
        for (int i = 0; i < kEach && !failed; ++i) {
          hDBICur cur = 0;
          std::string error;
          const DBIResult rc = testing::Run(db_, kind.sql, &cur, &error);
          if (cur) DbiCloseCursor(&cur);
          std::lock_guard<std::mutex> lock(mu);
          if (rc) {
            failures.push_back(kind.sql + ": " + error);
            failed = true;  // the rest of the load would only wait for the bound again
          } else {
            ++written[kind.written];
          }
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    for (const auto& t : c.tables) {
      const std::string sql = t == "y" ? "SELECT n FROM y" : "SELECT COUNT(*) - 1 FROM " + t;
      EXPECT_EQ(Query(sql).rows, (std::vector<std::vector<std::string>>{{std::to_string(written[t])}})) << t;
    }
  }
}

// A table replaced, by one of other fields, while a statement waits for its
// lock: the statement lets go, is compiled again over the table as it is
// now, and reads that.
TEST_F(Concurrency, ATableReplacedWhileAStatementWaitsIsReadAsItIsNow) {
  Ok("CREATE TABLE t (id INTEGER)");
  Ok("INSERT INTO t VALUES (1)");
  Ok("CREATE TABLE other (id INTEGER, name CHAR(5))");
  Ok("INSERT INTO other VALUES (2, 'two')");
  EXPECT_EQ(Query("SELECT * FROM t").rows, (std::vector<std::vector<std::string>>{{"1"}}));
  UniqueFd held(::open((dir_ + "/t.dbf").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  LockWholeFile(held.get(), true, std::chrono::milliseconds(0), "t.dbf");
  auto read = std::async(std::launch::async, [this] { return Query("SELECT * FROM t"); });
  ASSERT_TRUE(AwaitWaitersForTesting(held.get(), 1, kBound));
  ASSERT_EQ(::rename((dir_ + "/other.dbf").c_str(), (dir_ + "/t.dbf").c_str()), 0);
  held.Reset();
  Rows rows = read.get();
  EXPECT_EQ(rows.names, (std::vector<std::string>{"ID", "NAME"}));
  EXPECT_EQ(rows.rows, (std::vector<std::vector<std::string>>{{"2", "two"}}));
}

// Closing the database or the engine stops the statements running on it,
// also one that would never end: each fails whole, before its commit.
TEST_F(Concurrency, ClosingStopsRunningStatements) {
  Ok("CREATE TABLE t (id INTEGER)");
  Ok("CREATE TABLE u (id INTEGER)");
  Ok("INSERT INTO t VALUES (1)");
  Ok("INSERT INTO u VALUES (1)");
  const std::vector<std::string> endless = {
      "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM u, c"};
  for (bool exit : {false, true}) {  // the engine, else the database
    hDBIDb db = Open(dir_);
    Meeting running;
    std::vector<std::future<Outcome>> statements;
    {
      TableOpenedHook hook([&](const std::string&, bool) { running.Arrive(); });
      for (const auto& sql : endless) statements.push_back(RunAside(db, sql));
      EXPECT_TRUE(running.WaitFor(2));
      if (exit) {
        DbiCloseDatabase(&db_);
        ASSERT_EQ(DbiExit(), 0);
      } else {
        ASSERT_EQ(DbiCloseDatabase(&db), 0);
      }
      for (auto& f : statements) {
        ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
        Outcome o = f.get();
        EXPECT_EQ(o.rc, DBIERR_SQL) << exit;
        EXPECT_NE(o.error.find("stopped"), std::string::npos) << o.error;
      }
    }
    if (exit) {
      ASSERT_EQ(DbiInitFn(300, nullptr), 0);
      db_ = Open(dir_);
    }
    EXPECT_EQ(Value(db_, "SELECT COUNT(*) FROM t"), 1) << exit;
  }
}

}  // namespace
}  // namespace engine::testing
