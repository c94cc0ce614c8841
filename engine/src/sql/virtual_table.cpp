// The virtual-table module through which SQLite reads and writes the
// table files: xCreate/xConnect declare a table's columns, xBestIndex
// estimates from the row count, the cursor callbacks walk the live rows and
// decode fields on demand, and xUpdate stages changes in the file. Apart
// because it is the one place that speaks SQLite's module interface.
#include <sqlite3.h>

#include <cstdlib>
#include <exception>

#include "engine/src/file_util.h"
#include "engine/src/sql/connection_internal.h"
#include "engine/src/sql/sql_text.h"
#include "engine/src/sql/value_convert.h"

namespace engine {

namespace {

// Converts what a table layer threw into the statement's error.
void Record(RunningStatement& run, const std::exception& e) {
  if (auto* te = dynamic_cast<const TableError*>(&e))
    run.error = *te;
  else if (auto* ee = dynamic_cast<const EngineError*>(&e))
    run.error = TableError(ee->code(), ee->what());
  else
    run.error = TableError(DBIERR_INTERNAL, e.what());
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
  if (RunningStatement* run = v->conn->current()) Record(*run, e);
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", e.what());
  return SQLITE_ERROR;
}

Binding* BindingOf(sqlite3_vtab* vt) {
  auto* v = reinterpret_cast<VTab*>(vt);
  if (v->decl->bound) return v->decl->bound;
  RunningStatement* run = v->conn->current();
  if (!run) return nullptr;
  // A use that the authorizer did not announce is bound when it comes,
  // while the statement is compiled (after that it is an error).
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
  double rows = !b ? 1000.0 : static_cast<double>(b->file ? b->file->RowCount() : b->rows);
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
  RunningStatement* run = reinterpret_cast<VTab*>(vt)->conn->current();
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
      throw TableError(e.code(), "table " + b->table.name + ": " + e.what());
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

}  // namespace

const sqlite3_module kModule = MakeModule();

}  // namespace engine
