// The SQL layer: an in-memory SQLite connection whose tables are virtual
// tables over the folder's table files.
//
// A statement runs in four steps. Prepare: a compiled statement of the same
// text is taken when every table it uses is still the one it was compiled
// over; else the statement is compiled. A table that SQLite resolves to a
// declared virtual table is looked up in the folder when the authorizer
// first sees it; each "no such table" names a table that is looked up, its
// header read and declared, and the statement is compiled again. Nothing
// is locked meanwhile. Lock: every table of the statement is opened and
// locked at once, those it writes exclusive and the others shared, in one
// order for all statements, and checked against what was compiled (a table
// whose fields changed is declared again and the statement compiled again).
// Step: rows are read through the table files; changes are staged in them.
// End: staged changes are committed, or rolled back when the statement
// failed; the tables are unbound and the files closed.
//
// The rest of the statement's road lies in the files beside this one:
// table_binding.cpp opens the table files, statement_cache.cpp keeps the
// declarations and compiled statements, virtual_table.cpp is the module
// through which SQLite reads and writes the files, authorizer.cpp and
// sql_functions.cpp are what SQLite calls back while it compiles and runs,
// result_building.cpp turns SQLite's rows into the engine's, and
// table_statements.cpp runs CREATE TABLE and DROP TABLE.
#include "engine/src/sql/sql_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "engine/src/errors.h"
#include "engine/src/sql/connection_internal.h"
#include "engine/src/sql/sql_text.h"

namespace engine {

namespace {

// Bounds of one statement. No client waits longer than ten minutes for an
// answer, and a runaway statement (a recursive query without an end) must
// neither hold its database forever nor take the server's memory.
std::atomic<int64_t> g_time_limit_ms{600000};
std::atomic<uint64_t> g_memory_limit{uint64_t{1} << 30};
std::function<void(const std::string&, bool)> g_table_opened;  // tests only

[[noreturn]] void Stopped() {
  throw EngineError(DBIERR_SQL, "the statement was stopped: its database or the engine was closed");
}

}  // namespace

void TableOpened(const std::string& name, bool write) {
  if (g_table_opened) g_table_opened(name, write);
}

void Charge(RunningStatement& run, uint64_t bytes) {
  run.held += bytes;
  if (run.held > g_memory_limit.load())
    throw TableError(DBIERR_SQL, "the statement's rows take more than " + std::to_string(g_memory_limit.load() >> 20) +
                                     " MiB of memory: stopped");
}

uint64_t SizeOf(sqlite3_value* v) {
  const int type = sqlite3_value_type(v);
  return 16 + (type == SQLITE_TEXT || type == SQLITE_BLOB ? static_cast<uint64_t>(sqlite3_value_bytes(v)) : 0);
}
namespace {

int Progress(void* self) {
  auto* c = static_cast<SqlConnection*>(self);
  if (c->interrupted()) return 1;
  RunningStatement* run = c->current();
  if (!run || run->internal || std::chrono::steady_clock::now() < run->deadline) return 0;
  run->over_time = true;
  return 1;
}

std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

[[noreturn]] void Refuse(const std::string& why) { throw EngineError(DBIERR_REFUSED, why); }

}  // namespace

// ---- connection ----

SqlConnection::SqlConnection() : cache_(std::make_unique<SqlCache>()) {
  int rc = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db_);
    throw EngineError(DBIERR_INTERNAL, "cannot start SQLite");
  }
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, 1 << 20);
  sqlite3_exec(db_, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  sqlite3_create_module(db_, "tarn", &kModule, this);
  sqlite3_create_function(db_, "upper", 1, flags, nullptr, UpperFn, nullptr, nullptr);
  sqlite3_create_function(db_, "lower", 1, flags, nullptr, LowerFn, nullptr, nullptr);
  sqlite3_create_function(db_, "like", 2, flags, nullptr, LikeFn, nullptr, nullptr);
  sqlite3_create_function(db_, "like", 3, flags, nullptr, LikeFn, nullptr, nullptr);
  sqlite3_create_collation(db_, "NOCASE", SQLITE_UTF8, nullptr, NoCaseCollation);
  sqlite3_create_collation(db_, "TARNDATE", SQLITE_UTF8, this, DateCollation);
  sqlite3_set_authorizer(db_, Authorize, this);
  sqlite3_progress_handler(db_, 1000, Progress, this);
}

