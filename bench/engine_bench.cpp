// Engine throughput in rows per second, each workload beside SQLite doing
// the same work on its own native table in the same run, printed as the
// engine's share of SQLite's rate.
//
//   engine_bench [rows] [statements] [seconds]   (default 100000, 2000, 1)
//
// Workloads that are compared run in turn (engine, SQLite, engine, ...), so
// that the machine's drift reaches both alike. `rows` single-row INSERTs go
// in 10 rounds; every other workload repeats, round after round, until each
// side has run at least `seconds` in all (and at least 3 rounds). Each line
// gives the median rate of the rounds with its lowest and highest, and the
// median of the rounds' ratios with theirs.
//
// Single-row UPDATEs of a Paradox table of 1,000 rows (at most `rows`), at
// most 200 a round, write the table anew each.
//
// Rounds of `statements` single-row INSERTs also run into a folder of 0, 200
// and 1,000 other tables and into Paradox tables of 0, 1,000 and 100,000
// rows at the start; those are compared with the empty folder and the empty
// table of the same round, and into Paradox tables of 1,000 and 100,000 rows
// with a long memo value and an autoincrement field, compared with the
// smaller one.
//
// Output: one line per workload, fields separated by " | ": the workload,
// then groups of "median low high" (rates, then the ratio), then the rounds.
// Lines starting with '#' are headings.
//
// The native database runs with synchronous=OFF, as the engine does not
// sync either; both work in a fresh temporary folder, the native one in a
// folder of its own, so that its journal does not change the engine's.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/include/idapi.h"
#include "engine/src/paradox/paradox_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// One piece of timed work: `prepare` runs untimed before each round's
// `run`, which returns the rows it did.
struct Work {
  std::function<int()> run;
  std::function<void()> prepare = [] {};
};

// Runs the pieces in turn, round after round, until each has run at least
// `seconds` in all and at least `min_rounds` rounds, at most `max_rounds`:
// each piece's rate (rows per second) in each round.
std::vector<std::vector<double>> Interleave(const std::vector<Work>& work, double seconds, int min_rounds,
                                            int max_rounds) {
  std::vector<std::vector<double>> rates(work.size());
  std::vector<double> total(work.size(), 0);
  for (int round = 0; round < max_rounds; ++round) {
    if (round >= min_rounds && *std::min_element(total.begin(), total.end()) >= seconds) break;
    for (std::size_t i = 0; i < work.size(); ++i) {
      work[i].prepare();
      const auto t0 = Clock::now();
      const int done = work[i].run();
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      total[i] += s;
      rates[i].push_back(done / std::max(s, 1e-9));
    }
  }
  return rates;
}

struct Spread {
  double median, low, high;
};

Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// Each round's rate of `a` over that of `b`.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

// One workload's line: its rates, those it is compared with (unless
// `other_rates` is false), then the ratios.
void Report(const std::string& what, const std::vector<double>& mine, const std::vector<double>& other,
            bool other_rates = true) {
  const Spread m = Of(mine), o = Of(other), r = Of(Ratios(mine, other));
  std::printf("%-44s | %.0f %.0f %.0f", what.c_str(), m.median, m.low, m.high);
  if (other_rates) std::printf(" | %.0f %.0f %.0f", o.median, o.low, o.high);
  std::printf(" | %.3f %.3f %.3f", r.median, r.low, r.high);
  std::printf(" | %zu\n", mine.size());
  std::fflush(stdout);
}

void Check(DBIResult rc, const char* what) {
  if (rc == 0) return;
  DBIErrInfo info{};
  DbiGetErrorInfo(1, &info);
  std::fprintf(stderr, "%s failed: 0x%04X %s %s %s\n", what, rc, info.szErrCode, info.szContext[2], info.szContext[3]);
  std::exit(1);
}

