// Database folders and table names: the folder that the server hands over
// (Windows-1251 bytes, '\' separators, lower-cased) becomes a real UTF-8
// path, resolved part by part without regard to case where the exact path
// does not exist; table names are found in it the same way.
//
// A table name never leaves its folder: separators, "..", control
// characters and the engine's temporary names are refused. Errors are
// EngineError (DBIERR_NOSUCHFILE, DBIERR_NOSUCHTABLE, DBIERR_BADNAME).
#pragma once

#include <optional>
#include <string>

#include "engine/src/formats.h"

namespace engine {

// `folder` is UTF-8 with '\' or '/' separators.
std::string ResolveFolder(const std::string& folder);

struct TableName {
  std::string stem;                 // the name without a format extension
  std::optional<TableKind> kind;    // set when the name carried ".dbf" or ".db"
};
// Checks a table name (UTF-8) and splits off a format extension.
TableName ParseTableName(const std::string& name);

struct FoundTable {
  std::string path;
  TableKind kind;
};
// The table of that name in the folder: the kind from the name's extension,
// else `prefer` when given, else dBASE before Paradox when both exist.
std::optional<FoundTable> FindTable(const std::string& folder, const std::string& name,
                                    std::optional<TableKind> prefer = std::nullopt);

// Where a new table of that name goes (the name as written, extension in
// lower case).
FoundTable NewTablePath(const std::string& folder, const std::string& name, TableKind default_kind);

}  // namespace engine
