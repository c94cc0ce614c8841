// What the files of the SQL connection share and nothing outside them sees:
// the state of one running statement, its bindings to table files, the
// declarations and compiled statements kept between statements, and the
// functions that one file of the connection gives the others.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/src/codepage.h"
#include "engine/src/errors.h"
#include "engine/src/folder.h"
#include "engine/src/sql/sql_connection.h"
#include "engine/src/sql/sql_text.h"
#include "engine/src/table_file.h"

namespace engine {

// A table file of the running statement. While the statement is compiled
// it is only named (no file, no lock): `fields` are those it is compiled
// against and `rows` its size for the planner. Then every table of the
// statement is opened and locked at once (LockBindings); bindings of one
// file under two names (a hard link) share one open file.
struct Binding {
  std::vector<std::string> sql_names;
  FoundTable table;
  std::shared_ptr<TableFile> file;
  bool write = false;
  std::vector<Field> fields;
  uint64_t rows = 0;
  std::vector<std::string> columns;  // the fields' names as SQLite sees them
  int64_t next_rowid = 0;
  Row values;  // the row being written, reused: texts keep their memory
};

// A virtual table kept declared between statements, so that a statement
// runs no DDL and its compiled form can be kept. It is bound to a table
// file only while a statement runs, and dropped when the folder entry that
// it was declared for is gone, replaced, or has other fields.
struct Declared {
  uint64_t id = 0;
  std::string name;  // in SQLite's temp schema
  FoundTable table;
  std::vector<Field> fields;
  uint64_t rows = 0;         // the table's size when last bound, for the planner
  Binding* bound = nullptr;  // the running statement's binding
};

// A compiled statement kept by its text, with what its compilation saw.
// Kept only while every declaration stays as it was (any change of
// SQLite's schema drops them all).
struct Compiled {
  sqlite3_stmt* stmt = nullptr;
  std::vector<Declared*> uses;
  std::vector<std::string> written;
  std::list<std::string>::iterator age;
};

struct SqlCache {
  std::unordered_map<uint64_t, std::unique_ptr<Declared>> by_id;
  std::unordered_map<std::string, Declared*> by_name;  // names lowered as SQLite compares them
  uint64_t next_id = 1;
  std::unordered_map<std::string, Compiled> statements;
  std::list<std::string> lru;  // statement texts, most recently used first
  std::string key;             // scratch for lookups by name
};

// One statement while it runs: what it was given, the table files it has
// bound, what it found out of date, and how it failed.
struct RunningStatement {
  std::shared_ptr<const Folder> folder;
  DateStyle style;
  std::chrono::steady_clock::time_point lock_deadline;  // one bound for all the statement's lock waits
  std::chrono::milliseconds LockWaitLeft() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lock_deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }
  std::vector<std::unique_ptr<Binding>> bindings;
  std::vector<Declared*> used;   // declarations bound to this statement's files
  std::vector<Declared*> stale;  // found out of date: dropped before the next attempt
  std::optional<LiftedStatement> lifted;
  bool internal = false;
  std::string refused;
  std::vector<std::string> written;
  std::optional<TableError> error;
  std::exception_ptr bind_error;  // a table that failed to open while SQLite compiled or ran
  bool locked = false;            // its tables are locked: no table can be added now
  std::string sql, folded;   // the statement as written and as SQLite sees it
  std::vector<std::string> names;  // what its words spell (NamesIn): its tables are among them
  bool declarations_checked = false;  // against the files, after a compile that failed
  std::chrono::steady_clock::time_point deadline;
  bool over_time = false;
  uint64_t held = 0;  // bytes of rows staged or materialised so far

  Binding* Find(const std::string& sql_name) {
    for (auto& b : bindings)
      for (const auto& n : b->sql_names)
        if (EqualNoCase(n, sql_name)) return b.get();
    return nullptr;
  }
};

// Statement bounds and the test seam (sql_connection.cpp).
void TableOpened(const std::string& name, bool write);
void Charge(RunningStatement& run, uint64_t bytes);
uint64_t SizeOf(sqlite3_value* v);

// Names in SQLite's temp schema (statement_cache.cpp).
std::string QuoteName(const std::string& name);

// The statement's table files (table_binding.cpp).
bool SameFields(const std::vector<Field>& a, const std::vector<Field>& b);
Binding& BindNew(RunningStatement& run, const FoundTable& found);
Binding* Use(RunningStatement& run, Declared& d);
bool LockBindings(RunningStatement& run);

// The virtual-table module "tarn" (virtual_table.cpp).
extern const sqlite3_module kModule;

// Functions and collations that know Cyrillic (sql_functions.cpp).
void UpperFn(sqlite3_context* c, int n, sqlite3_value** v);
void LowerFn(sqlite3_context* c, int n, sqlite3_value** v);
void LikeFn(sqlite3_context* ctx, int argc, sqlite3_value** argv);
int DateCollation(void* self, int na, const void* a, int nb, const void* b);
int NoCaseCollation(void*, int na, const void* a, int nb, const void* b);

// What a statement may do (authorizer.cpp).
int Authorize(void* self, int action, const char* a1, const char* a2, const char* a3, const char*);

// The result in the engine's types (result_building.cpp).
void DescribeColumns(RunningStatement& run, sqlite3_stmt* stmt, std::vector<std::string>& names,
                     std::vector<const Field*>& source);
std::unique_ptr<ResultSet> BuildResult(const RunningStatement& run, const ResultRows& raw,
                                       const std::vector<std::string>& names, const std::vector<const Field*>& source);

}  // namespace engine
