// The SQL layer: an in-memory SQLite connection whose tables are virtual
// tables over the folder's table files.
//
// A statement runs in four steps. Prepare: a compiled statement of the same
// text is taken when every table it uses is still the one it was compiled
// over; else the statement is compiled. A table that SQLite resolves to a
// declared virtual table is looked up in the folder and opened when the
// authorizer first sees it; each "no such table" names a table that is
// looked up, opened and declared, and the statement is compiled again.
// Lock: the tables that the statement writes are reopened for writing
// (exclusive lock). Step: rows are read through the table files; changes are
// staged in them. End: staged changes are committed, or rolled back when
// the statement failed; the tables are unbound and the files closed.
#include "engine/src/sql/sql_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <list>
#include <unordered_map>

#include "engine/src/ascii.h"
#include "engine/src/codepage.h"
#include "engine/src/errors.h"
#include "engine/src/file_util.h"
#include "engine/src/folder.h"
#include "engine/src/sql/sql_text.h"
#include "engine/src/values.h"

namespace engine {

struct Binding {
  std::vector<std::string> sql_names;
  FoundTable table;
  std::unique_ptr<TableFile> file;
  bool write = false;
  std::vector<Field> fields;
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

struct Run {
  std::string folder;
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
  std::string write_target;  // the table that INSERT, UPDATE or DELETE names
  std::string sql, folded;   // the statement as written and as SQLite sees it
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

void TableOpened(const std::string& name, bool write) {
  if (g_table_opened) g_table_opened(name, write);
}

void Charge(Run& run, uint64_t bytes) {
  run.held += bytes;
  if (run.held > g_memory_limit.load())
    throw TableError(DBIERR_SQL, "the statement's rows take more than " + std::to_string(g_memory_limit.load() >> 20) +
                                     " MiB of memory: stopped");
}

uint64_t SizeOf(sqlite3_value* v) {
  const int type = sqlite3_value_type(v);
  return 16 + (type == SQLITE_TEXT || type == SQLITE_BLOB ? static_cast<uint64_t>(sqlite3_value_bytes(v)) : 0);
}

int Progress(void* self) {
  auto* c = static_cast<SqlConnection*>(self);
  if (c->interrupted()) return 1;
  Run* run = c->current();
  if (!run || run->internal || std::chrono::steady_clock::now() < run->deadline) return 0;
  run->over_time = true;
  return 1;
}

std::string QuoteName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A name as SQLite compares names: ASCII letters without regard to case.
void NameKey(std::string_view name, std::string& key) {
  key.assign(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}
std::string NameKey(std::string_view name) {
  std::string key;
  NameKey(name, key);
  return key;
}

bool StartsNoCase(const char* s, const char* prefix) {
  return s && sqlite3_strnicmp(s, prefix, static_cast<int>(std::strlen(prefix))) == 0;
}

// ---- virtual table module ----

// Converts what a table layer threw into the statement's error.
void Record(Run& run, const std::exception& e) {
  if (auto* te = dynamic_cast<const TableError*>(&e))
    run.error = *te;
  else if (auto* ee = dynamic_cast<const EngineError*>(&e))
    run.error = TableError(ee->code(), ee->what());
  else
    run.error = TableError(DBIERR_INTERNAL, e.what());
}

bool SameFields(const std::vector<Field>& a, const std::vector<Field>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].native != b[i].native || a[i].type != b[i].type ||
        a[i].length != b[i].length || a[i].decimals != b[i].decimals)
      return false;
  return true;
}

// The statement's binding of the table file at `found`, opened on first
// use. The statement's target is opened for writing at once: one open and
// one lock instead of a read followed by a write.
Binding& OpenBinding(Run& run, const FoundTable& found, const std::string& name) {
  for (auto& b : run.bindings)
    if (b->table.path == found.path) return *b;
  auto b = std::make_unique<Binding>();
  b->table = found;
  b->write = !run.write_target.empty() && EqualNoCase(name, run.write_target);
  b->file = OpenTable(found.kind, found.path, b->write ? OpenMode::Write : OpenMode::Read, run.LockWaitLeft());
  if (b->write && b->file->HasForeignIndex())
    throw TableError(kErrForeignIndex, "table " + name + " has an index file that the engine does not maintain; writes are refused");
  b->fields = b->file->Fields();
  for (const auto& f : b->fields) b->columns.push_back(SqlName(f.name));
  b->next_rowid = static_cast<int64_t>(b->file->RowCount()) + 1;
  run.bindings.push_back(std::move(b));
  TableOpened(name, run.bindings.back()->write);
  return *run.bindings.back();
}

// The table that the statement writes is locked before any it reads, so
// that statements of one text, and statements that each write one table and
// read others, take their locks in one order and never wait for each other
// in a circle. A name that is not found is left to SQLite to report.
void LockTargetFirst(Run& run) {
  if (run.write_target.empty()) return;
  std::optional<FoundTable> found;
  try {
    found = FindTable(run.folder, run.write_target);
  } catch (const std::exception&) {
    return;
  }
  if (found) OpenBinding(run, *found, run.write_target);
}

// Binds a declared table to the statement's file, looked up by its name as
// a new statement would. Null, and the declaration marked stale, when the
// folder entry or its fields are not those it was declared for.
Binding* Use(Run& run, Declared& d) {
  if (d.bound) return d.bound;
  if (std::find(run.stale.begin(), run.stale.end(), &d) != run.stale.end()) return nullptr;
  auto found = FindTable(run.folder, d.name);
  Binding* b = nullptr;
  if (found && found->path == d.table.path && found->kind == d.table.kind) {
    b = &OpenBinding(run, *found, d.name);
    if (!SameFields(b->fields, d.fields)) b = nullptr;
  }
  if (!b) {
    run.stale.push_back(&d);
    return nullptr;
  }
  b->sql_names.push_back(d.name);
  d.bound = b;
  run.used.push_back(&d);
  return b;
}

struct VTab {
  sqlite3_vtab base;
  SqlConnection* conn;
  Declared* decl;
};

// Fields are decoded when SQLite asks for them, so a statement pays only for
// the columns it reads; each is decoded once per row (a WHERE and the result
// may both ask for one).
struct VCursor {
  sqlite3_vtab_cursor base;
  int64_t row = -1;
  bool eof = true;
  TableFile* file = nullptr;        // the binding's, as of the last Advance
  uint64_t serial = 0;              // counts the rows the cursor has stood on
  std::vector<Value> values;        // by field: the value decoded for the row ...
  std::vector<uint64_t> decoded;    // ... when this equals serial
};

int Fail(sqlite3_vtab* vt, const std::exception& e) {
  auto* v = reinterpret_cast<VTab*>(vt);
  if (Run* run = v->conn->current()) Record(*run, e);
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", e.what());
  return SQLITE_ERROR;
}

Binding* BindingOf(sqlite3_vtab* vt) {
  auto* v = reinterpret_cast<VTab*>(vt);
  if (v->decl->bound) return v->decl->bound;
  Run* run = v->conn->current();
  if (!run) return nullptr;
  // A use that the authorizer did not announce is bound when it comes.
  try {
    return Use(*run, *v->decl);
  } catch (...) {
    run->bind_error = std::current_exception();
    return nullptr;
  }
}

int VCreate(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err) {
  auto* conn = static_cast<SqlConnection*>(aux);
  Declared* d = argc >= 4 ? conn->Declaration(std::strtoull(argv[3], nullptr, 10)) : nullptr;
  if (!d) {
    *err = sqlite3_mprintf("table is not bound");
    return SQLITE_ERROR;
  }
  std::string decl = "CREATE TABLE x(";
  for (size_t i = 0; i < d->fields.size(); ++i) {
    decl += (i ? "," : "") + QuoteName(SqlName(d->fields[i].name));
    // Dates compare as dates also with literals in the session's format.
    if (d->fields[i].type == FieldType::Date || d->fields[i].type == FieldType::Timestamp) decl += " COLLATE TARNDATE";
  }
  decl += ")";
  int rc = sqlite3_declare_vtab(db, decl.c_str());
  if (rc != SQLITE_OK) {
    *err = sqlite3_mprintf("%s", sqlite3_errmsg(db));
    return rc;
  }
  auto* vt = new VTab{};
  vt->conn = conn;
  vt->decl = d;
  *out = &vt->base;
  return SQLITE_OK;
}

int VDisconnect(sqlite3_vtab* vt) {
  delete reinterpret_cast<VTab*>(vt);
  return SQLITE_OK;
}

int VBestIndex(sqlite3_vtab* vt, sqlite3_index_info* info) {
  Binding* b = BindingOf(vt);
  double rows = b && b->file ? static_cast<double>(b->file->RowCount()) : 1000.0;
  info->estimatedCost = rows + 1;
  info->estimatedRows = static_cast<sqlite3_int64>(rows) + 1;
  return SQLITE_OK;
}

int VOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new VCursor{};
  *out = &c->base;
  return SQLITE_OK;
}

int VClose(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<VCursor*>(cur);
  return SQLITE_OK;
}

int Advance(VCursor* c) {
  Binding* b = BindingOf(c->base.pVtab);
  if (!b || !b->file) return SQLITE_ERROR;
  try {
    TableFile& file = *b->file;
    if (c->file != &file || c->values.size() != file.Fields().size()) {
      c->file = &file;
      c->values.assign(file.Fields().size(), Value{});
      c->decoded.assign(file.Fields().size(), 0);
    }
    ++c->serial;
    const auto count = static_cast<int64_t>(file.RowCount());
    for (++c->row; c->row < count; ++c->row)
      if (file.Live(static_cast<uint64_t>(c->row))) {
        c->eof = false;
        return SQLITE_OK;
      }
    c->eof = true;
    return SQLITE_OK;
  } catch (const std::exception& e) {
    return Fail(c->base.pVtab, e);
  }
}

int VFilter(sqlite3_vtab_cursor* cur, int, const char*, int, sqlite3_value**) {
  auto* c = reinterpret_cast<VCursor*>(cur);
  c->row = -1;
  return Advance(c);
}

int VNext(sqlite3_vtab_cursor* cur) { return Advance(reinterpret_cast<VCursor*>(cur)); }
int VEof(sqlite3_vtab_cursor* cur) { return reinterpret_cast<VCursor*>(cur)->eof ? 1 : 0; }

int VColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  auto* c = reinterpret_cast<VCursor*>(cur);
  if (c->eof || i < 0 || static_cast<size_t>(i) >= c->values.size()) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const auto f = static_cast<size_t>(i);
  if (c->decoded[f] != c->serial) {
    try {
      c->values[f] = c->file->ReadField(static_cast<uint64_t>(c->row), f);
    } catch (const std::exception& e) {
      return Fail(cur->pVtab, e);
    }
    c->decoded[f] = c->serial;
  }
  ResultScalar(ctx, c->values[f]);
  return SQLITE_OK;
}

int VRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  *rowid = reinterpret_cast<VCursor*>(cur)->row;
  return SQLITE_OK;
}

int VUpdate(sqlite3_vtab* vt, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  Binding* b = BindingOf(vt);
  Run* run = reinterpret_cast<VTab*>(vt)->conn->current();
  try {
    if (!b || !run || !b->write || !b->file) throw TableError(DBIERR_INTERNAL, "table is not open for writing");
    if (argc == 1) {
      b->file->StageDelete(static_cast<uint64_t>(sqlite3_value_int64(argv[0])));
      return SQLITE_OK;
    }
    if (static_cast<size_t>(argc - 2) != b->fields.size()) throw TableError(DBIERR_INTERNAL, "wrong number of values");
    uint64_t bytes = 0;
    for (int i = 2; i < argc; ++i) bytes += SizeOf(argv[i]);
    Charge(*run, bytes);
    Row& values = b->values;
    values.resize(b->fields.size());
    try {
      for (size_t i = 0; i < values.size(); ++i) CoerceInto(ViewOf(argv[i + 2]), b->fields[i], run->style, values[i]);
    } catch (const TableError& e) {
      throw TableError(e.code(), "table " + BaseName(b->table.path) + ": " + e.what());
    }
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
      b->file->StageInsert(values);
      *rowid = b->next_rowid++;
    } else {
      sqlite3_int64 old = sqlite3_value_int64(argv[0]);
      if (sqlite3_value_type(argv[1]) != SQLITE_NULL && sqlite3_value_int64(argv[1]) != old)
        throw TableError(DBIERR_NOTSUPPORTED, "row numbers cannot be changed");
      b->file->StageUpdate(static_cast<uint64_t>(old), values);
    }
    return SQLITE_OK;
  } catch (const std::exception& e) {
    return Fail(vt, e);
  }
}