void SqlConnection::Interrupt() {
  interrupted_.store(true, std::memory_order_relaxed);
  sqlite3_interrupt(db_);
}

SqlConnection::~SqlConnection() {
  ForgetStatements();
  sqlite3_close_v2(db_);
}

void SqlConnection::Internal(RunningStatement& run, const std::string& sql) {
  run.internal = true;
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  run.internal = false;
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if (interrupted()) Stopped();
    throw EngineError(DBIERR_SQL, "cannot bind table", {"", "", "", "SQLite: " + msg});
  }
}

std::unique_ptr<ResultSet> SqlConnection::Execute(const std::shared_ptr<const Folder>& folder,
                                                  const std::string& sql,
                                                  const DateStyle& style, std::chrono::milliseconds lock_wait) {
  if (interrupted()) Stopped();
  std::vector<Token> tokens = Tokenize(sql);
  if (std::all_of(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Token::Punct && t.text == ";"; }))
    throw EngineError(DBIERR_SQL, "empty statement");
  // SQLite skips empty statements before the first: so do the keyword checks.
  size_t lead = 0;
  while (lead < tokens.size() && tokens[lead].kind == Token::Punct && tokens[lead].text == ";") ++lead;
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(lead));
  auto word = [&](size_t i) {
    return i < tokens.size() && tokens[i].kind == Token::Word ? Upper(tokens[i].text) : std::string();
  };
  const std::string first = word(0), second = word(1);
  if (first == "CREATE") {
    if (second == "TABLE") {
      CreateTableStmt st = ParseCreateTable(sql, tokens);
      std::vector<Field> wanted;
      for (const auto& c : st.columns) wanted.push_back(c.field);
      CreateTableInFolder(folder, st.table, wanted, true);
      return nullptr;
    }
    if (second == "INDEX" || second == "UNIQUE") Refuse("index statements are not supported: the engine maintains no indexes");
    Refuse("only CREATE TABLE is supported; views, triggers and temporary objects are not");
  }
  if (first == "DROP") {
    if (second == "TABLE") {
      DropTableStmt st = ParseDropTable(sql, tokens);
      DropTableInFolder(folder, st.table, std::nullopt, st.if_exists, lock_wait);
      return nullptr;
    }
    if (second == "INDEX") Refuse("index statements are not supported: the engine maintains no indexes");
    Refuse("only DROP TABLE is supported");
  }
  for (const char* t : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"})
    if (first == t) Refuse("transactions are not available: every statement commits on its own");
  for (const char* t : {"ATTACH", "DETACH", "PRAGMA", "VACUUM", "REINDEX", "ANALYZE", "ALTER"})
    if (first == t) Refuse(first + " is not allowed");

  RunningStatement run;
  run.folder = folder;
  run.style = style;
  run.lock_deadline = std::chrono::steady_clock::now() + lock_wait;
  run.sql = sql;
  run.folded = FoldIdentifiers(sql, tokens);
  run.names = NamesIn(tokens);
  run.lifted = LiftInsertValues(sql, tokens);
  run.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_time_limit_ms.load());
  run_ = &run;
  struct Reset {
    RunningStatement*& slot;
    ~Reset() { slot = nullptr; }
  } reset{run_};
  return RunSqlite(run, tokens);
}

