// What a statement may do: SQLite asks the authorizer for every table,
// function and kind of statement that it compiles. Transactions, ATTACH,
// PRAGMA, index statements and the engine's own schema are refused, and a
// declared table is bound to the statement when first named (its file is
// opened and locked with the others before the first step). Apart
// because it is the one gate every statement passes while it is compiled.
#include <sqlite3.h>

#include <cstring>

#include "engine/src/sql/connection_internal.h"

namespace engine {

namespace {

bool StartsNoCase(const char* s, const char* prefix) {
  return s && sqlite3_strnicmp(s, prefix, static_cast<int>(std::strlen(prefix))) == 0;
}

// A table that SQLite resolved to a declared virtual table is bound to the
// statement when the compilation first names it, as a new table is.
int Announce(SqlConnection& conn, RunningStatement& run, const char* table, const char* schema) {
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

}  // namespace

int Authorize(void* self, int action, const char* a1, const char* a2, const char* a3, const char*) {
  auto& conn = *static_cast<SqlConnection*>(self);
  RunningStatement* run = conn.current();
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

}  // namespace engine
