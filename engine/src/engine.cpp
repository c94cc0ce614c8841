// Handles, sessions and errors of the engine, and the calls that are not
// SQL: table copies (DbiBatchMove), table cursors and deletion.
//
// Locks: the engine lock guards the handle tables and the session formats
// and is held only to look up, add or remove; a database's lock guards its
// folder; a cursor locks its position. Statements of one database run side
// by side, each on a SQLite connection of its own from the database's pool;
// only the table files' locks keep them apart. The engine lock is never
// held while a database lock is taken.
#include "engine/src/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>

#include "engine/src/codepage.h"
#include "engine/src/cursor.h"
#include "engine/src/errors.h"
#include "engine/src/file_util.h"
#include "engine/src/folder.h"
#include "engine/src/formats.h"
#include "engine/src/table_replace.h"
#include "engine/src/sql/sql_connection.h"
#include "engine/src/sql/sql_pool.h"
#include "engine/src/sql/value_convert.h"
#include "engine/src/values.h"

namespace engine::api {

namespace {

// Reported as SYSVersion.iVersion by DbiGetSysVersion.
constexpr uint16_t kEngineVersion = 100;  // 1.00
// Limit in bytes of the Windows-1251 SQL text that DbiQPrepare takes; longer texts are refused
// with DBIERR_TEXTTOOLONG.
constexpr size_t kMaxSql = 8192;
// Limit in bytes of the folder given to DbiSetDirectory.
constexpr size_t kMaxFolder = 260;
// Limit in bytes of a table name in DbiDeleteTable, DbiOpenTable and DbiBatchMove.
constexpr size_t kMaxTableName = 260;

// Held by shared_ptr from the handle table and from each Statement made on it, so it lives on
// while a statement that found it before DbiCloseDatabase is still running.
struct Database {
  // Guards `folder` only; FolderOf and DbiSetDirectory take it, and nothing else here holds it
  // while calling out.
  std::mutex mu;  // the folder
  // Opened by DbiSetDirectory and used until the next: whatever is renamed
  // meanwhile, every file of the database is reached through it.
  std::shared_ptr<const Folder> folder;
  SqlPool sql;  // one connection for each statement running now
  // Atomic so that DbiQExec can test it without any lock.
  std::atomic<bool> closed{false};
  // Called by DbiCloseDatabase and DbiExit. The flag is set before the pool closes, so a DbiQExec
  // that checks after this point refuses instead of taking a connection from a closing pool.
  void Close() {
    closed = true;
    sql.Close();
  }
};

// Keeps its database alive through `db` until the handle is freed or DbiCloseDatabase erases it
// with the database.
struct Statement {
  std::shared_ptr<Database> db;
  // Guards `sql` and `prepared`. DbiQExec copies the text under it and runs without it, so a new
  // DbiQPrepare on the same handle can replace the text while an earlier execution runs.
  std::mutex mu;
  std::string sql;  // UTF-8
  // Set by DbiQPrepare, even for an empty text; until then DbiQExec refuses with
  // DBIERR_NOTPREPARED.
  bool prepared = false;
};

// One per DbiInitFn to DbiExit. Calls take a shared_ptr to it through Current, so a call in
// progress keeps using it after DbiExit has swapped it out.
struct Engine {
  // Guards the three handle maps and the three format records.
  std::mutex mu;
  // All three maps take keys from the single counter in NewHandle, so a handle is in at most one
  // of them; DbiSetProp relies on this to tell what a handle names.
  std::map<uint32_t, std::shared_ptr<Database>> dbs;
  std::map<uint32_t, std::shared_ptr<Statement>> stmts;
  std::map<uint32_t, std::shared_ptr<Cursor>> cursors;
  // The session formats, copied whole in and out by the DbiGet and DbiSet format calls. In this
  // file only the date record's separator and mode are read, by StyleOf.
  FMTNumber number{'.', ',', 2, 1};
  FMTDate date{{'.', 0, 0, 0}, 1, 1, 0, 1, 1};
  FMTTime time{':', 0, {'A', 'M', 0, 0, 0, 0}, {'P', 'M', 0, 0, 0, 0}, 1, 0};
};

// Guards g_engine only; it is held just long enough to read or swap that pointer.
std::mutex g_mu;
std::shared_ptr<Engine> g_engine;
// Bumped at each DbiInitFn and DbiExit and stamped on every recorded error, so DbiGetErrorInfo
// ignores a failure left over from an earlier start of the engine.
std::atomic<uint64_t> g_generation{0};
// Handles are never reused, also across restarts, so a stale handle is
// always unknown.
std::atomic<uint32_t> g_next_handle{1};

// The calling thread's last failure. Trivially destructible on purpose: a
// thread_local with a destructor would keep the library loaded.
struct ThreadError {
  // The g_generation value at the time of recording.
  uint64_t generation;
  DBIErrInfo info;
};
// One per thread, so failures on different threads do not overwrite each other.
thread_local ThreadError t_error;

// 0 is skipped because every out-handle is set to 0 when a call fails, and Find rejects 0. The
// loop repeats only when the counter yields 0.
uint32_t NewHandle() {
  uint32_t h;
  do h = g_next_handle.fetch_add(1);
  while (h == 0);
  return h;
}

// Returns a copy of the pointer so that the caller's Engine outlives a concurrent DbiExit; g_mu is
// released before any engine lock is taken.
std::shared_ptr<Engine> Current() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_engine) throw EngineError(DBIERR_NOTINITIALIZED, "the engine is not started");
  return g_engine;
}

