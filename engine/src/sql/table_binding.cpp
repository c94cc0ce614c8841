// A statement's bindings to the folder's table files. While the statement
// is compiled its tables are only named, and nothing is locked: a declared
// table is bound when its folder entry is still the one it was declared
// for, a new one after a look at its header (under a lock let go at once).
// Before its first step every table of the statement is opened and locked
// at once, each in its final mode, in the one order that every statement
// follows, and checked against what was compiled: so no two statements
// wait for each other in a circle. Apart because the virtual tables, the
// authorizer and the statement cache all bind tables.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "engine/src/file_util.h"
#include "engine/src/sql/connection_internal.h"
#include "engine/src/sql/sql_text.h"
#include "engine/src/table_replace.h"

namespace engine {

bool SameFields(const std::vector<Field>& a, const std::vector<Field>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].native != b[i].native || a[i].type != b[i].type ||
        a[i].length != b[i].length || a[i].decimals != b[i].decimals)
      return false;
  return true;
}

namespace {

// Once the statement's tables are locked, a table that it names is a fault
// of the engine: waiting for its lock then could close a circle.
void CheckNotLocked(const RunningStatement& run, const std::string& name) {
  if (run.locked) throw TableError(DBIERR_INTERNAL, "table " + name + " was named after the statement's tables were locked");
}

Binding* BoundTo(RunningStatement& run, const FoundTable& found) {
  for (auto& b : run.bindings)
    if (b->table == found) return b.get();
  return nullptr;
}

Binding& Add(RunningStatement& run, const FoundTable& found, const std::vector<Field>& fields, uint64_t rows) {
  auto b = std::make_unique<Binding>();
  b->table = found;
  b->fields = fields;
  b->rows = rows;
  for (const auto& f : b->fields) b->columns.push_back(SqlName(f.name));
  run.bindings.push_back(std::move(b));
  return *run.bindings.back();
}

bool Writes(const RunningStatement& run, const Binding& b) {
  for (const auto& written : run.written)
    for (const auto& name : b.sql_names)
      if (EqualNoCase(name, written)) return true;
  return false;
}

std::string NameOf(const Binding& b) { return b.sql_names.empty() ? b.table.name : b.sql_names.front(); }

// One file of the statement, open and locked, and the bindings that name
// it: `owner`'s descriptor, opened for writing when any of them writes.
struct Opened {
  std::vector<Binding*> names;
  Binding* owner = nullptr;
  UniqueFd fd;
  struct stat st {};
  bool write = false;
};

// Opens every binding's file for its mode and locks them all in order.
// Bindings of one file (by its identity: two names of it, a hard link's
// too) get one descriptor, locked once in the stronger mode, so that the
// statement never waits for a lock that it holds itself.
std::vector<Opened> OpenAndLock(RunningStatement& run) {
  std::vector<Opened> files;
  files.reserve(run.bindings.size());
  for (auto& b : run.bindings) {
    b->write = Writes(run, *b);
    const std::string& name = b->table.name;
    struct stat st;
    UniqueFd fd = OpenTableFile(*b->table.folder, name, b->write ? O_RDWR : O_RDONLY, "table " + name, &st);
    auto same = std::find_if(files.begin(), files.end(), [&](const Opened& f) {
      return f.st.st_dev == st.st_dev && f.st.st_ino == st.st_ino;
    });
    if (same == files.end()) {
      files.push_back({{b.get()}, b.get(), std::move(fd), st, b->write});
      continue;
    }
    if (same->owner->table.kind != b->table.kind)
      throw TableError(kErrBadFile, "table " + name + " is the file of table " + same->owner->table.name +
                                        ", which is of the other format");
    same->names.push_back(b.get());
    if (b->write && !same->write) {
      same->owner = b.get();
      same->fd = std::move(fd);
      same->write = true;
    }
  }
  std::vector<FileToLock> set;
  set.reserve(files.size());
  for (const Opened& f : files) set.push_back({f.fd.get(), f.write, f.owner->table.name});
  LockFilesInOrder(set, run.lock_deadline);
  return files;
}

}  // namespace

