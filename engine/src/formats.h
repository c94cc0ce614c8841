// The two table formats behind one face: which files a table has, how its
// fields map, and how it is opened and created. The SQL layer and the C
// interface reach the dBASE and Paradox layers only through here.
//
// Free functions; errors are TableError or EngineError.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/file_util.h"
#include "engine/src/table_file.h"

namespace engine {

class Folder;

enum class TableKind { Dbase, Paradox };

const char* KindName(TableKind kind);       // "DBASE", "PARADOX"
const char* KindExtension(TableKind kind);  // "dbf", "db"
// The format that a file's extension names, without regard to case.
std::optional<TableKind> KindOfFile(const std::string& file);

// A table file of an open folder, and its format.
struct FoundTable {
  std::shared_ptr<const Folder> folder;
  // The table file's name in the folder: where a link of the folder was
  // asked for, the name of the file it leads to, whose files are locked,
  // read and replaced.
  std::string name;
  TableKind kind = TableKind::Dbase;
  // The link that was asked for, when it was one (DROP removes it alone).
  std::string link = {};
  // The same file of the same folder object, in the same format.
  bool operator==(const FoundTable& other) const {
    return folder == other.folder && name == other.name && kind == other.kind;
  }
};

std::unique_ptr<TableFile> OpenTable(const FoundTable& table, OpenMode mode, std::chrono::milliseconds lock_wait);
// The table over `fd`, which the caller opened as OpenTableFile does
// (read-only for OpenMode::Read, read-write for OpenMode::Write) and locked
// (shared, exclusive) itself, after NeedsRecovery said that it may be used
// as it is; `locked` is its fstat under the lock. The table holds the lock
// from then on. Errors as OpenTable.
std::unique_ptr<TableFile> OpenLockedTable(const FoundTable& table, OpenMode mode, UniqueFd fd,
                                           const struct stat& locked);
// Writes an empty table `name` in `folder`, which nobody else uses (a work
// folder), its files made with `mode` (less the umask); see
// CreateTableInPlace for a table of the database's folder.
void CreateTable(TableKind kind, const Folder& folder, const std::string& name, const std::vector<Field>& fields,
                 mode_t mode = 0666);
// The names of the table's companion files in its folder.
std::vector<std::string> CompanionFiles(const FoundTable& table);
std::vector<Field> FieldsFor(TableKind kind, const std::vector<Field>& wanted);

// Makes a new table `target` (named `name` in errors), filled by `fill`
// (may be empty), so that it appears complete or not at all: it is built
// under its final name in a work folder beside the tables, which no lookup
// sees, then put in place by the road of table_replace.h, the table file
// first and never over an existing one (DBIERR_TABLEEXISTS). A process that
// dies on the way leaves the work folder, and the create finished or not
// begun, to the table's next opener and the next open of the folder (see
// CreateTableFiles).
void CreateTableInPlace(const FoundTable& target, const std::string& name, const std::vector<Field>& fields,
                        const std::function<void(TableFile&)>& fill);

// Replaces the existing table `existing` with a new one of the same kind
// (named `name` in errors), filled by `fill`, whole: the new table is built
// in a work folder, then its files are renamed over the old ones after a
// journal (see table_replace.h), so that a crash at any point leaves the
// old table or the new one. Old companions that the new table lacks go.
void ReplaceTableInPlace(const FoundTable& existing, const std::string& name, const std::vector<Field>& fields,
                         const std::function<void(TableFile&)>& fill);

// Deletes the table file and its companions while holding the table's
// exclusive lock, so that no reader or writer is inside it meanwhile; a
// table found through a link loses the link alone.
void DeleteTableFiles(const FoundTable& table, std::chrono::milliseconds lock_wait);

}  // namespace engine