// Looks up under the engine lock and returns the shared_ptr, so the object stays alive after the
// lock is released even if another thread closes its handle meanwhile.
template <typename T>
std::shared_ptr<T> Find(Engine& e, std::map<uint32_t, std::shared_ptr<T>>& table, uint32_t h, const char* what) {
  std::lock_guard<std::mutex> lock(e.mu);
  auto it = table.find(h);
  if (h == 0 || it == table.end())
    throw EngineError(DBIERR_INVALIDHANDLE, std::string("invalid ") + what + " handle " + std::to_string(h));
  return it->second;
}

// Null pointer arguments become DBIERR_INVALIDPARAM naming the argument.
void Require(const void* p, const char* what) {
  if (!p) throw EngineError(DBIERR_INVALIDPARAM, std::string("no ") + what + " given");
}

// A NUL-terminated 1251 text of at most `limit` bytes, as UTF-8.
std::string TextArg(const char* s, size_t limit, const char* what) {
  Require(s, what);
  // Scans at most limit + 1 bytes, so a buffer without a terminator is never read further than
  // that. With limit 260, a 260-byte name passes and a 261-byte one is refused.
  size_t n = strnlen(s, limit + 1);
  if (n > limit)
    throw EngineError(DBIERR_TEXTTOOLONG, std::string(what) + " is longer than " + std::to_string(limit) + " characters");
  // Conversion comes after the check, so the limit counts Windows-1251 bytes: 260 Cyrillic letters
  // pass even though their UTF-8 form is 520 bytes.
  return Utf8From1251(std::string_view(s, n));
}

// Truncates to size - 1 bytes and always terminates, so size must be at least 1. With size 8 and
// "Success!!", 7 bytes are copied and then the NUL. Windows-1251 has one byte per character, so
// truncation never splits a character.
void CopyText(char* dst, size_t size, const std::string& utf8) {
  std::string t = Utf8To1251(utf8);
  size_t n = std::min(t.size(), size - 1);
  std::memcpy(dst, t.data(), n);
  dst[n] = 0;
}

// Clears the whole record first, so unused contexts and the bytes after each text are zero. It
// returns the code so that callers can `return Record(...)`. Only failures, and EOF from cursor
// moves, come here: a successful call leaves the last failure in place.
DBIResult Record(uint16_t code, const std::string& what, const std::array<std::string, 4>& contexts = {}) {
  t_error.generation = g_generation.load();
  std::memset(&t_error.info, 0, sizeof t_error.info);
  t_error.info.iError = code;
  CopyText(t_error.info.szErrCode, sizeof t_error.info.szErrCode, what);
  for (size_t i = 0; i < 4; ++i) CopyText(t_error.info.szContext[i], sizeof t_error.info.szContext[i], contexts[i]);
  return code;
}

// Runs one call: every failure becomes its result code.
template <typename F>
DBIResult Guard(F&& body) {
  // The catch order matters: bad_alloc derives from std::exception and must come before it.
  // EngineError brings its four contexts; TableError's code is recorded as given, without
  // contexts.
  try {
    return body();
  } catch (const EngineError& e) {
    return Record(e.code(), e.what(), e.contexts());
  } catch (const TableError& e) {
    return Record(e.code(), e.what());
  } catch (const std::bad_alloc&) {
    return Record(DBIERR_INTERNAL, "out of memory");
  } catch (const std::exception& e) {
    return Record(DBIERR_INTERNAL, std::string("engine failure: ") + e.what());
  } catch (...) {
    return Record(DBIERR_INTERNAL, "engine failure");
  }
}