sqlite3_module MakeModule() {
  sqlite3_module m{};
  m.iVersion = 1;
  m.xCreate = VCreate;
  m.xConnect = VCreate;
  m.xBestIndex = VBestIndex;
  m.xDisconnect = VDisconnect;
  m.xDestroy = VDisconnect;
  m.xOpen = VOpen;
  m.xClose = VClose;
  m.xFilter = VFilter;
  m.xNext = VNext;
  m.xEof = VEof;
  m.xColumn = VColumn;
  m.xRowid = VRowid;
  m.xUpdate = VUpdate;
  return m;
}
const sqlite3_module kModule = MakeModule();

// ---- functions and collation that know Cyrillic ----

void CaseFunction(sqlite3_context* ctx, int, sqlite3_value** argv, bool upper) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string in(t ? t : "", static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  std::string out = upper ? FoldUpper(in) : FoldLower(in);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void UpperFn(sqlite3_context* c, int n, sqlite3_value** v) { CaseFunction(c, n, v, true); }
void LowerFn(sqlite3_context* c, int n, sqlite3_value** v) { CaseFunction(c, n, v, false); }

void LikeFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  auto text = [&](int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return std::string(t ? t : "", static_cast<size_t>(sqlite3_value_bytes(argv[i])));
  };
  char32_t escape = 0;
  if (argc == 3) {
    std::string e = text(2);
    size_t pos = 0;
    if (e.empty() || (escape = NextCodePoint(e, pos), pos != e.size()))
      return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
  }
  sqlite3_result_int(ctx, LikeMatch(text(0), text(1), escape) ? 1 : 0);
}