struct Engine {
  Engine() { Check(DbiInitFn(300, nullptr), "DbiInitFn"); }
  ~Engine() { DbiExit(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

class EngineDb {
 public:
  explicit EngineDb(const std::string& dir) {
    Check(DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db_), "DbiOpenDatabase");
    Check(DbiSetDirectory(db_, dir.c_str()), "DbiSetDirectory");
  }
  ~EngineDb() { DbiCloseDatabase(&db_); }
  EngineDb(const EngineDb&) = delete;
  EngineDb& operator=(const EngineDb&) = delete;

  void Exec(const std::string& sql) {
    hDBIStmt st = 0;
    Check(DbiQAlloc(db_, qrylangSQL, &st), "DbiQAlloc");
    Check(DbiQPrepare(st, sql.c_str()), "DbiQPrepare");
    Check(DbiQExec(st, nullptr), sql.c_str());
    DbiQFree(&st);
  }
  // Runs a query and reads every row and field, as a client of the cursor would.
  void ReadAll(const std::string& sql) {
    hDBIStmt st = 0;
    hDBICur cur = 0;
    Check(DbiQAlloc(db_, qrylangSQL, &st), "DbiQAlloc");
    Check(DbiQPrepare(st, sql.c_str()), "DbiQPrepare");
    Check(DbiQExec(st, &cur), sql.c_str());
    DbiQFree(&st);
    CURProps props{};
    Check(DbiGetCursorProps(cur, &props), "DbiGetCursorProps");
    std::vector<uint8_t> rec(props.iRecBufSize);
    int32_t blank;
    while (DbiGetNextRecord(cur, 0, rec.data(), nullptr) == 0) DbiGetField(cur, 1, rec.data(), nullptr, &blank);
    DbiCloseCursor(&cur);
  }
  void Drop(const std::string& table, const char* type) {
    DBIResult rc = DbiDeleteTable(db_, table.c_str(), type);
    if (rc != DBIERR_NOSUCHTABLE) Check(rc, "DbiDeleteTable");
  }
  // The server's save: query, then copy the result in place of a table of
  // that name (the rounds drop it first, so each save makes it anew).
  void Save(const std::string& sql, const std::string& table, const char* type) {
    hDBIStmt st = 0;
    hDBICur cur = 0;
    Check(DbiQAlloc(db_, qrylangSQL, &st), "DbiQAlloc");
    Check(DbiQPrepare(st, sql.c_str()), "DbiQPrepare");
    Check(DbiSetProp(st, stmtLIVENESS, 2), "DbiSetProp");
    Check(DbiQExec(st, &cur), sql.c_str());
    BATTblDesc dst{};
    dst.hDb = db_;
    std::strncpy(dst.szTblName, table.c_str(), sizeof dst.szTblName - 1);
    std::strncpy(dst.szTblType, type, sizeof dst.szTblType - 1);
    Check(DbiBatchMove(nullptr, cur, &dst, 0, batCOPY, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, 0, 0, nullptr, 0),
          "DbiBatchMove");
    DbiCloseCursor(&cur);
    DbiQFree(&st);
  }

 private:
  hDBIDb db_ = 0;
};

class NativeDb {
 public:
  explicit NativeDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) std::exit(1);
    Exec("PRAGMA synchronous=OFF");
  }
  ~NativeDb() { sqlite3_close(db_); }
  NativeDb(const NativeDb&) = delete;
  NativeDb& operator=(const NativeDb&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err);
      std::exit(1);
    }
  }
  void ReadAll(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) sqlite3_column_value(st, 0);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string Row(int i) {
  return std::to_string(i) + ", 'customer " + std::to_string(i % 997) + "', " + std::to_string(i % 1000) + "." +
         std::to_string(i % 100) + ", '2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "'";
}

