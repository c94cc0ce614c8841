// Database folders and table names: the folder that the server hands over
// (Windows-1251 bytes, '\' separators, lower-cased) is opened once, resolved
// part by part without regard to case where the exact path does not exist;
// table names are found in it the same way, through its descriptor.
//
// A table name never leaves its folder: separators, "..", control
// characters and the engine's temporary names are refused. Errors are
// EngineError (DBIERR_NOSUCHFILE, DBIERR_NOSUCHTABLE, DBIERR_BADNAME).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/src/file_util.h"
#include "engine/src/formats.h"

namespace engine {

// Opens the database folder `folder` (UTF-8 with '\' or '/' separators; a
// path such as /proc/self/fd/N of a folder open in this process is taken
// too). Whatever is renamed afterwards, the folder opened is the one used.
std::shared_ptr<const Folder> OpenDatabaseFolder(const std::string& folder);

struct TableName {
  std::string stem;                 // the name without a format extension
  std::optional<TableKind> kind;    // set when the name carried ".dbf" or ".db"
};
// Checks a table name (UTF-8) and splits off a format extension.
TableName ParseTableName(const std::string& name);

// The table of that name in the folder: the kind from the name's extension,
// else `prefer` when given, else dBASE before Paradox when both exist.
std::optional<FoundTable> FindTable(const std::shared_ptr<const Folder>& folder, const std::string& name,
                                    std::optional<TableKind> prefer = std::nullopt);

// Where a new table of that name goes (the name as written, extension in
// lower case).
FoundTable NewTableFile(const std::shared_ptr<const Folder>& folder, const std::string& name, TableKind default_kind);

}  // namespace engine