// A date or timestamp text in ISO form: session-format dates ("05.03.2001")
// and ISO timestamps without seconds become what the tables give SQL.
std::string IsoForm(std::string_view t, const DateStyle& style) {
  if (t.size() == 10 && t[4] == '-') return std::string(t);  // ISO date, the common case
  if (auto ts = ParseIsoTimestamp(t)) return t.size() == 10 ? IsoDate(ts->date) : IsoTimestamp(*ts);
  const size_t blank = t.find(' ');
  if (auto d = ParseDateInFormat(t.substr(0, blank), style.separator, style.mode)) {
    if (blank == std::string_view::npos) return IsoDate(*d);
    if (auto ms = ParseTime(t.substr(blank + 1))) return IsoTimestamp(Timestamp{*d, *ms});
  }
  return std::string(t);
}

int DateCollation(void* self, int na, const void* a, int nb, const void* b) {
  Run* run = static_cast<SqlConnection*>(self)->current();
  const DateStyle style = run ? run->style : DateStyle{};
  const std::string x = IsoForm(std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)), style);
  const std::string y = IsoForm(std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)), style);
  return x.compare(y);
}

int NoCaseCollation(void*, int na, const void* a, int nb, const void* b) {
  return CompareNoCase(std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)),
                       std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)));
}

