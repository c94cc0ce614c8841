// A statement's bindings to the folder's table files: each table file is
// opened and locked once per statement, for reading or for writing, and a
// declared virtual table is bound to it only when its folder entry and
// fields are still those it was declared for. Apart because the virtual
// tables, the authorizer and the statement cache all bind tables.
#include <algorithm>

#include "engine/src/sql/connection_internal.h"
#include "engine/src/sql/sql_text.h"

namespace engine {

namespace {

bool SameFields(const std::vector<Field>& a, const std::vector<Field>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].native != b[i].native || a[i].type != b[i].type ||
        a[i].length != b[i].length || a[i].decimals != b[i].decimals)
      return false;
  return true;
}

}  // namespace

// The statement's binding of the table file at `found`, opened on first
// use. The statement's target is opened for writing at once: one open and
// one lock instead of a read followed by a write.
Binding& OpenBinding(RunningStatement& run, const FoundTable& found, const std::string& name) {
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
void LockTargetFirst(RunningStatement& run) {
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
Binding* Use(RunningStatement& run, Declared& d) {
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

// Tables that the statement writes but that were bound for reading are
// opened again for writing (exclusive lock), and must not have changed.
void ReopenWritten(RunningStatement& run) {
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

}  // namespace engine