// Copies the separator and mode under the engine lock, so one statement sees a consistent pair. An
// empty separator falls back to '.'.
DateStyle StyleOf(Engine& e) {
  std::lock_guard<std::mutex> lock(e.mu);
  DateStyle s;
  s.separator = e.date.szDateSeparator[0] ? e.date.szDateSeparator[0] : '.';
  s.mode = e.date.iDateMode;
  return s;
}

// Returns the shared_ptr, so a DbiSetDirectory that swaps the folder does not change it for a call
// that has already taken it.
std::shared_ptr<const Folder> FolderOf(Database& db) {
  std::lock_guard<std::mutex> lock(db.mu);
  if (!db.folder) throw EngineError(DBIERR_NOFOLDER, "the database has no folder (DbiSetDirectory)");
  return db.folder;
}

// A null or empty type means no kind, and each caller decides what that means. The comparison is
// exact and case-sensitive: "dbase" is refused. At most `limit` bytes are read.
std::optional<TableKind> KindArg(const char* type, size_t limit) {
  if (!type) return std::nullopt;
  std::string t(type, strnlen(type, limit));
  if (t.empty()) return std::nullopt;
  if (t == "DBASE") return TableKind::Dbase;
  if (t == "PARADOX") return TableKind::Paradox;
  throw EngineError(DBIERR_NOTSUPPORTED, "table type " + Utf8From1251(t) + " is not supported (DBASE or PARADOX)");
}

// Copies a result into a table, which appears only when complete; an
// existing table of that name and kind is replaced whole, so that a crash
// leaves the old table or the new one, never none.
void CopyToTable(const std::shared_ptr<const Folder>& folder, const std::string& name, TableKind kind,
                 const ResultSet& rs, const DateStyle& style) {
  FoundTable target = NewTableFile(folder, name, kind);
  if (rs.fields.empty()) throw EngineError(DBIERR_BADFIELDDEF, "the result has no fields");
  std::vector<Field> fields = FieldsFor(target.kind, rs.fields);
  // Run by ReplaceTableInPlace or CreateTableInPlace on the new table file. It stages every row of
  // the result in order.
  auto fill = [&](TableFile& table) {
    // One row of values, reused: texts keep their memory from row to row.
    Row out(fields.size());
    for (size_t r = 0; r < rs.rows.size(); ++r) {
      // Writes into out[i] in place, so a text slot's storage is reused on the next row.
      for (size_t i = 0; i < fields.size(); ++i) CoerceStoredToField(rs.rows, r, i, fields[i], style, out[i]);
      table.StageInsert(out);
    }
  };
  // A table made by another save meanwhile is replaced in its turn.
  for (int attempt = 0;; ++attempt) {
    // Looked up again on each attempt, because the folder may have changed since the last one.
    auto existing = FindTable(folder, name, target.kind);
    // A table of another kind under this name is refused rather than replaced.
    if (existing && existing->kind != target.kind)
      throw EngineError(DBIERR_TABLEEXISTS, "table " + name + " exists already", {"table " + name, "", "", ""});
    // There are at most two attempts. If a create finds a table already there, or a replace finds
    // its table gone, the loop runs once more with a fresh lookup. Any other failure, or any
    // failure on the second attempt, is thrown.
    try {
      if (existing)
        ReplaceTableInPlace(*existing, name, fields, fill);
      else
        CreateTableInPlace(target, name, fields, fill);
      return;
    } catch (const EngineError& e) {
      // Only a DBIERR_TABLEEXISTS from a first-attempt create is retried.
      if (existing || attempt > 0 || e.code() != DBIERR_TABLEEXISTS) throw;
    } catch (const TableError& e) {
      // Deleted while the copy was being made: made anew.
      if (!existing || attempt > 0 || e.code() != kErrNoSuchTable) throw;
    }
  }
}