// A table that SQLite resolved to a declared virtual table is bound to the
// statement's file when the compilation first names it, as a new table is.
int Announce(SqlConnection& conn, Run& run, const char* table, const char* schema) {
  if (!table || (schema && std::strcmp(schema, "temp") != 0)) return SQLITE_OK;
  Declared* d = conn.DeclarationNamed(table);
  if (!d || d->bound) return SQLITE_OK;
  try {
    Use(run, *d);
  } catch (...) {
    run.bind_error = std::current_exception();
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

int Authorize(void* self, int action, const char* a1, const char* a2, const char* a3, const char*) {
  auto& conn = *static_cast<SqlConnection*>(self);
  Run* run = conn.current();
  if (!run || run->internal) return SQLITE_OK;
  auto deny = [&](const char* why) {
    if (run->refused.empty()) run->refused = why;
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      // fts3_tokenizer hands out and takes raw code pointers; load_extension
      // loads code. Neither is for clients.
      if (a2 && (sqlite3_stricmp(a2, "fts3_tokenizer") == 0 || sqlite3_stricmp(a2, "load_extension") == 0))
        return deny("this function is not available");
      return SQLITE_OK;
    case SQLITE_READ:
      if (StartsNoCase(a1, "sqlite_") || StartsNoCase(a1, "pragma_")) return deny("the engine's own schema cannot be read");
      return Announce(conn, *run, a1, a3);
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (StartsNoCase(a1, "sqlite_")) return deny("the engine's own schema cannot be written");
      if (a1) run->written.emplace_back(a1);
      return Announce(conn, *run, a1, a3);
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return deny("transactions are not available: every statement commits on its own");
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return deny("ATTACH and DETACH are not allowed");
    case SQLITE_PRAGMA:
      return deny("PRAGMA is not allowed");
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_REINDEX:
      return deny("index statements are not supported: the engine maintains no indexes");
    default:
      return deny("this kind of statement is not allowed");
  }
}

std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// The table named by INSERT [OR ...] INTO t, REPLACE INTO t, UPDATE [OR ...] t
// or DELETE FROM t; empty for anything else.
std::string WriteTarget(const std::vector<Token>& t) {
  auto word = [&](size_t i) { return i < t.size() && t[i].kind == Token::Word ? Upper(t[i].text) : std::string(); };
  auto name = [&](size_t i) {
    return i < t.size() && (t[i].kind == Token::Word || t[i].kind == Token::Quoted) ? t[i].text : std::string();
  };
  size_t i = 1;
  const std::string first = word(0);
  if (first == "INSERT" || first == "REPLACE" || first == "UPDATE") {
    if (word(i) == "OR") i += 2;
    if (first != "UPDATE") {
      if (word(i) != "INTO") return {};
      ++i;
    }
  } else if (first == "DELETE") {
    if (word(i) != "FROM") return {};
    ++i;
  } else {
    return {};
  }
  if (i + 1 < t.size() && t[i + 1].kind == Token::Punct && t[i + 1].text == ".") return {};
  return name(i);
}

[[noreturn]] void Refuse(const std::string& why) { throw EngineError(DBIERR_REFUSED, why); }

// Field types of a result column, from its values or from its source field.
struct ColumnStats {
  bool any_text = false, any_blob = false, all_int32 = true;
  size_t longest = 0;  // in Windows-1251 bytes
};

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

Declared* SqlConnection::Declaration(uint64_t id) const {
  auto it = cache_->by_id.find(id);
  return it == cache_->by_id.end() ? nullptr : it->second.get();
}

Declared* SqlConnection::DeclarationNamed(std::string_view name) const {
  if (cache_->by_name.empty()) return nullptr;
  std::string& key = cache_->key;
  NameKey(name, key);
  auto it = cache_->by_name.find(key);
  return it == cache_->by_name.end() ? nullptr : it->second;
}

void SqlConnection::ForgetStatements() {
  for (auto& [text, c] : cache_->statements) sqlite3_finalize(c.stmt);
  cache_->statements.clear();
  cache_->lru.clear();
}

void SqlConnection::Internal(Run& run, const std::string& sql) {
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

void SqlConnection::Bind(Run& run, const std::string& name) {
  auto found = FindTable(run.folder, name);
  if (!found) throw EngineError(DBIERR_NOSUCHTABLE, "table " + name + " does not exist", {"table " + name, "", "", ""});
  Declare(run, name, OpenBinding(run, *found, name));
}

void SqlConnection::Declare(Run& run, const std::string& name, Binding& b) {
  // A new table changes SQLite's schema, which every compiled statement
  // depends on.
  ForgetStatements();
  auto owned = std::make_unique<Declared>();
  Declared& d = *owned;
  d.id = cache_->next_id++;
  d.name = name;
  d.table = b.table;
  d.fields = b.fields;
  cache_->by_id.emplace(d.id, std::move(owned));
  try {
    Internal(run, "CREATE VIRTUAL TABLE temp." + QuoteName(name) + " USING tarn(" + std::to_string(d.id) + ")");
  } catch (...) {
    cache_->by_id.erase(d.id);
    throw;
  }
  cache_->by_name[NameKey(name)] = &d;
  d.bound = &b;
  b.sql_names.push_back(name);
  run.used.push_back(&d);
}

void SqlConnection::Undeclare(Run& run, Declared& d) {
  ForgetStatements();
  Internal(run, "DROP TABLE temp." + QuoteName(d.name));
  const uint64_t id = d.id;
  cache_->by_name.erase(NameKey(d.name));
  cache_->by_id.erase(id);
}

void SqlConnection::DropStale(Run& run) {
  std::vector<Declared*> stale;
  stale.swap(run.stale);
  for (Declared* d : stale) Undeclare(run, *d);
}

void SqlConnection::UndeclareAll(Run& run) {
  while (!cache_->by_id.empty()) Undeclare(run, *cache_->by_id.begin()->second);
}

// Declarations that a statement would not see as it sees a new table are
// dropped before it is compiled, so that it binds them afresh:
// - a name qualified by "temp" names no table of the folder, but would
//   find a declared one;
// - SQLite matches names without regard to ASCII case, where the folder
//   lookup prefers the exact spelling, which may be another file.
void SqlConnection::DropUnseen(Run& run, const std::vector<Token>& tokens) {
  if (cache_->by_id.empty()) return;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != Token::Word && t.kind != Token::Quoted) continue;
    if (t.kind == Token::Word && t.text[0] >= '0' && t.text[0] <= '9') continue;
    if (i + 1 < tokens.size() && tokens[i + 1].kind == Token::Punct && tokens[i + 1].text == "." &&
        sqlite3_stricmp(t.text.c_str(), "temp") == 0)
      return UndeclareAll(run);
    const std::string name = SqlName(t.text);
    if (Declared* d = DeclarationNamed(name); d && d->name != name) Undeclare(run, *d);
  }
}

std::unique_ptr<ResultSet> SqlConnection::Execute(const std::string& folder, const std::string& sql,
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

  Run run;
  run.folder = folder;
  run.style = style;
  run.lock_deadline = std::chrono::steady_clock::now() + lock_wait;
  run.write_target = WriteTarget(tokens);
  run.sql = sql;
  run.folded = FoldIdentifiers(sql, tokens);
  run.lifted = LiftInsertValues(sql, tokens);
  run.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_time_limit_ms.load());
  run_ = &run;
  struct Reset {
    Run*& slot;
    ~Reset() { slot = nullptr; }
  } reset{run_};
  return RunSqlite(run, tokens);
}