// A listing made within a clock tick of the folder's last change is read
// again at every lookup; time statements once it has settled.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int statements = argc > 2 ? std::atoi(argv[2]) : 2000;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 1.0;
  if (argc > 4 || rows < 1 || statements < 1 || !(seconds >= 0 && seconds <= 3600)) {
    std::fprintf(stderr, "usage: engine_bench [rows >= 1] [statements >= 1] [seconds 0..3600]\n");
    return 2;
  }
  constexpr int kMinRounds = 3, kMaxRounds = 100000;
  char tmpl[] = "/tmp/engine_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::filesystem::create_directory(dir + "/native");
  const std::string create = "CREATE TABLE %s (id INTEGER, name CHAR(20), amount NUMERIC(8,2), day DATE)";
  auto table = [&](const char* name) {
    char buf[200];
    std::snprintf(buf, sizeof buf, create.c_str(), name);
    return std::string(buf);
  };
  auto timed = [&](std::vector<Work> work) { return Interleave(work, seconds, kMinRounds, kMaxRounds); };
  Engine session;
  std::printf("# rows %d, statements %d, seconds %g\n", rows, statements, seconds);
  std::printf("# %-42s | %s | %s | %s | rounds\n", "workload", "engine/s median low high",
              "sqlite/s median low high", "ratio median low high");
  {
    EngineDb engine(dir);
    NativeDb native(dir + "/native/native.sqlite");
    engine.Exec(table("t"));
    native.Exec(table("t"));
    Settle();
    {
      const int chunks = std::min(rows, 10);
      int engine_round = 0, native_round = 0;
      auto chunk = [&](int& round, auto& db) {
        const int from = static_cast<int>(static_cast<long long>(rows) * round / chunks);
        const int to = static_cast<int>(static_cast<long long>(rows) * ++round / chunks);
        for (int i = from; i < to; ++i) db.Exec("INSERT INTO t VALUES (" + Row(i) + ")");
        return to - from;
      };
      auto r = Interleave({{[&] { return chunk(engine_round, engine); }}, {[&] { return chunk(native_round, native); }}},
                          0, chunks, chunks);
      Report("single-row INSERT statements (dBASE)", r[0], r[1]);
    }
    {
      auto r = timed({{[&] {
                         engine.Exec("INSERT INTO u SELECT * FROM t");
                         return rows;
                       },
                       [&] {
                         engine.Drop("u", "DBASE");
                         engine.Exec(table("u"));
                       }},
                      {[&] {
                         native.Exec("INSERT INTO u SELECT * FROM t");
                         return rows;
                       },
                       [&] {
                         native.Exec("DROP TABLE IF EXISTS u");
                         native.Exec(table("u"));
                       }}});
      Report("INSERT ... SELECT (dBASE)", r[0], r[1]);
    }
    {
      // Each UPDATE of a Paradox table writes the table anew and puts its
      // files in place by the road (work folder, syncs, journal, renames).
      const int size = std::min(rows, 1000), updates = std::min(statements, 200);
      engine.Exec(table("\"pu.db\""));
      engine.Exec("INSERT INTO \"pu.db\" SELECT * FROM t LIMIT " + std::to_string(size));
      native.Exec(table("pu"));
      native.Exec("INSERT INTO pu SELECT * FROM t LIMIT " + std::to_string(size));
      Settle();
      auto update = [&](auto& db, const std::string& name) {
        for (int i = 0; i < updates; ++i)
          db.Exec("UPDATE " + name + " SET amount = amount + 1 WHERE id = " + std::to_string(i % size));
        return updates;
      };
      auto r = timed({{[&] { return update(engine, "\"pu.db\""); }}, {[&] { return update(native, "pu"); }}});
      Report("single-row UPDATE statements (Paradox, 1,000)", r[0], r[1]);
    }
    {
      const std::string query = "SELECT * FROM t WHERE amount >= 0 ORDER BY name, id";
      auto save = [&](const char* type) {
        return Work{[&engine, &query, &rows, type] {
                      engine.Save(query, "saved", type);
                      return rows;
                    },
                    [&engine, type] { engine.Drop("saved", type); }};
      };
      auto r = timed({save("DBASE"), save("PARADOX"),
                      {[&] {
                         native.Exec("CREATE TABLE saved AS " + query);
                         return rows;
                       },
                       [&] { native.Exec("DROP TABLE IF EXISTS saved"); }}});
      Report("SELECT WHERE ORDER BY saved as DBASE", r[0], r[2]);
      Report("SELECT WHERE ORDER BY saved as PARADOX", r[1], r[2]);
    }
    {
      auto r = timed({{[&] {
                         engine.ReadAll("SELECT MAX(id) FROM t");
                         return rows;
                       }},
                      {[&] {
                         engine.ReadAll("SELECT MAX(id) FROM \"saved.db\"");
                         return rows;
                       }},
                      {[&] {
                         native.ReadAll("SELECT MAX(id) FROM t");
                         return rows;
                       }}});
      Report("SELECT MAX (dBASE)", r[0], r[2]);
      Report("SELECT MAX (PARADOX)", r[1], r[2]);
    }
  }
  // Rounds of single-row INSERTs into `name`, which holds `size` rows.
  auto inserts = [&](EngineDb& engine, const std::string& name, int size) {
    auto next = std::make_shared<int>(size);
    return Work{[&engine, name, next, statements] {
      for (int end = *next + statements; *next < end; ++*next)
        engine.Exec("INSERT INTO " + name + " VALUES (" + Row(*next) + ")");
      return statements;
    }};
  };
  // Each size against the first (the empty folder or the smallest table) of the same round.
  auto by_size = [&](const std::vector<std::string>& labels, const std::vector<Work>& work) {
    Settle();
    const auto r = timed(work);
    for (std::size_t i = 0; i < r.size(); ++i) Report(labels[i], r[i], r[0], false);
  };
  std::printf("\n# rounds of %d single-row INSERTs%-12s | %s | %s | rounds\n", statements, "",
              "engine/s median low high", "ratio to the first median low high");
  {
    std::vector<std::unique_ptr<EngineDb>> folders;
    std::vector<std::string> labels;
    std::vector<Work> work;
    for (int others : {0, 200, 1000}) {
      const std::string folder = dir + "/folder" + std::to_string(others);
      std::filesystem::create_directory(folder);
      folders.push_back(std::make_unique<EngineDb>(folder));
      for (int i = 0; i < others; ++i) folders.back()->Exec("CREATE TABLE other" + std::to_string(i) + " (id INTEGER)");
      folders.back()->Exec(table("t"));
      work.push_back(inserts(*folders.back(), "t", 0));
      labels.push_back("dBASE, folder of " + std::to_string(others) + " other tables");
    }
    by_size(labels, work);
  }
  {
    EngineDb engine(dir);
    std::vector<std::string> labels;
    std::vector<Work> work;
    for (int w : {0, 1000, 100000}) {
      const int size = std::min(w, rows);
      const std::string name = "\"p" + std::to_string(w) + ".db\"";
      engine.Exec(table(name.c_str()));
      if (size > 0) engine.Exec("INSERT INTO " + name + " SELECT * FROM t LIMIT " + std::to_string(size));
      work.push_back(inserts(engine, name, size));
      labels.push_back("Paradox, table of " + std::to_string(size) + " rows");
    }
    by_size(labels, work);
  }
  {
    // Memo values longer than their leader and an autoincrement field: the
    // rows still go into the files in place, so the table's size does not count.
    EngineDb engine(dir);
    const std::string text(100, 'm');
    std::vector<std::string> labels;
    std::vector<Work> work;
    for (int wanted : {1000, 100000}) {
      const int size = std::min(wanted, rows);
      const std::string file = "m" + std::to_string(wanted) + ".db", name = "\"" + file + "\"";
      engine::Field id, note;
      id.name = "Id";
      id.native = '+';
      note.name = "Note";
      note.native = 'M';
      note.length = 20;
      engine::CreateParadoxTable(*engine::Folder::Open(dir), file, {id, note});
      engine.Exec("INSERT INTO " + name + " SELECT NULL, '" + text + "' || id FROM t LIMIT " + std::to_string(size));
      work.push_back({[&engine, name, &text, statements] {
        for (int i = 0; i < statements; ++i)
          engine.Exec("INSERT INTO " + name + " VALUES (NULL, '" + text + std::to_string(i) + "')");
        return statements;
      }});
      labels.push_back("Paradox memo + autoinc, " + std::to_string(size) + " rows");
    }
    by_size(labels, work);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