// The English text for each code. Unknown codes give nullptr, which DbiGetErrorString turns into a
// hexadecimal message.
const char* CodeText(DBIResult code) {
  switch (code) {
    case DBIERR_NONE: return "Success";
    case DBIERR_EOF: return "At the end of the table";
    case DBIERR_NOSUCHTABLE: return "Table does not exist";
    case DBIERR_NOSUCHFILE: return "Folder or file does not exist";
    case DBIERR_TABLELOCKED: return "Table is locked by another user";
    case DBIERR_VALUENOTFIT: return "Value does not fit its field";
    case DBIERR_BADFILE: return "Not a valid table file";
    case DBIERR_IO: return "Table file cannot be read or written";
    case DBIERR_FOREIGNINDEX: return "Table has an index that the engine does not maintain; writes are refused";
    case DBIERR_BADFIELDDEF: return "Field definition is not valid";
    case DBIERR_INVALIDHANDLE: return "Invalid handle";
    case DBIERR_NOTINITIALIZED: return "Engine is not started";
    case DBIERR_INVALIDPARAM: return "Invalid argument";
    case DBIERR_TEXTTOOLONG: return "Text is longer than its limit";
    case DBIERR_NOTSUPPORTED: return "Not supported";
    case DBIERR_SQL: return "SQL statement failed";
    case DBIERR_REFUSED: return "Statement refused by the engine";
    case DBIERR_BADNAME: return "Table name is not allowed";
    case DBIERR_TABLEEXISTS: return "Table exists already";
    case DBIERR_BADVALUE: return "Value of the wrong kind for its field";
    case DBIERR_NOFOLDER: return "Database has no folder";
    case DBIERR_BADFIELDNO: return "Field number out of range";
    case DBIERR_NOTPREPARED: return "Statement has no SQL text";
    case DBIERR_ALREADYINIT: return "Engine is already started";
    case DBIERR_INTERNAL: return "Unexpected failure inside the engine";
    default: return nullptr;
  }
}

}  // namespace

// Both arguments are ignored. Bumping the generation hides the errors threads recorded before this
// start.
DBIResult DbiInitFn(uint16_t, void*) {
  return Guard([&]() -> DBIResult {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_engine) throw EngineError(DBIERR_ALREADYINIT, "the engine is already started");
    g_engine = std::make_shared<Engine>();
    g_generation.fetch_add(1);
    return DBIERR_NONE;
  });
}

// The engine is swapped out under g_mu, so later calls fail with DBIERR_NOTINITIALIZED. Its
// databases are then closed and its maps cleared under the engine's own lock. Calls already
// holding the engine or an object from Find keep those alive until they return.
DBIResult DbiExit() {
  return Guard([&]() -> DBIResult {
    std::shared_ptr<Engine> e;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (!g_engine) throw EngineError(DBIERR_NOTINITIALIZED, "the engine is not started");
      e.swap(g_engine);
      g_generation.fetch_add(1);
    }
    std::lock_guard<std::mutex> lock(e->mu);
    for (auto& [h, db] : e->dbs) db->Close();
    e->cursors.clear();
    e->stmts.clear();
    e->dbs.clear();
    return DBIERR_NONE;
  });
}

// The version date is the build date from __DATE__. The month is found by its offset in kMonths,
// for example "Mar" at offset 6 gives 6 / 3 + 1 = 3. atoi skips the blank in a day such as " 5".
// If the date is not valid, day number 1 is used.
DBIResult DbiGetSysVersion(SYSVersion* ver) {
  return Guard([&]() -> DBIResult {
    Require(ver, "version record");
    std::memset(ver, 0, sizeof *ver);
    ver->iVersion = kEngineVersion;
    ver->iIntfLevel = 300;
    static const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* built = __DATE__;  // "Mmm dd yyyy"
    Date d{std::atoi(built + 7), static_cast<int>((std::strstr(kMonths, std::string(built, 3).c_str()) - kMonths) / 3 + 1),
           std::atoi(built + 4)};
    ver->dateVer = ValidDate(d) ? static_cast<uint32_t>(DayNumber(d)) : 1;
    // After the memset, copying size - 1 bytes leaves the final NUL in place.
    std::strncpy(ver->szVersion, "tarn engine 1.0", sizeof ver->szVersion - 1);
    return DBIERR_NONE;
  });
}

// Accepts day numbers from 1 up to that of 9999-12-31; 0 and anything beyond are refused before
// any output is written.
DBIResult DbiDateDecode(uint32_t date, uint16_t* month, uint16_t* day, int16_t* year) {
  return Guard([&]() -> DBIResult {
    Require(month, "month");
    Require(day, "day");
    Require(year, "year");
    if (date < 1 || date > DayNumber(Date{9999, 12, 31}))
      throw EngineError(DBIERR_INVALIDPARAM, "engine date " + std::to_string(date) + " is out of range");
    Date d = DateFromDayNumber(date);
    *month = static_cast<uint16_t>(d.month);
    *day = static_cast<uint16_t>(d.day);
    *year = static_cast<int16_t>(d.year);
    return DBIERR_NONE;
  });
}