// Prepares the statement; each "no such table" binds that table and
// prepares again, and so does each declaration found out of date. A name
// of the statement is declared once, and found out of date once by its
// folder entry and once by its fields at the most, so its names bound the
// attempts (and its text's length its names).
void SqlConnection::Prepare(RunningStatement& run, const std::string& sql, sqlite3_stmt*& stmt) {
  const char* tail = nullptr;
  const size_t attempts = 3 * run.names.size() + 1;
  for (size_t attempt = 0;; ++attempt) {
    run.refused.clear();
    run.written.clear();
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
    if (run.bind_error) std::rethrow_exception(run.bind_error);
    if (run.error) throw *run.error;
    if (!run.stale.empty() && attempt < attempts) {
      // Compiled against a declaration that is out of date: again without it.
      sqlite3_finalize(stmt);
      stmt = nullptr;
      DropStale(run);
      continue;
    }
    if (rc == SQLITE_OK) break;
    if (interrupted()) Stopped();
    std::string msg = sqlite3_errmsg(db_);
    int offset = sqlite3_error_offset(db_);
    if (!run.refused.empty()) Refuse(run.refused);
    const std::string prefix = "no such table: ";
    if (msg.rfind(prefix, 0) == 0 && attempt < attempts) {
      Bind(run, msg.substr(prefix.size()));
      continue;
    }
    if (!run.declarations_checked && attempt < attempts && FindStaleDeclarations(run)) {
      // Compiled against fields that the table no longer has: again, with
      // the tables declared anew.
      sqlite3_finalize(stmt);
      stmt = nullptr;
      Unbind(run);
      DropStale(run);
      continue;
    }
    throw EngineError(DBIERR_SQL, "SQL statement failed",
                      {"", "", offset >= 0 ? "at character " + std::to_string(CharPosition(sql, static_cast<size_t>(offset))) : "",
                       "SQLite: " + msg});
  }
  if (!stmt) throw EngineError(DBIERR_SQL, "empty statement");
  if (tail && HasStatement(tail))
    throw EngineError(DBIERR_REFUSED, "only one statement per call: text follows the first statement",
                      {"", "", "at character " + std::to_string(CharPosition(sql, static_cast<size_t>(tail - sql.c_str()))), ""});
}
namespace {

// The literals taken out of an INSERT, each with its literal's type; the
// texts stay the run's until the statement's bindings are cleared.
void BindLifted(sqlite3_stmt* stmt, const std::vector<LiftedValue>& values) {
  for (size_t k = 0; k < values.size(); ++k) {
    const LiftedValue& v = values[k];
    const int at = static_cast<int>(k + 1);
    int rc = SQLITE_OK;
    switch (v.kind) {
      case LiftedValue::Null: rc = sqlite3_bind_null(stmt, at); break;
      case LiftedValue::Int: rc = sqlite3_bind_int64(stmt, at, v.i); break;
      case LiftedValue::Real:
      case LiftedValue::Text: rc = sqlite3_bind_text64(stmt, at, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8); break;
      case LiftedValue::Blob:
        rc = v.text.empty() ? sqlite3_bind_zeroblob(stmt, at, 0) : sqlite3_bind_blob64(stmt, at, v.text.data(), v.text.size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) throw EngineError(DBIERR_INTERNAL, "cannot bind a value of the statement", {"", "", "", sqlite3_errstr(rc)});
  }
}

// A step that failed: staged changes are dropped and the cause reported.
[[noreturn]] void StepFailed(RunningStatement& run, sqlite3* db) {
  for (auto& b : run.bindings)
    if (b->write && b->file) b->file->Rollback();
  if (run.bind_error) std::rethrow_exception(run.bind_error);
  if (run.error) throw *run.error;
  if (!run.refused.empty()) Refuse(run.refused);
  if (sqlite3_errcode(db) == SQLITE_INTERRUPT && !run.over_time) Stopped();
  if (run.over_time) {
    const int64_t ms = g_time_limit_ms.load();
    throw EngineError(DBIERR_SQL, "the statement ran longer than " +
                                      (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " seconds") +
                                      ": stopped");
  }
  throw EngineError(DBIERR_SQL, "SQL statement failed", {"", "", "", std::string("SQLite: ") + sqlite3_errmsg(db)});
}

// Runs the statement to its end; the rows it yields, as SQLite gave them.
ResultRows StepRows(RunningStatement& run, sqlite3_stmt* stmt, sqlite3* db) {
  const int ncol = sqlite3_column_count(stmt);
  ResultRows raw;
  raw.Reset(static_cast<size_t>(ncol));
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return raw;
    if (rc != SQLITE_ROW) StepFailed(run, db);
    if (ncol == 0) continue;
    const size_t row = raw.AddRow();
    uint64_t bytes = 0;
    for (int i = 0; i < ncol; ++i) {
      sqlite3_value* v = sqlite3_column_value(stmt, i);
      bytes += SizeOf(v);
      const auto c = static_cast<size_t>(i);
      switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: raw.SetInt(row, c, sqlite3_value_int64(v)); break;
        case SQLITE_FLOAT: raw.SetReal(row, c, sqlite3_value_double(v)); break;
        case SQLITE_TEXT: raw.SetBytes(row, c, ResultRows::kText, ViewOf(v).s); break;
        case SQLITE_BLOB: raw.SetBytes(row, c, ResultRows::kBlob, ViewOf(v).s); break;
        default: break;
      }
    }
    Charge(run, bytes);
  }
}

}  // namespace

