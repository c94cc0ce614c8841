// Engine throughput in rows per second, each workload beside SQLite doing
// the same work on its own native table in the same run, printed as the
// engine's share of SQLite's rate.
//
//   engine_bench [rows] [statements]    (default 100000 and 2000)
//
// `statements` single-row INSERTs also run into a folder of 0, 200 and
// 1,000 other tables and into Paradox tables of 0, 1,000 and 100,000 rows;
// those are compared with the empty folder and the empty table, and into
// Paradox tables of 1,000 and 100,000 rows with a long memo value and an
// autoincrement field, compared with the smaller one.
//
// The native database runs with synchronous=OFF, as the engine does not
// sync either; both work in a fresh temporary folder.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/include/idapi.h"
#include "engine/src/paradox/paradox_table.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Check(DBIResult rc, const char* what) {
  if (rc == 0) return;
  DBIErrInfo info{};
  DbiGetErrorInfo(1, &info);
  std::fprintf(stderr, "%s failed: 0x%04X %s %s %s\n", what, rc, info.szErrCode, info.szContext[2], info.szContext[3]);
  std::exit(1);
}

class EngineDb {
 public:
  explicit EngineDb(const std::string& dir) {
    Check(DbiInitFn(300, nullptr), "DbiInitFn");
    Check(DbiOpenDatabase(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db_), "DbiOpenDatabase");
    Check(DbiSetDirectory(db_, dir.c_str()), "DbiSetDirectory");
  }
  ~EngineDb() {
    DbiCloseDatabase(&db_);
    DbiExit();
  }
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
  // The server's save: query, delete the old table, copy the result.
  void Save(const std::string& sql, const std::string& table, const char* type) {
    hDBIStmt st = 0;
    hDBICur cur = 0;
    Check(DbiQAlloc(db_, qrylangSQL, &st), "DbiQAlloc");
    Check(DbiQPrepare(st, sql.c_str()), "DbiQPrepare");
    Check(DbiSetProp(st, stmtLIVENESS, 2), "DbiSetProp");
    Check(DbiQExec(st, &cur), sql.c_str());
    DBIResult rc = DbiDeleteTable(db_, table.c_str(), type);
    if (rc != DBIERR_NOSUCHTABLE) Check(rc, "DbiDeleteTable");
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

void Report(const char* what, int rows, double engine_s, double native_s) {
  double e = rows / engine_s, n = rows / native_s;
  std::printf("%-48s %12.0f %12.0f %9.3f\n", what, e, n, e / n);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int statements = argc > 2 ? std::atoi(argv[2]) : 2000;
  char tmpl[] = "/tmp/engine_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string create = "CREATE TABLE %s (id INTEGER, name CHAR(20), amount NUMERIC(8,2), day DATE)";
  auto table = [&](const char* name) {
    char buf[200];
    std::snprintf(buf, sizeof buf, create.c_str(), name);
    return std::string(buf);
  };
  std::printf("rows: %d\n%-48s %12s %12s %9s\n", rows, "workload", "engine/s", "sqlite/s", "ratio");
  {
    EngineDb engine(dir);
    NativeDb native(dir + "/native.sqlite");
    engine.Exec(table("t"));
    native.Exec(table("t"));
    double e = Seconds([&] {
      for (int i = 0; i < rows; ++i) engine.Exec("INSERT INTO t VALUES (" + Row(i) + ")");
    });
    double n = Seconds([&] {
      for (int i = 0; i < rows; ++i) native.Exec("INSERT INTO t VALUES (" + Row(i) + ")");
    });
    Report("single-row INSERT statements (dBASE)", rows, e, n);

    engine.Exec(table("u"));
    native.Exec(table("u"));
    e = Seconds([&] { engine.Exec("INSERT INTO u SELECT * FROM t"); });
    n = Seconds([&] { native.Exec("INSERT INTO u SELECT * FROM t"); });
    Report("INSERT ... SELECT (dBASE)", rows, e, n);

    const std::string query = "SELECT * FROM t WHERE amount >= 0 ORDER BY name, id";
    e = Seconds([&] { engine.Save(query, "saved", "DBASE"); });
    n = Seconds([&] { native.Exec("CREATE TABLE saved AS " + query); });
    Report("SELECT WHERE ORDER BY saved as DBASE", rows, e, n);
    e = Seconds([&] { engine.Save(query, "saved", "PARADOX"); });
    n = Seconds([&] { native.Exec("CREATE TABLE saved2 AS " + query); });
    Report("SELECT WHERE ORDER BY saved as PARADOX", rows, e, n);

    e = Seconds([&] { engine.ReadAll("SELECT MAX(id) FROM t"); });
    n = Seconds([&] { native.ReadAll("SELECT MAX(id) FROM t"); });
    Report("SELECT MAX (dBASE)", rows, e, n);
    e = Seconds([&] { engine.ReadAll("SELECT MAX(id) FROM \"saved.db\""); });
    Report("SELECT MAX (PARADOX)", rows, e, n);
  }
  auto inserts = [&](EngineDb& engine, const char* table, int from) {
    return Seconds([&] {
      for (int i = from; i < from + statements; ++i)
        engine.Exec(std::string("INSERT INTO ") + table + " VALUES (" + Row(i) + ")");
    });
  };
  std::printf("\n%d single-row INSERTs%-23s %12s %12s %9s\n", statements, "", "engine/s", "empty/s", "ratio");
  double empty_s = 0;
  for (int others : {0, 200, 1000}) {
    const std::string folder = dir + "/folder" + std::to_string(others);
    std::filesystem::create_directory(folder);
    EngineDb engine(folder);
    for (int i = 0; i < others; ++i) engine.Exec("CREATE TABLE other" + std::to_string(i) + " (id INTEGER)");
    engine.Exec(table("t"));
    // A listing made within a clock tick of the folder's last change is
    // read again at every lookup; time the statements once it has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double s = inserts(engine, "t", 0);
    if (others == 0) empty_s = s;
    const std::string what = "dBASE, folder of " + std::to_string(others) + " other tables";
    Report(what.c_str(), statements, s, empty_s);
  }
  {
    EngineDb engine(dir);
    for (int wanted : {0, 1000, 100000}) {
      const int size = std::min(wanted, rows);
      const std::string name = "\"p" + std::to_string(wanted) + ".db\"";
      engine.Exec(table(name.c_str()));
      if (size > 0) engine.Exec("INSERT INTO " + name + " SELECT * FROM t LIMIT " + std::to_string(size));
      const double s = inserts(engine, name.c_str(), size);
      if (size == 0) empty_s = s;
      const std::string what = "Paradox, table of " + std::to_string(size) + " rows";
      Report(what.c_str(), statements, s, empty_s);
    }
  }
  {
    // Memo values longer than their leader and an autoincrement field: the
    // rows still go into the files in place, so the table's size does not count.
    EngineDb engine(dir);
    double first_s = 0;
    for (int wanted : {1000, 100000}) {
      const int size = std::min(wanted, rows);
      const std::string file = "m" + std::to_string(wanted) + ".db", name = "\"" + file + "\"";
      engine::Field id, note;
      id.name = "Id";
      id.native = '+';
      note.name = "Note";
      note.native = 'M';
      note.length = 20;
      engine::CreateParadoxTable(dir + "/" + file, {id, note});
      const std::string text(100, 'm');
      engine.Exec("INSERT INTO " + name + " SELECT NULL, '" + text + "' || id FROM t LIMIT " + std::to_string(size));
      const double s = Seconds([&] {
        for (int i = 0; i < statements; ++i)
          engine.Exec("INSERT INTO " + name + " VALUES (NULL, '" + text + std::to_string(i) + "')");
      });
      if (first_s == 0) first_s = s;
      const std::string what = "Paradox memo + autoinc, " + std::to_string(size) + " rows";
      Report(what.c_str(), statements, s, first_s);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