// Get and Set copy the whole record under the engine lock. Set runs `check` before Current, so a
// bad record is refused with DBIERR_INVALIDPARAM even when the engine is not started.
#define TARN_FORMAT_CALLS(Name, Type, member, check)                    \
  DBIResult DbiGet##Name(Type* fmt) {                                   \
    return Guard([&]() -> DBIResult {                                   \
      Require(fmt, "format record");                                    \
      auto e = Current();                                               \
      std::lock_guard<std::mutex> lock(e->mu);                          \
      *fmt = e->member;                                                 \
      return DBIERR_NONE;                                               \
    });                                                                 \
  }                                                                     \
  DBIResult DbiSet##Name(Type* fmt) {                                   \
    return Guard([&]() -> DBIResult {                                   \
      Require(fmt, "format record");                                    \
      check;                                                            \
      auto e = Current();                                               \
      std::lock_guard<std::mutex> lock(e->mu);                          \
      e->member = *fmt;                                                 \
      return DBIERR_NONE;                                               \
    });                                                                 \
  }

// Number and time records are stored as given; only the date mode is checked, because StyleOf
// passes it to statements.
TARN_FORMAT_CALLS(NumberFormat, FMTNumber, number, (void)0)
TARN_FORMAT_CALLS(DateFormat, FMTDate, date,
                  if (fmt->iDateMode > 2) throw EngineError(DBIERR_INVALIDPARAM, "date mode must be 0, 1 or 2"))
TARN_FORMAT_CALLS(TimeFormat, FMTTime, time, (void)0)
#undef TARN_FORMAT_CALLS

DBIResult DbiOpenDatabase(const char* name, const char*, int32_t, int32_t, const char*, uint16_t, void*, void*,
                       hDBIDb* db) {
  // The new database has no folder until DbiSetDirectory, so FolderOf refuses every table or SQL
  // call on it with DBIERR_NOFOLDER.
  return Guard([&]() -> DBIResult {
    Require(db, "database handle pointer");
    *db = 0;
    auto e = Current();
    // Only a null or empty name is accepted.
    if (name && *name)
      throw EngineError(DBIERR_NOTSUPPORTED, "named databases are not supported; open the standard one and set its folder");
    auto d = std::make_shared<Database>();
    std::lock_guard<std::mutex> lock(e->mu);
    uint32_t h = NewHandle();
    e->dbs.emplace(h, std::move(d));
    *db = h;
    return DBIERR_NONE;
  });
}

// The folder is opened and cleaned before the database lock is taken, so a slow open does not
// block other calls on this database.
DBIResult DbiSetDirectory(hDBIDb h, const char* dir) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    auto db = Find(*e, e->dbs, h, "database");
    std::string given = TextArg(dir, kMaxFolder, "folder");
    std::shared_ptr<const Folder> folder;
    try {
      folder = OpenDatabaseFolder(given);
    } catch (const EngineError& err) {
      // The failure is thrown again with its code and message but with empty contexts.
      throw EngineError(err.code(), err.what(), {"", "", "", ""});
    }
    // What saves and commits that died left in the folder; what cannot be
    // removed now stays for a later open.
    try {
      // Failures of this cleanup are swallowed and do not stop DbiSetDirectory.
      RemoveAbandonedWork(*folder);
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(db->mu);
    // Calls that already took the old folder through FolderOf keep using it.
    db->folder = folder;
    return DBIERR_NONE;
  });
}

// The database's statements are erased with it; its cursors are not, since they hold their own
// result sets and stay readable. Close runs after the engine lock is released.
DBIResult DbiCloseDatabase(hDBIDb* h) {
  return Guard([&]() -> DBIResult {
    Require(h, "database handle pointer");
    auto e = Current();
    std::shared_ptr<Database> db = Find(*e, e->dbs, *h, "database");
    {
      std::lock_guard<std::mutex> lock(e->mu);
      e->dbs.erase(*h);
      for (auto it = e->stmts.begin(); it != e->stmts.end();)
        it = it->second->db == db ? e->stmts.erase(it) : std::next(it);
    }
    db->Close();
    *h = 0;
    return DBIERR_NONE;
  });
}