std::unique_ptr<ResultSet> SqlConnection::RunSqlite(RunningStatement& run, const std::vector<Token>& tokens) {
  // Ends the statement on every path: the statement reset or finalized,
  // the tables unbound and their files closed.
  class Cleanup {
   public:
    Cleanup(SqlConnection& c, RunningStatement& r) : c_(c), r_(r) {}
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    ~Cleanup() {
      if (kept) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      } else {
        sqlite3_finalize(stmt);
      }
      c_.EndStatement(r_);
    }
    sqlite3_stmt* stmt = nullptr;
    bool kept = false;

   private:
    SqlConnection& c_;
    RunningStatement& r_;
  } cleanup(*this, run);

  DropUnseen(run, tokens);
  const std::string* text = run.lifted ? &run.lifted->text : &run.folded;
  for (int attempt = 0;; ++attempt) {
    cleanup.kept = Reuse(run, *text, cleanup.stmt);
    if (!cleanup.kept) {
      try {
        Prepare(run, *text, cleanup.stmt);
      } catch (const EngineError& e) {
        if (!run.lifted || e.code() != DBIERR_SQL) throw;
        // The statement as written, for SQLite's own error and its position.
        sqlite3_finalize(cleanup.stmt);
        cleanup.stmt = nullptr;
        run.lifted.reset();
        text = &run.folded;
        Prepare(run, *text, cleanup.stmt);
      }
      cleanup.kept = Keep(run, *text, cleanup.stmt);
    }
    if (LockBindings(run)) break;
    if (attempt >= 64)
      throw EngineError(DBIERR_BADFILE, "the tables of the statement keep changing while it is prepared; run it again");
    // A table changed since the statement was compiled against it: again,
    // with the table declared anew. A kept statement goes with the stale
    // declarations.
    if (!cleanup.kept) sqlite3_finalize(cleanup.stmt);
    cleanup.stmt = nullptr;
    cleanup.kept = false;
    Unbind(run);
    DropStale(run);
  }
  if (run.lifted) BindLifted(cleanup.stmt, run.lifted->values);
  std::vector<std::string> names;
  std::vector<const Field*> source;
  DescribeColumns(run, cleanup.stmt, names, source);
  ResultRows raw = StepRows(run, cleanup.stmt, db_);
  for (auto& b : run.bindings)
    if (b->write && b->file) b->file->Commit();
  if (names.empty()) return nullptr;
  return BuildResult(run, raw, names, source);
}

void SetStatementLimitsForTesting(std::chrono::milliseconds time, uint64_t bytes) {
  g_time_limit_ms.store(time.count());
  g_memory_limit.store(bytes);
}

void SetTableOpenedHookForTesting(std::function<void(const std::string& name, bool write)> hook) {
  g_table_opened = std::move(hook);
}


}  // namespace engine