Binding& BindNew(RunningStatement& run, const FoundTable& found) {
  if (Binding* b = BoundTo(run, found)) return *b;
  CheckNotLocked(run, found.name);
  // Its fields, for SQLite to compile against, from its header.
  auto file = OpenTable(found, OpenMode::Read, run.LockWaitLeft());
  return Add(run, found, file->Fields(), file->RowCount());
}

// Binds a declared table to the statement's file, looked up by its name as
// a new statement would. Null, and the declaration marked stale, when the
// folder entry or its fields are not those it was declared for.
Binding* Use(RunningStatement& run, Declared& d) {
  if (d.bound) return d.bound;
  if (std::find(run.stale.begin(), run.stale.end(), &d) != run.stale.end()) return nullptr;
  CheckNotLocked(run, d.name);
  auto found = FindTable(run.folder, d.name);
  Binding* b = nullptr;
  if (found && *found == d.table) {
    b = BoundTo(run, *found);
    if (!b)
      b = &Add(run, *found, d.fields, d.rows);
    else if (!SameFields(b->fields, d.fields))
      b = nullptr;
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

bool LockBindings(RunningStatement& run) {
  std::set<std::string> recovered;
  for (;;) {
    std::vector<Opened> files = OpenAndLock(run);
    // A file replaced or deleted while we waited, or one that a replacement
    // left half done: all are let go, and taken again within the same bound.
    const bool late = std::chrono::steady_clock::now() >= run.lock_deadline;
    bool again = false;
    const FoundTable* recover = nullptr;
    for (auto& f : files) {
      if (::fstat(f.fd.get(), &f.st) != 0) ThrowIo("cannot open table " + f.owner->table.name, errno);  // its size under the lock
      for (Binding* b : f.names) {
        const FoundTable& table = b->table;
        const std::string& name = table.name;
        const std::string what = "table " + name;
        const NameNow now = WhatNameStandsFor(*table.folder, name, f.st, what);
        if (now == NameNow::Other && late) throw TableError(kErrTableLocked, "table locked: " + name);
        again = again || now != NameNow::Same;
        if (now == NameNow::Same && !recover && !recovered.count(name) &&
            NeedsRecovery(*table.folder, name, f.write ? OpenMode::Write : OpenMode::Read, f.fd.get()))
          recover = &table;
      }
    }
    if (recover) {
      const FoundTable table = *recover;
      files.clear();
      recovered.insert(table.name);
      FinishLeftReplacement(*table.folder, table.name, run.lock_deadline);  // holding no other lock
      continue;
    }
    if (again) continue;
    bool changed = false;
    for (auto& f : files) {
      std::shared_ptr<TableFile> file =
          OpenLockedTable(f.owner->table, f.write ? OpenMode::Write : OpenMode::Read, std::move(f.fd), f.st);
      for (Binding* named : f.names) {
        Binding& b = *named;
        b.file = file;
        if (!SameFields(b.file->Fields(), b.fields)) {
          // Compiled against other fields: its declarations go, and the
          // statement is compiled again.
          for (Declared* d : run.used)
            if (d->bound == &b) run.stale.push_back(d);
          changed = true;
          continue;
        }
        if (b.write && b.file->HasForeignIndex())
          throw TableError(kErrForeignIndex, "table " + NameOf(b) + " has an index file that the engine does not maintain; writes are refused");
        b.rows = b.file->RowCount();
        b.next_rowid = static_cast<int64_t>(b.rows) + 1;
        for (Declared* d : run.used)
          if (d->bound == &b) d->rows = b.rows;
      }
    }
    if (changed) return false;
    run.locked = true;
    for (auto& b : run.bindings) TableOpened(NameOf(*b), b->write);
    return true;
  }
}

}  // namespace engine