// The handle is checked before the language, so a bad handle is reported first.
DBIResult DbiQAlloc(hDBIDb h, int32_t lang, hDBIStmt* stmt) {
  return Guard([&]() -> DBIResult {
    Require(stmt, "statement handle pointer");
    *stmt = 0;
    auto e = Current();
    auto db = Find(*e, e->dbs, h, "database");
    if (lang != qrylangSQL) throw EngineError(DBIERR_NOTSUPPORTED, "only SQL (query language 2) is supported");
    auto s = std::make_shared<Statement>();
    s->db = db;
    std::lock_guard<std::mutex> lock(e->mu);
    uint32_t sh = NewHandle();
    e->stmts.emplace(sh, std::move(s));
    *stmt = sh;
    return DBIERR_NONE;
  });
}

// The text is checked and converted before the statement lock, so a refused text leaves the
// previous one in place.
DBIResult DbiQPrepare(hDBIStmt h, const char* sql) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    auto s = Find(*e, e->stmts, h, "statement");
    std::string text = TextArg(sql, kMaxSql, "SQL text");
    std::lock_guard<std::mutex> lock(s->mu);
    s->sql = std::move(text);
    s->prepared = true;
    return DBIERR_NONE;
  });
}

// `cur` may be null. A cursor is made only when it is given and the statement returned a result
// set; otherwise *cur stays 0.
DBIResult DbiQExec(hDBIStmt h, hDBICur* cur) {
  return Guard([&]() -> DBIResult {
    if (cur) *cur = 0;
    auto e = Current();
    auto s = Find(*e, e->stmts, h, "statement");
    std::string sql;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (!s->prepared) throw EngineError(DBIERR_NOTPREPARED, "the statement has no SQL text (DbiQPrepare)");
      sql = s->sql;
    }
    auto db = s->db;
    // Covers a statement that was found before DbiCloseDatabase erased it.
    if (db->closed) throw EngineError(DBIERR_INVALIDHANDLE, "the statement's database is closed");
    DateStyle style = StyleOf(*e);
    const std::shared_ptr<const Folder> folder = FolderOf(*db);
    std::unique_ptr<ResultSet> rs = db->sql.Take()->Execute(folder, sql, style, DefaultLockWait());
    if (cur && rs) {
      // The cursor shares the finished result set, which is read-only from here on.
      auto c = std::make_shared<Cursor>(std::shared_ptr<const ResultSet>(std::move(rs)));
      std::lock_guard<std::mutex> lock(e->mu);
      uint32_t ch = NewHandle();
      e->cursors.emplace(ch, std::move(c));
      *cur = ch;
    }
    return DBIERR_NONE;
  });
}

// Find reports an unknown handle. Erasing does not stop a DbiQExec in progress, which holds its
// own shared_ptr.
DBIResult DbiQFree(hDBIStmt* h) {
  return Guard([&]() -> DBIResult {
    Require(h, "statement handle pointer");
    auto e = Current();
    Find(*e, e->stmts, *h, "statement");
    std::lock_guard<std::mutex> lock(e->mu);
    e->stmts.erase(*h);
    *h = 0;
    return DBIERR_NONE;
  });
}

// The only property accepted is stmtLIVENESS set to 2 on a statement; every other property or
// value is refused with DBIERR_NOTSUPPORTED, even on a valid handle.
DBIResult DbiSetProp(hDBIObj obj, uint32_t prop, uint32_t value) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    bool is_stmt;
    {
      std::lock_guard<std::mutex> lock(e->mu);
      is_stmt = e->stmts.count(obj) > 0;
      if (!is_stmt && !e->dbs.count(obj) && !e->cursors.count(obj))
        throw EngineError(DBIERR_INVALIDHANDLE, "invalid handle " + std::to_string(obj));
    }
    // Result cursors are always complete when DbiQExec returns.
    if (is_stmt && prop == stmtLIVENESS && value == 2) return DBIERR_NONE;
    // The longest message is 58 characters, with 8 hexadecimal digits and a 10-digit value, so 64
    // bytes hold it with its NUL.
    char buf[64];
    std::snprintf(buf, sizeof buf, "property 0x%08X with value %u is not supported", prop, value);
    throw EngineError(DBIERR_NOTSUPPORTED, buf);
  });
}

// A null or empty type passes no kind on to DropTableInFolder.
DBIResult DbiDeleteTable(hDBIDb h, const char* name, const char* type) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    auto db = Find(*e, e->dbs, h, "database");
    std::string table = TextArg(name, kMaxTableName, "table name");
    auto kind = KindArg(type, 32);
    DropTableInFolder(FolderOf(*db), table, kind, false, DefaultLockWait());
    return DBIERR_NONE;
  });
}

