// CREATE TABLE and DROP TABLE: the engine runs them itself, not SQLite,
// because they make and delete table files in the folder; the C interface
// calls them too.
#include "engine/src/codepage.h"
#include "engine/src/errors.h"
#include "engine/src/folder.h"
#include "engine/src/formats.h"
#include "engine/src/sql/sql_connection.h"

namespace engine {

void CreateTableInFolder(const std::shared_ptr<const Folder>& folder, const std::string& name,
                         const std::vector<Field>& wanted, bool names_must_fit) {
  FoundTable target = NewTableFile(folder, name, TableKind::Dbase);
  if (FindTable(folder, name, target.kind))
    throw EngineError(DBIERR_TABLEEXISTS, "table " + name + " exists already", {"table " + name, "", "", ""});
  std::vector<Field> fields = FieldsFor(target.kind, wanted);
  if (names_must_fit)
    for (size_t i = 0; i < fields.size() && i < wanted.size(); ++i)
      if (!EqualNoCase(fields[i].name, wanted[i].name))
        throw EngineError(DBIERR_BADFIELDDEF,
                          "field name " + wanted[i].name + " is not valid for " + KindName(target.kind) + " tables",
                          {"table " + name, "field " + wanted[i].name, "", "a valid name would be " + fields[i].name});
  // Built aside and moved in, so that no reader meets a half-made file.
  CreateTableInPlace(target, name, fields, nullptr);
}

void DropTableInFolder(const std::shared_ptr<const Folder>& folder, const std::string& name,
                       std::optional<TableKind> kind, bool if_exists, std::chrono::milliseconds lock_wait) {
  auto found = FindTable(folder, name, kind);
  if (!found) {
    if (if_exists) return;
    throw EngineError(DBIERR_NOSUCHTABLE, "table " + name + " does not exist", {"table " + name, "", "", ""});
  }
  DeleteTableFiles(*found, lock_wait);
}

}  // namespace engine
