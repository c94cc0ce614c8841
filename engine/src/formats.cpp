// Dispatch to the dBASE and the Paradox layer.
#include "engine/src/formats.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::unique_ptr<TableFile> OpenLockedTable(TableKind kind, const std::string& path, OpenMode mode, UniqueFd fd,
                                           const struct stat& locked) {
  if (kind == TableKind::Dbase) return OpenLockedDbaseTable(path, mode, std::move(fd), locked);
  return OpenLockedParadoxTable(path, mode, std::move(fd));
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
// A new table built under its final name `base` in a work folder (formats
// that record their own name in the file get it right), filled and
// committed; its table file locked exclusive, so that whoever finds it in
// place waits until its companions are there too.
struct BuiltTable {
  UniqueFd lock;
  NewTableFiles files;
};

BuiltTable BuildAside(const TableWorkFolder& work, TableKind kind, const std::string& base,
                      const std::vector<Field>& fields, const std::function<void(TableFile&)>& fill) {
  const std::string temp_path = work.path() + "/" + base;
  try {
    CreateTable(kind, temp_path, fields);
    if (fill) {
      auto table = OpenTable(kind, temp_path, OpenMode::Write, DefaultLockWait());
      fill(*table);
      table->Commit();
    }
  } catch (const TableError& e) {
    // What the copy's own files say happened to them does not concern the table.
    if (e.code() != kErrIo) throw;
    throw TableError(kErrIo, "table " + base + ": the table is as it was (the new one could not be made: " + e.what() + ")");
  }
  BuiltTable built;
  built.files.work = &work;
  built.files.table = {base, base};
  for (const std::string& f : work.Files())
    if (f != base) built.files.companions.push_back({f, f});
  built.lock = UniqueFd(::openat(work.folder().fd(), base.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!built.lock || !TryLockWholeFile(built.lock.get(), true))
    throw TableError(kErrIo, "cannot lock the new table " + base);
  return built;
}
}  // namespace

void CreateTableInPlace(const std::string& folder, const std::string& name, const std::string& path, TableKind kind,
                        const std::vector<Field>& fields, const std::function<void(TableFile&)>& fill) {
  const auto dir = Folder::Open(folder);
  TableWorkFolder work(*dir, "table " + name);
  const BuiltTable built = BuildAside(work, kind, BaseName(path), fields, fill);
  try {
    CreateTableFiles(*dir, built.files);
  } catch (const TableError& e) {
    if (ReplacementPending(*dir, BaseName(path))) work.Keep();
    if (e.code() == kErrTableExists)
      throw EngineError(DBIERR_TABLEEXISTS, "table " + name + " exists already", {"table " + name, "", "", ""});
    throw;
  }
}

void ReplaceTableInPlace(const std::string& folder, const std::string& name, const std::string& path, TableKind kind,
                         const std::vector<Field>& fields, const std::function<void(TableFile&)>& fill) {
  const auto dir = Folder::Open(folder);
  TableWorkFolder work(*dir, "table " + name);
  const BuiltTable built = BuildAside(work, kind, BaseName(path), fields, fill);
  ReplaceStepForTesting("built");
  // The old table's lock keeps its readers and writers out until the new
  // one is in place; the new file's lock then keeps those that find it
  // waiting until the stale companions are gone.
  UniqueFd old = OpenTableForWriting(path, std::chrono::steady_clock::now() + DefaultLockWait());
  std::set<std::string> replaced;
  for (const FileMove& c : built.files.companions) replaced.insert(c.to);
  std::vector<std::string> stale;
  for (const auto& c : CompanionFiles(kind, path))
    if (!replaced.count(BaseName(c))) stale.push_back(BaseName(c));
  try {
    ReplaceTableFiles(*dir, built.files, stale);
  } catch (...) {
    if (ReplacementPending(*dir, BaseName(path))) work.Keep();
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