// Only batCOPY from a result cursor into a table described by dst_desc is supported. The three
// record counts are set to 0 only on success.
DBIResult DbiBatchMove(BATTblDesc* src_desc, hDBICur src_cur, BATTblDesc* dst_desc, hDBICur dst_cur, int32_t mode,
                    uint16_t, uint16_t*, const char*, const char*, uint16_t, const char*, const char*, const char*,
                    uint32_t* problem_records, uint32_t* key_viol_records, uint32_t* changed_records, int32_t,
                    int32_t, uint32_t*, int32_t) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    if (mode != batCOPY) throw EngineError(DBIERR_NOTSUPPORTED, "only copy mode (4) is supported");
    if (src_desc || dst_cur) throw EngineError(DBIERR_NOTSUPPORTED, "only a copy from a cursor into a table is supported");
    Require(dst_desc, "destination descriptor");
    auto cursor = Find(*e, e->cursors, src_cur, "cursor");
    auto db = Find(*e, e->dbs, dst_desc->hDb, "database");
    // Makes sure the name ends inside szTblName before TextArg scans it.
    if (!memchr(dst_desc->szTblName, 0, sizeof dst_desc->szTblName))
      throw EngineError(DBIERR_TEXTTOOLONG, "table name is longer than 260 characters");
    std::string name = TextArg(dst_desc->szTblName, kMaxTableName, "table name");
    if (!memchr(dst_desc->szTblType, 0, sizeof dst_desc->szTblType))
      throw EngineError(DBIERR_INVALIDPARAM, "table type is not terminated");
    // An empty type makes a dBASE table.
    TableKind kind = KindArg(dst_desc->szTblType, sizeof dst_desc->szTblType).value_or(TableKind::Dbase);
    // The cursor's whole result is copied, whatever the cursor's position.
    CopyToTable(FolderOf(*db), name, kind, cursor->result(), StyleOf(*e));
    for (uint32_t* p : {problem_records, key_viol_records, changed_records})
      if (p) *p = 0;
    return DBIERR_NONE;
  });
}

// Reads every live row into memory under the table's read lock. The file, and with it the lock, is
// released at the end of the inner block, so the cursor is a snapshot that does not see later
// changes.
DBIResult DbiOpenTable(hDBIDb h, const char* name, const char* type, const char*, const char*, uint16_t, int32_t,
                    int32_t, int32_t, int32_t, void*, hDBICur* cur) {
  return Guard([&]() -> DBIResult {
    Require(cur, "cursor handle pointer");
    *cur = 0;
    auto e = Current();
    auto db = Find(*e, e->dbs, h, "database");
    std::string table = TextArg(name, kMaxTableName, "table name");
    auto kind = KindArg(type, 32);
    auto found = FindTable(FolderOf(*db), table, kind);
    if (!found)
      throw EngineError(DBIERR_NOSUCHTABLE, "table " + table + " does not exist", {"table " + table, "", "", ""});
    auto rs = std::make_shared<ResultSet>();
    {
      auto file = engine::OpenTable(*found, OpenMode::Read, DefaultLockWait());
      rs->fields = file->Fields();
      rs->rows.Reset(rs->fields.size());
      for (uint64_t r = 0; r < file->RowCount(); ++r) {
        // Rows marked deleted are left out, so cursor row numbers need not match file row numbers.
        if (!file->Live(r)) continue;
        const size_t at = rs->rows.AddRow();
        for (size_t c = 0; c < rs->fields.size(); ++c) rs->rows.Set(at, c, file->ReadField(r, c));
      }
    }
    // The name as the caller gave it, not the file's spelling.
    rs->table_name = table;
    rs->table_type = KindName(found->kind);
    auto c = std::make_shared<Cursor>(std::move(rs));
    std::lock_guard<std::mutex> lock(e->mu);
    uint32_t ch = NewHandle();
    e->cursors.emplace(ch, std::move(c));
    *cur = ch;
    return DBIERR_NONE;
  });
}

// Every cursor is a snapshot in memory, so bReadOnly is always 1. The row count is cut to 32 bits.
DBIResult DbiGetCursorProps(hDBICur h, CURProps* props) {
  return Guard([&]() -> DBIResult {
    Require(props, "cursor properties");
    auto e = Current();
    auto c = Find(*e, e->cursors, h, "cursor");
    std::memset(props, 0, sizeof *props);
    CopyText(props->szName, sizeof props->szName, c->result().table_name);
    CopyText(props->szTableType, sizeof props->szTableType, c->result().table_type);
    props->iFields = static_cast<uint16_t>(c->descs().size());
    props->iRecBufSize = c->record_size();
    props->iRecords = static_cast<uint32_t>(c->result().rows.size());
    props->bReadOnly = 1;
    return DBIERR_NONE;
  });
}