// Prepares the statement; each "no such table" binds that table and
// prepares again.
void SqlConnection::Prepare(Run& run, const std::string& sql, sqlite3_stmt*& stmt) {
  const char* tail = nullptr;
  for (int attempt = 0;; ++attempt) {
    run.refused.clear();
    run.written.clear();
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
    if (run.bind_error) std::rethrow_exception(run.bind_error);
    if (run.error) throw *run.error;
    if (!run.stale.empty() && attempt < 64) {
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
    if (msg.rfind(prefix, 0) == 0 && attempt < 64) {
      Bind(run, msg.substr(prefix.size()));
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

// Kept between statements, per connection.
constexpr size_t kMaxKeptStatements = 64;
constexpr size_t kMaxKeptText = 16384;
constexpr size_t kMaxDeclared = 256;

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

// Tables that the statement writes but that were bound for reading are
// opened again for writing (exclusive lock), and must not have changed.
void ReopenWritten(Run& run) {
  for (const auto& name : run.written) {
    Binding* b = run.Find(name);
    if (!b || b->write) continue;
    b->file.reset();
    b->file = OpenTable(b->table.kind, b->table.path, OpenMode::Write, run.LockWaitLeft());
    const auto& now = b->file->Fields();
    bool same = now.size() == b->fields.size();
    for (size_t i = 0; same && i < now.size(); ++i)
      same = now[i].name == b->fields[i].name && now[i].type == b->fields[i].type && now[i].length == b->fields[i].length;
    if (!same) throw TableError(DBIERR_BADFILE, "table " + name + " changed while the statement was prepared; run it again");
    if (b->file->HasForeignIndex())
      throw TableError(kErrForeignIndex, "table " + name + " has an index file that the engine does not maintain; writes are refused");
    b->write = true;
    TableOpened(name, true);
  }
}

// The name of each result column and, for a plain column reference, its
// source field.
void DescribeColumns(Run& run, sqlite3_stmt* stmt, std::vector<std::string>& names,
                     std::vector<const Field*>& source) {
  const int ncol = sqlite3_column_count(stmt);
  source.assign(static_cast<size_t>(ncol), nullptr);
  names.assign(static_cast<size_t>(ncol), std::string());
  for (int i = 0; i < ncol; ++i) {
    const char* n = sqlite3_column_name(stmt, i);
    names[static_cast<size_t>(i)] = n ? n : "";
    // An alias or expression keeps its spelling from the statement as written.
    std::string& name = names[static_cast<size_t>(i)];
    if (run.folded.size() == run.sql.size() && !name.empty() && FoldUpper(name) == name && FoldLower(name) != name) {
      size_t at = run.folded.find(name);
      if (at != std::string::npos && FoldUpper(run.sql.substr(at, name.size())) == name)
        name = run.sql.substr(at, name.size());
    }
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* column = sqlite3_column_origin_name(stmt, i);
    if (!table || !column) continue;
    Binding* b = run.Find(table);
    if (!b) continue;
    for (size_t f = 0; f < b->columns.size(); ++f)
      if (EqualNoCase(b->columns[f], column)) {
        source[static_cast<size_t>(i)] = &b->fields[f];
        if (EqualNoCase(names[static_cast<size_t>(i)], b->columns[f])) names[static_cast<size_t>(i)] = b->fields[f].name;
        break;
      }
  }
}

// A step that failed: staged changes are dropped and the cause reported.
[[noreturn]] void StepFailed(Run& run, sqlite3* db) {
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
ResultRows StepRows(Run& run, sqlite3_stmt* stmt, sqlite3* db) {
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

// A cell of the rows as SQLite gave them.
ScalarView RawCell(const ResultRows& raw, size_t r, size_t c) {
  ScalarView s;
  switch (raw.kind(r, c)) {
    case ResultRows::kInt: s.kind = Scalar::Int; s.i = raw.Int(r, c); break;
    case ResultRows::kReal: s.kind = Scalar::Real; s.r = raw.Real(r, c); break;
    case ResultRows::kText: s.kind = Scalar::Text; s.s = raw.Bytes(r, c); break;
    case ResultRows::kBlob: s.kind = Scalar::Bytes; s.s = raw.Bytes(r, c); break;
    default: break;
  }
  return s;
}

size_t Length1251(std::string_view utf8) { return IsAscii(utf8) ? utf8.size() : FromUtf8(utf8, 1251).size(); }

// A plain column's values in its source field's type; false (and the
// column left to be filled again) when one of them does not fit the field.
bool FillFromSource(const Run& run, const ResultRows& raw, size_t c, const Field& src, ResultRows& out) {
  Value v;
  try {
    for (size_t r = 0; r < raw.size(); ++r) {
      CoerceInto(RawCell(raw, r, c), src, run.style, v);
      if (src.type == FieldType::String)
        if (auto* s = std::get_if<std::string>(&v); s && Length1251(*s) > src.length) return false;
      out.Set(r, c, v);
    }
  } catch (const TableError&) {
    return false;
  }
  return true;
}

// Any other column: a type that holds all its values.
Field FillDerived(const Run& run, const ResultRows& raw, size_t c, const std::string& name, ResultRows& out) {
  ColumnStats st;
  for (size_t r = 0; r < raw.size(); ++r) {
    const ScalarView s = RawCell(raw, r, c);
    switch (s.kind) {
      case Scalar::Null: break;
      case Scalar::Int: st.all_int32 = st.all_int32 && s.i >= INT32_MIN && s.i <= INT32_MAX; break;
      case Scalar::Real:
        st.all_int32 = st.all_int32 && s.r >= INT32_MIN && s.r <= INT32_MAX && s.r == std::floor(s.r);
        break;
      case Scalar::Text: st.any_text = true; break;
      case Scalar::Bytes: st.any_blob = true; break;
    }
  }
  const Field text_field{name, 0, FieldType::String, 0, 0};
  Field derived{name, 0, FieldType::Int32, 4, 0};
  if (st.any_blob)
    derived.type = FieldType::Blob, derived.length = 0;
  else if (st.any_text)
    derived.type = FieldType::String, derived.length = 1;
  else if (!st.all_int32)
    derived.type = FieldType::Float, derived.length = 8;
  Value v;
  for (size_t r = 0; r < raw.size(); ++r) {
    const ScalarView s = RawCell(raw, r, c);
    if (s.kind == Scalar::Null) {
      out.SetNull(r, c);
      continue;
    }
    switch (derived.type) {
      case FieldType::Int32: out.SetInt(r, c, s.kind == Scalar::Int ? s.i : static_cast<int64_t>(s.r)); break;
      case FieldType::Float: out.SetReal(r, c, s.kind == Scalar::Int ? static_cast<double>(s.i) : s.r); break;
      case FieldType::Blob:
        CoerceInto(s, text_field, run.style, v);
        out.SetBytes(r, c, ResultRows::kBlob, std::get<std::string>(v));
        break;
      default: {
        CoerceInto(s, text_field, run.style, v);
        const std::string& t = std::get<std::string>(v);
        st.longest = std::max(st.longest, Length1251(t));
        out.SetBytes(r, c, ResultRows::kText, t);
      }
    }
  }
  if (derived.type == FieldType::String)
    derived.length = static_cast<uint16_t>(std::clamp<size_t>(st.longest, 1, 65535));
  return derived;
}

// The result in the engine's types: a plain column keeps its source field,
// any other column gets a type that holds all its values.
std::unique_ptr<ResultSet> BuildResult(const Run& run, const ResultRows& raw, const std::vector<std::string>& names,
                                       const std::vector<const Field*>& source) {
  const size_t ncol = names.size();
  auto result = std::make_unique<ResultSet>();
  result->rows.Reset(ncol);
  for (size_t r = 0; r < raw.size(); ++r) result->rows.AddRow();
  for (size_t c = 0; c < ncol; ++c) {
    if (const Field* src = source[c]; src && FillFromSource(run, raw, c, *src, result->rows)) {
      // A plain column keeps its field's type, width and decimals.
      Field field = *src;
      field.name = names[c];
      result->fields.push_back(std::move(field));
      continue;
    }
    result->fields.push_back(FillDerived(run, raw, c, names[c], result->rows));
  }
  return result;
}

}  // namespace

bool SqlConnection::Reuse(Run& run, const std::string& text, sqlite3_stmt*& stmt) {
  auto it = cache_->statements.find(text);
  if (it == cache_->statements.end()) return false;
  Compiled& c = it->second;
  for (Declared* d : c.uses) Use(run, *d);
  if (!run.stale.empty()) {
    DropStale(run);  // and with it this statement
    return false;
  }
  stmt = c.stmt;
  run.written = c.written;
  cache_->lru.splice(cache_->lru.begin(), cache_->lru, c.age);
  return true;
}

bool SqlConnection::Keep(Run& run, const std::string& text, sqlite3_stmt* stmt) {
  // A plan over several tables depends on their sizes when compiled; a
  // statement over one table or none always gets the same plan.
  if (run.used.size() > 1 || text.size() > kMaxKeptText || cache_->statements.count(text)) return false;
  if (cache_->statements.size() >= kMaxKeptStatements) {
    auto old = cache_->statements.find(cache_->lru.back());
    sqlite3_finalize(old->second.stmt);
    cache_->statements.erase(old);
    cache_->lru.pop_back();
  }
  cache_->lru.push_front(text);
  cache_->statements.emplace(text, Compiled{stmt, run.used, run.written, cache_->lru.begin()});
  return true;
}

void SqlConnection::EndStatement(Run& run) noexcept {
  for (Declared* d : run.used) d->bound = nullptr;
  run.used.clear();
  run.bindings.clear();
  try {
    DropStale(run);  // found stale by a statement that failed before it could drop them
    if (cache_->by_id.size() > kMaxDeclared) UndeclareAll(run);
  } catch (...) {
  }
}

std::unique_ptr<ResultSet> SqlConnection::RunSqlite(Run& run, const std::vector<Token>& tokens) {
  // Ends the statement on every path: the statement reset or finalized,
  // the tables unbound and their files closed.
  class Cleanup {
   public:
    Cleanup(SqlConnection& c, Run& r) : c_(c), r_(r) {}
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
    Run& r_;
  } cleanup(*this, run);

  DropUnseen(run, tokens);
  LockTargetFirst(run);
  const std::string* text = run.lifted ? &run.lifted->text : &run.folded;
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
  if (run.lifted) BindLifted(cleanup.stmt, run.lifted->values);
  ReopenWritten(run);
  std::vector<std::string> names;
  std::vector<const Field*> source;
  DescribeColumns(run, cleanup.stmt, names, source);
  ResultRows raw = StepRows(run, cleanup.stmt, db_);
  for (auto& b : run.bindings)
    if (b->write && b->file) b->file->Commit();
  if (names.empty()) return nullptr;
  return BuildResult(run, raw, names, source);
}

void CreateTableInFolder(const std::string& folder, const std::string& name, const std::vector<Field>& wanted,
                         bool names_must_fit) {
  FoundTable target = NewTablePath(folder, name, TableKind::Dbase);
  if (FindTable(folder, name, target.kind))
    throw EngineError(DBIERR_TABLEEXISTS, "table " + name + " exists already", {"table " + name, "", "", ""});
  std::vector<Field> fields = FieldsFor(target.kind, wanted);
  if (names_must_fit)
    for (size_t i = 0; i < fields.size() && i < wanted.size(); ++i)
      if (!EqualNoCase(fields[i].name, wanted[i].name))
        throw EngineError(DBIERR_BADFIELDDEF,
                          "field name " + wanted[i].name + " is not valid for " + KindName(target.kind) + " tables",
                          {"table " + name, "field " + wanted[i].name, "", "a valid name would be " + fields[i].name});
  // Built aside and moved in, so that no reader meets a half-made file.
  CreateTableInPlace(folder, name, target.path, target.kind, fields, nullptr);
}

void DropTableInFolder(const std::string& folder, const std::string& name, std::optional<TableKind> kind,
                       bool if_exists, std::chrono::milliseconds lock_wait) {
  auto found = FindTable(folder, name, kind);
  if (!found) {
    if (if_exists) return;
    throw EngineError(DBIERR_NOSUCHTABLE, "table " + name + " does not exist", {"table " + name, "", "", ""});
  }
  DeleteTableFiles(found->kind, found->path, lock_wait);
}

void SetStatementLimitsForTesting(std::chrono::milliseconds time, uint64_t bytes) {
  g_time_limit_ms.store(time.count());
  g_memory_limit.store(bytes);
}

void SetTableOpenedHookForTesting(std::function<void(const std::string& name, bool write)> hook) {
  g_table_opened = std::move(hook);
}

}  // namespace engine
