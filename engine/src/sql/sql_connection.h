// One SQLite connection that runs the engine's SQL over the tables of a
// folder. Tables are declared to SQLite as virtual tables and stay declared
// between statements, with the statements compiled over them; each
// statement binds them to the table files that it opens and unbinds them
// when it ends, and a table whose folder entry or fields changed is
// declared again, so every statement sees the folder as it is. CREATE TABLE and DROP TABLE are the engine's own; transactions,
// ATTACH, PRAGMA, index statements and SQLite's own schema objects are
// refused.
//
// Not safe from several threads: the owner runs one statement at a time
// (a database handle keeps a pool of them, see sql_pool.h); only Interrupt
// may come from another thread.
// A statement that fails changes no table: every table it writes is staged
// and committed only when the statement has run to its end. Errors are
// EngineError or TableError.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/formats.h"
#include "engine/src/sql/result_set.h"
#include "engine/src/sql/value_convert.h"

struct sqlite3;
struct sqlite3_stmt;

namespace engine {

struct RunningStatement;
struct Binding;
struct Declared;
struct SqlCache;
struct Token;

class SqlConnection {
 public:
  SqlConnection();
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Runs one statement (UTF-8) in the database's `folder`. Returns the rows
  // of a statement that yields rows, else null.
  std::unique_ptr<ResultSet> Execute(const std::shared_ptr<const Folder>& folder, const std::string& sql,
                                     const DateStyle& style, std::chrono::milliseconds lock_wait);

  // Stops the running statement and every later one: each fails before its
  // commit, as a failed statement does. A statement past its last step
  // still commits. From any thread, while the connection exists.
  void Interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }

  RunningStatement* current() const { return run_; }
  // The virtual tables declared in SQLite, by id and by name.
  Declared* Declaration(uint64_t id) const;
  Declared* DeclarationNamed(std::string_view name) const;

 private:
  std::unique_ptr<ResultSet> RunSqlite(RunningStatement& run, const std::vector<Token>& tokens);
  void Prepare(RunningStatement& run, const std::string& sql, sqlite3_stmt*& stmt);
  bool Reuse(RunningStatement& run, const std::string& text, sqlite3_stmt*& stmt);
  bool Keep(RunningStatement& run, const std::string& text, sqlite3_stmt* stmt);
  void Unbind(RunningStatement& run);
  void EndStatement(RunningStatement& run) noexcept;
  void Bind(RunningStatement& run, const std::string& name);
  void Declare(RunningStatement& run, const std::string& name, Binding& b);
  void Undeclare(RunningStatement& run, Declared& d);
  void UndeclareAll(RunningStatement& run);
  void DropStale(RunningStatement& run);
  void DropUnseen(RunningStatement& run, const std::vector<Token>& tokens);
  bool FindStaleDeclarations(RunningStatement& run);
  void ForgetStatements();
  void Internal(RunningStatement& run, const std::string& sql);

  sqlite3* db_ = nullptr;
  RunningStatement* run_ = nullptr;
  std::atomic<bool> interrupted_{false};
  std::unique_ptr<SqlCache> cache_;  // declarations and compiled statements kept between statements
};

// The engine's own statements, also used by the C interface.
void CreateTableInFolder(const std::shared_ptr<const Folder>& folder, const std::string& name,
                         const std::vector<Field>& wanted, bool names_must_fit);
void DropTableInFolder(const std::shared_ptr<const Folder>& folder, const std::string& name,
                       std::optional<TableKind> kind, bool if_exists, std::chrono::milliseconds lock_wait);

// A statement stops with DBIERR_SQL when it runs longer than ten minutes or
// its staged and result rows take more than 1 GiB. Tests set other bounds.
void SetStatementLimitsForTesting(std::chrono::milliseconds time, uint64_t bytes);

// Test seam: called in the statement's thread each time a statement has
// opened and locked a table file, with the table's name as the statement
// gives it and whether it is locked for writing. Set it while no statement
// runs; an empty function removes it.
void SetTableOpenedHookForTesting(std::function<void(const std::string& name, bool write)> hook);

}  // namespace engine