// The caller's buffer must hold as many descriptors as DbiGetCursorProps reports in iFields.
DBIResult DbiGetFieldDescs(hDBICur h, FLDDesc* descs) {
  return Guard([&]() -> DBIResult {
    Require(descs, "field descriptors");
    auto e = Current();
    auto c = Find(*e, e->cursors, h, "cursor");
    if (!c->descs().empty()) std::memcpy(descs, c->descs().data(), c->descs().size() * sizeof(FLDDesc));
    return DBIERR_NONE;
  });
}

DBIResult DbiCloseCursor(hDBICur* h) {
  return Guard([&]() -> DBIResult {
    Require(h, "cursor handle pointer");
    auto e = Current();
    Find(*e, e->cursors, *h, "cursor");
    std::lock_guard<std::mutex> lock(e->mu);
    e->cursors.erase(*h);
    *h = 0;
    return DBIERR_NONE;
  });
}

namespace {
// An EOF from a cursor move is recorded, so DbiGetErrorInfo can report it; every other code passes
// as it is.
DBIResult Moved(DBIResult rc) {
  if (rc == DBIERR_EOF) return Record(DBIERR_EOF, "no further record");
  return rc;
}
}  // namespace

DBIResult DbiSetToBegin(hDBICur h) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    return Find(*e, e->cursors, h, "cursor")->SetToBegin();
  });
}

DBIResult DbiGetNextRecord(hDBICur h, int32_t, uint8_t* buf, void*) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    return Moved(Find(*e, e->cursors, h, "cursor")->Next(buf));
  });
}

DBIResult DbiGetPriorRecord(hDBICur h, int32_t, uint8_t* buf, void*) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    return Moved(Find(*e, e->cursors, h, "cursor")->Prior(buf));
  });
}

DBIResult DbiGetRelativeRecord(hDBICur h, int32_t offset, int32_t, uint8_t* buf, void*) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    return Moved(Find(*e, e->cursors, h, "cursor")->Relative(offset, buf));
  });
}

DBIResult DbiGetRecordCount(hDBICur h, uint32_t* count) {
  return Guard([&]() -> DBIResult {
    Require(count, "count");
    auto e = Current();
    *count = static_cast<uint32_t>(Find(*e, e->cursors, h, "cursor")->result().rows.size());
    return DBIERR_NONE;
  });
}

DBIResult DbiGetField(hDBICur h, uint16_t field, uint8_t* buf, void* dest, int32_t* blank) {
  return Guard([&]() -> DBIResult {
    auto e = Current();
    Find(*e, e->cursors, h, "cursor")->GetField(field, buf, dest, blank);
    return DBIERR_NONE;
  });
}

// Rejects a precision over 64, or a value in the low six bits of iSignSpecialPlaces over 64,
// before any conversion.
DBIResult DbiBcdToFloat(FMTBcd* bcd, double* value) {
  return Guard([&]() -> DBIResult {
    Require(bcd, "BCD value");
    Require(value, "result");
    if (bcd->iPrecision > 64 || (bcd->iSignSpecialPlaces & 0x3F) > 64)
      throw EngineError(DBIERR_INVALIDPARAM, "BCD value is not valid");
    *value = BcdToDouble(*bcd);
    return DBIERR_NONE;
  });
}

// Not wrapped in Guard, so it never overwrites the error it reports, and it works without a
// started engine. Reading does not clear the error. A failure from an earlier generation, or none,
// gives a zeroed record.
DBIResult DbiGetErrorInfo(int32_t, DBIErrInfo* info) {
  if (!info) return DBIERR_INVALIDPARAM;
  if (t_error.generation == g_generation.load() && t_error.info.iError != 0)
    *info = t_error.info;
  else
    std::memset(info, 0, sizeof *info);
  return DBIERR_NONE;
}

// The caller's buffer must hold 128 bytes. The memset leaves byte 127 as the terminator after
// strncpy. An unknown code such as 0x1234 gives "Unknown engine result code 0x1234".
DBIResult DbiGetErrorString(DBIResult code, char* text) {
  if (!text) return DBIERR_INVALIDPARAM;
  std::memset(text, 0, 128);
  const char* t = CodeText(code);
  if (t)
    std::strncpy(text, t, 127);
  else
    std::snprintf(text, 128, "Unknown engine result code 0x%04X", code);
  return DBIERR_NONE;
}

}  // namespace engine::api
