// Dispatch to the dBASE and the Paradox layer.
#include "engine/src/formats.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "engine/src/dbase/dbase_table.h"
#include "engine/src/errors.h"
#include "engine/src/file_util.h"
#include "engine/src/folder.h"
#include "engine/src/paradox/paradox_table.h"
#include "engine/src/table_replace.h"

namespace engine {

const char* KindName(TableKind kind) { return kind == TableKind::Dbase ? "DBASE" : "PARADOX"; }
const char* KindExtension(TableKind kind) { return kind == TableKind::Dbase ? "dbf" : "db"; }

std::unique_ptr<TableFile> OpenTable(TableKind kind, const std::string& path, OpenMode mode,
                                     std::chrono::milliseconds lock_wait) {
  if (kind == TableKind::Dbase) return OpenDbaseTable(path, mode, lock_wait);
  return OpenParadoxTable(path, mode, lock_wait);
}

void CreateTable(TableKind kind, const std::string& path, const std::vector<Field>& fields) {
  if (kind == TableKind::Dbase) return CreateDbaseTable(path, fields);
  CreateParadoxTable(path, fields);
}

std::vector<std::string> CompanionFiles(TableKind kind, const std::string& path) {
  if (kind == TableKind::Dbase) return DbaseCompanionFiles(path);
  return ParadoxCompanionFiles(path);
}

std::vector<Field> FieldsFor(TableKind kind, const std::vector<Field>& wanted) {
  if (kind == TableKind::Dbase) return DbaseFieldsFor(wanted);
  return ParadoxFieldsFor(wanted);
}

namespace {
// The new table under `base` in a work folder, filled and committed.
std::string BuildAside(const TableWorkFolder& work, TableKind kind, const std::string& base,
                       const std::vector<Field>& fields, const std::function<void(TableFile&)>& fill) {
  const std::string temp_path = work.path() + "/" + base;
  CreateTable(kind, temp_path, fields);
  if (fill) {
    auto table = OpenTable(kind, temp_path, OpenMode::Write, DefaultLockWait());
    fill(*table);
    table->Commit();
  }
  return temp_path;
}
}  // namespace

void CreateTableInPlace(const std::string& folder, const std::string& name, const std::string& path, TableKind kind,
                        const std::vector<Field>& fields, const std::function<void(TableFile&)>& fill) {
  // Made under its final name (formats that record their own name in the
  // file get it right).
  TableWorkFolder work(folder, "table " + name);
  const std::string temp_path = BuildAside(work, kind, BaseName(path), fields, fill);
  // One table at a time is put in place: another of the same name must not
  // take this one's companions for stale ones.
  static std::mutex put_in_place;
  std::lock_guard<std::mutex> placing(put_in_place);
  std::vector<std::pair<std::string, std::string>> moved;
  auto undo = [&]() {
    for (auto& [from, to] : moved) ::rename(to.c_str(), from.c_str());
  };
  auto move = [](const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
  };
  // Companions first, the table file last: the table appears complete or not at all.
  for (const auto& c : CompanionFiles(kind, temp_path)) {
    std::string to = folder + "/" + BaseName(c);
    if (!move(c, to)) {
      // A companion left behind by a table that no longer exists is stale.
      if (errno == EEXIST && !FindTable(folder, name, kind) && ::unlink(to.c_str()) == 0 && move(c, to)) {
        moved.emplace_back(c, to);
        continue;
      }
      undo();
      throw EngineError(DBIERR_TABLEEXISTS, "cannot put table " + name + " in place: " + BaseName(to) + " exists");
    }
    moved.emplace_back(c, to);
  }
  if (!move(temp_path, path)) {
    int err = errno;
    undo();
    if (err == EEXIST) throw EngineError(DBIERR_TABLEEXISTS, "table " + name + " exists already");
    throw EngineError(DBIERR_IO, "cannot put table " + name + " in place: " + std::strerror(err));
  }
}

void ReplaceTableInPlace(const std::string& folder, const std::string& name, const std::string& path, TableKind kind,
                         const std::vector<Field>& fields, const std::function<void(TableFile&)>& fill) {
  TableWorkFolder work(folder, "table " + name);
  const std::string temp_path = BuildAside(work, kind, BaseName(path), fields, fill);
  // Whole on disk before the journal says to take it.
  for (const std::string& f : ListFolder(work.path())) {
    UniqueFd fd(::open((work.path() + "/" + f).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
      throw EngineError(DBIERR_IO, "cannot write table " + name + ": " + std::strerror(errno));
  }
  ReplaceStepForTesting("built");
  // The old table's lock keeps its readers and writers out until the new
  // one is in place; the new file's lock then keeps those that find it
  // waiting until its companions are in place and the stale ones gone.
  UniqueFd old = OpenTableForWriting(path, std::chrono::steady_clock::now() + DefaultLockWait());
  UniqueFd fresh(::open(temp_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fresh || !TryLockWholeFile(fresh.get(), true))
    throw EngineError(DBIERR_IO, "cannot lock the new table " + name);
  std::vector<FileMove> moves;
  std::set<std::string> replaced;
  for (const auto& c : CompanionFiles(kind, temp_path)) {
    moves.push_back({c, folder + "/" + BaseName(c)});
    replaced.insert(BaseName(c));
  }
  moves.push_back({temp_path, path});
  std::vector<std::string> stale;
  for (const auto& c : CompanionFiles(kind, path))
    if (!replaced.count(BaseName(c))) stale.push_back(c);
  try {
    ReplaceTableFiles(path, moves, stale);
  } catch (...) {
    if (ReplacementPending(path)) work.Keep();
    throw;
  }
}

void DeleteTableFiles(TableKind kind, const std::string& path, std::chrono::milliseconds lock_wait) {
  // The raw lock, not an open of the table: a damaged table can be deleted too.
  UniqueFd fd = OpenTableForWriting(path, std::chrono::steady_clock::now() + lock_wait);
  for (const auto& companion : CompanionFiles(kind, path)) ::unlink(companion.c_str());
  if (::unlink(path.c_str()) != 0)
    throw TableError(kErrIo, "cannot delete table " + BaseName(path));
}

}  // namespace engine
