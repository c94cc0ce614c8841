// Dispatch to the dBASE layer and, when it is built in, the Paradox layer.
#include "engine/src/formats.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

#include "engine/src/dbase/dbase_table.h"
#include "engine/src/errors.h"
#include "engine/src/file_util.h"
#include "engine/src/folder.h"
#include "engine/src/paradox/paradox_table.h"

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

void CreateTableInPlace(const std::string& folder, const std::string& name, const std::string& path, TableKind kind,
                        const std::vector<Field>& fields, const std::function<void(TableFile&)>& fill) {
  // Made under its final name (formats that record their own name in the
  // file get it right).
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  const std::string temp_dir = folder + "/" + kTempPrefix + std::to_string(::getpid()) + "_" +
                               std::to_string(counter.fetch_add(1)) + "_" + std::to_string(rd() % 100000);
  if (::mkdir(temp_dir.c_str(), 0700) != 0)
    throw EngineError(DBIERR_IO, "cannot make a temporary folder for table " + name + ": " + std::strerror(errno));
  const std::string temp_path = temp_dir + "/" + BaseName(path);
  auto remove_temp = [&]() {
    for (const auto& f : ListFolder(temp_dir)) ::unlink((temp_dir + "/" + f).c_str());
    ::rmdir(temp_dir.c_str());
  };
  try {
    CreateTable(kind, temp_path, fields);
    if (fill) {
      auto table = OpenTable(kind, temp_path, OpenMode::Write, DefaultLockWait());
      fill(*table);
      table->Commit();
    }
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
  } catch (...) {
    remove_temp();
    throw;
  }
  remove_temp();
}

void DeleteTableFiles(TableKind kind, const std::string& path, std::chrono::milliseconds lock_wait) {
  // The raw lock, not an open of the table: a damaged table can be deleted too.
  UniqueFd fd = OpenLockedFile(path, OpenMode::Write, std::chrono::steady_clock::now() + lock_wait);
  for (const auto& companion : CompanionFiles(kind, path)) ::unlink(companion.c_str());
  if (::unlink(path.c_str()) != 0)
    throw TableError(kErrIo, "cannot delete table " + BaseName(path));
}

}  // namespace engine
