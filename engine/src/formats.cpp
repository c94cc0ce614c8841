// Dispatch to the dBASE and the Paradox layer.
#include "engine/src/formats.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "engine/src/codepage.h"
#include "engine/src/dbase/dbase_table.h"
#include "engine/src/errors.h"
#include "engine/src/file_util.h"
#include "engine/src/paradox/paradox_table.h"
#include "engine/src/table_replace.h"

namespace engine {

const char* KindName(TableKind kind) { return kind == TableKind::Dbase ? "DBASE" : "PARADOX"; }
const char* KindExtension(TableKind kind) { return kind == TableKind::Dbase ? "dbf" : "db"; }

std::optional<TableKind> KindOfFile(const std::string& file) {
  const std::string ext = FoldLower(ExtensionOf(file));
  if (ext == "dbf") return TableKind::Dbase;
  if (ext == "db") return TableKind::Paradox;
  return std::nullopt;
}

std::unique_ptr<TableFile> OpenTable(const FoundTable& table, OpenMode mode, std::chrono::milliseconds lock_wait) {
  if (table.kind == TableKind::Dbase) return OpenDbaseTable(table.folder, table.name, mode, lock_wait);
  return OpenParadoxTable(table.folder, table.name, mode, lock_wait);
}

std::unique_ptr<TableFile> OpenLockedTable(const FoundTable& table, OpenMode mode, UniqueFd fd,
                                           const struct stat& locked) {
  if (table.kind == TableKind::Dbase) return OpenLockedDbaseTable(table.folder, table.name, mode, std::move(fd), locked);
  return OpenLockedParadoxTable(table.folder, table.name, mode, std::move(fd));
}

void CreateTable(TableKind kind, const Folder& folder, const std::string& name, const std::vector<Field>& fields,
                 mode_t mode) {
  if (kind == TableKind::Dbase) return CreateDbaseTable(folder, name, fields, mode);
  CreateParadoxTable(folder, name, fields, mode);
}

std::vector<std::string> CompanionFiles(const FoundTable& table) {
  if (table.kind == TableKind::Dbase) return DbaseCompanionFiles(*table.folder, table.name);
  return ParadoxCompanionFiles(*table.folder, table.name);
}

std::vector<Field> FieldsFor(TableKind kind, const std::vector<Field>& wanted) {
  if (kind == TableKind::Dbase) return DbaseFieldsFor(wanted);
  return ParadoxFieldsFor(wanted);
}

namespace {
// A new table built under its final name `base` in a work folder (formats
// that record their own name in the file get it right), its files made
// with `mode`, filled and committed; its table file locked exclusive, so
// that whoever finds it in place waits until its companions are there too.
struct BuiltTable {
  UniqueFd lock;
  NewTableFiles files;
};

BuiltTable BuildAside(TableWorkFolder& work, TableKind kind, const std::string& base, mode_t mode,
                      const std::vector<Field>& fields, const std::function<void(TableFile&)>& fill) {
  BuiltTable built;
  built.files.work = &work;
  built.files.table = {base, base};
  try {
    CreateTable(kind, *work.folder(), base, fields, mode);
    if (fill) {
      auto table = OpenTable(FoundTable{work.folder(), base, kind}, OpenMode::Write, DefaultLockWait());
      fill(*table);
      table->Commit();
    }
    for (const std::string& f : work.Files())
      if (f != base) built.files.companions.push_back({f, f});
  } catch (const TableError& e) {
    // What the copy's own files say happened to them does not concern the table.
    if (e.code() != kErrIo) throw;
    throw TableError(kErrIo, "table " + base + ": the table is as it was (the new one could not be made: " + e.what() + ")");
  }
  built.lock = UniqueFd(::openat(work.folder()->fd(), base.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!built.lock || !TryLockWholeFile(built.lock.get(), true))
    throw TableError(kErrIo, "cannot lock the new table " + base);
  return built;
}
}  // namespace

void CreateTableInPlace(const FoundTable& target, const std::string& name, const std::vector<Field>& fields,
                        const std::function<void(TableFile&)>& fill) {
  const Folder& dir = *target.folder;
  TableWorkFolder work(dir, "table " + name, target.name);
  // Made as any new file is (0666 less the umask).
  const BuiltTable built = BuildAside(work, target.kind, target.name, 0666, fields, fill);
  try {
    CreateTableFiles(dir, built.files);
  } catch (const TableError& e) {
    if (e.code() == kErrTableExists)
      throw EngineError(DBIERR_TABLEEXISTS, "table " + name + " exists already", {"table " + name, "", "", ""});
    throw;
  }
}

void ReplaceTableInPlace(const FoundTable& existing, const std::string& name, const std::vector<Field>& fields,
                         const std::function<void(TableFile&)>& fill) {
  const Folder& dir = *existing.folder;
  // Through a link to a table of the other format the new table would be
  // written over that one.
  if (const auto kind = KindOfFile(existing.name); kind && *kind != existing.kind)
    throw EngineError(DBIERR_BADFILE, "table " + name + " leads to " + existing.name + ", a table of the other format",
                      {"table " + name, "", "", ""});
  TableWorkFolder work(dir, "table " + name);
  // 0600 until the road gives them the old files' owners and modes.
  const BuiltTable built = BuildAside(work, existing.kind, existing.name, 0600, fields, fill);
  ReplaceStepForTesting("built");
  // The old table's lock keeps its readers and writers out until the new
  // one is in place; the new file's lock then keeps those that find it
  // waiting until the stale companions are gone.
  UniqueFd old = OpenTableForWriting(dir, existing.name, std::chrono::steady_clock::now() + DefaultLockWait());
  std::set<std::string> replaced;
  for (const FileMove& c : built.files.companions) replaced.insert(c.to);
  std::vector<std::string> stale;
  for (const auto& c : CompanionFiles(existing))
    if (!replaced.count(c)) stale.push_back(c);
  try {
    ReplaceTableFiles(dir, old.get(), built.files, stale);
  } catch (...) {
    if (ReplacementPending(dir, existing.name)) work.Keep();
    throw;
  }
}

namespace {
// The link that `table` was found through, while it still leads there: the
// table it leads to is another name's and stays.
void RemoveLink(const FoundTable& table) {
  const Folder& dir = *table.folder;
  const std::string what = "table " + table.link;
  struct stat st;
  if (::fstatat(dir.fd(), table.link.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) throw TableError(kErrNoSuchTable, what + " does not exist");
    ThrowIo("cannot delete " + what, errno);
  }
  if (!S_ISLNK(st.st_mode) || NameInFolder(dir, table.link, what) != table.name)
    throw TableError(kErrIo, what + " changed while it was being dropped; nothing was deleted");
  int err = InjectedFault(FileCall::Unlink, table.link);
  if (!err && ::unlinkat(dir.fd(), table.link.c_str(), 0) != 0) err = errno;
  if (err) ThrowIo("cannot delete " + what, err);
}
}  // namespace

void DeleteTableFiles(const FoundTable& table, std::chrono::milliseconds lock_wait) {
  if (!table.link.empty()) return RemoveLink(table);
  const Folder& dir = *table.folder;
  // The raw lock, not an open of the table: a damaged table can be deleted too.
  UniqueFd fd = OpenTableForWriting(dir, table.name, std::chrono::steady_clock::now() + lock_wait);
  for (const auto& companion : CompanionFiles(table)) ::unlinkat(dir.fd(), companion.c_str(), 0);
  if (::unlinkat(dir.fd(), table.name.c_str(), 0) != 0) ThrowIo("cannot delete table " + table.name, errno);
}

}  // namespace engine
