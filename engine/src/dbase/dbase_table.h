// The dBASE III+ table layer: .dbf tables with C, N, F, D, L and M fields,
// memo text in .dbt files, the deleted flag, the language-driver byte for
// the code page (or a .cpg file) and the end-of-file byte.
//
// Contract as for every TableFile (engine/src/table_file.h): one thread at a
// time per object; an OFD lock from open to destruction; changes staged and
// written at Commit, all or none. Errors are TableError with the file's name.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/file_util.h"
#include "engine/src/table_file.h"

namespace engine {

// Opens the existing .dbf `name` of `folder` (which it keeps, for its
// companion files); waits at most lock_wait for its lock.
std::unique_ptr<TableFile> OpenDbaseTable(std::shared_ptr<const Folder> folder, const std::string& name, OpenMode mode,
                                          std::chrono::milliseconds lock_wait);
// The same over `fd`, which the caller opened for `mode` and locked
// (see OpenLockedTable); `locked` is its fstat under the lock.
std::unique_ptr<TableFile> OpenLockedDbaseTable(std::shared_ptr<const Folder> folder, const std::string& name,
                                                OpenMode mode, UniqueFd fd, const struct stat& locked);

// Writes an empty table `name` (and its .dbt when a field is a memo) in code
// page 1251, in a folder that nobody else uses (the engine's work folders);
// throws kErrBadFieldDef for fields that DbaseFieldsFor would change, and
// kErrTableExists when the file exists. Its files are made with `mode`
// (less the umask).
void CreateDbaseTable(const Folder& folder, const std::string& name, const std::vector<Field>& fields,
                      mode_t mode = 0666);

// The names of the existing files that belong to the table: .dbt, .mdx,
// .ndx, .cdx, .cpg.
std::vector<std::string> DbaseCompanionFiles(const Folder& folder, const std::string& name);

// The nearest dBASE fields: valid unique names (10 characters, upper case),
// text over 254 characters as memo, numbers as N with their width.
std::vector<Field> DbaseFieldsFor(const std::vector<Field>& wanted);

}  // namespace engine
