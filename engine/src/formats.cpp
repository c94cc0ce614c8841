// Dispatch to the dBASE layer and, when it is built in, the Paradox layer.
#include "engine/src/formats.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/src/dbase/dbase_table.h"
#include "engine/src/errors.h"
#include "engine/src/file_util.h"
#ifdef TARN_WITH_PARADOX
#include "engine/src/paradox/paradox_table.h"
#endif

namespace engine {

#ifndef TARN_WITH_PARADOX
namespace {
[[noreturn]] void NoParadox() {
  throw EngineError(DBIERR_NOTSUPPORTED, "Paradox tables are not supported by this build of the engine");
}
}  // namespace
#endif

const char* KindName(TableKind kind) { return kind == TableKind::Dbase ? "DBASE" : "PARADOX"; }
const char* KindExtension(TableKind kind) { return kind == TableKind::Dbase ? "dbf" : "db"; }

bool ParadoxAvailable() {
#ifdef TARN_WITH_PARADOX
  return true;
#else
  return false;
#endif
}

std::unique_ptr<TableFile> OpenTable(TableKind kind, const std::string& path, OpenMode mode,
                                     std::chrono::milliseconds lock_wait) {
  if (kind == TableKind::Dbase) return OpenDbaseTable(path, mode, lock_wait);
#ifdef TARN_WITH_PARADOX
  return OpenParadoxTable(path, mode, lock_wait);
#else
  NoParadox();
#endif
}

void CreateTable(TableKind kind, const std::string& path, const std::vector<Field>& fields) {
  if (kind == TableKind::Dbase) return CreateDbaseTable(path, fields);
#ifdef TARN_WITH_PARADOX
  CreateParadoxTable(path, fields);
#else
  NoParadox();
#endif
}

std::vector<std::string> CompanionFiles(TableKind kind, const std::string& path) {
  if (kind == TableKind::Dbase) return DbaseCompanionFiles(path);
#ifdef TARN_WITH_PARADOX
  return ParadoxCompanionFiles(path);
#else
  NoParadox();
#endif
}

std::vector<Field> FieldsFor(TableKind kind, const std::vector<Field>& wanted) {
  if (kind == TableKind::Dbase) return DbaseFieldsFor(wanted);
#ifdef TARN_WITH_PARADOX
  return ParadoxFieldsFor(wanted);
#else
  NoParadox();
#endif
}

void DeleteTableFiles(TableKind kind, const std::string& path, std::chrono::milliseconds lock_wait) {
  // The raw lock, not an open of the table: a damaged table can be deleted too.
  UniqueFd fd = OpenTableFile(path, O_RDWR, "table " + BaseName(path));
  LockWholeFile(fd.get(), true, lock_wait, BaseName(path));
  for (const auto& companion : CompanionFiles(kind, path)) ::unlink(companion.c_str());
  if (::unlink(path.c_str()) != 0)
    throw TableError(kErrIo, "cannot delete table " + BaseName(path));
}

}  // namespace engine
