// Paradox tables (.db with their .mb blob files) as TableFile.
//
// Files are checked (header, field list, chain of data blocks) before pxlib
// reads their header and field names; records are read here, block by block
// along the chain, and the .mb blob file is read and written here. Inserts
// go into the files in place where they can; any other commit writes a
// complete new .db (and .mb) beside the old ones, which the road of
// table_replace.h puts in their place, so readers never see a half-written
// table. Text is converted between the table's code page (header; 1251 when
// the file says nothing) and UTF-8; new tables are written in 1251 and say
// so.
//
// Locks: the .db file is held under an OFD lock from open to destruction,
// shared for OpenMode::Read, exclusive for OpenMode::Write. Two TableFiles on
// one table in one process therefore exclude each other as two processes do:
// a statement that reads and writes one table must use one Write TableFile.
//
// Threads: every function may be called from any thread; each TableFile is
// used by one thread at a time (see table_file.h).
//
// Errors: TableError with the codes of table_file.h; texts name the table
// file and, where one is concerned, the field.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/file_util.h"
#include "engine/src/table_file.h"

namespace engine {

// Opens the existing table `name` of `folder` (which it keeps, for its .mb
// and its commits); password-protected tables are refused
// (kErrBadFile). Write mode refuses Stage* on tables that carry an index or
// key (kErrForeignIndex) or have field types that the engine does not write
// (F, O, G: kErrBadFieldDef).
std::unique_ptr<TableFile> OpenParadoxTable(std::shared_ptr<const Folder> folder, const std::string& name,
                                            OpenMode mode, std::chrono::milliseconds lock_wait);
// The same over `fd`, which the caller opened for `mode` and locked (see
// OpenLockedTable).
std::unique_ptr<TableFile> OpenLockedParadoxTable(std::shared_ptr<const Folder> folder, const std::string& name,
                                                  OpenMode mode, UniqueFd fd);

// Writes an empty table (and its .mb when it has memo or blob fields) in
// code page 1251, at a name of a folder that nobody else uses (the engine's
// work folders): its files appear one after the other. Fields must be valid
// Paradox fields (see ParadoxFieldsFor); `native` 0 takes the letter from
// `type`. kErrTableExists when a file of the table exists; kErrBadFieldDef
// for a bad field list. Its files are made with `mode` (less the umask).
void CreateParadoxTable(const Folder& folder, const std::string& name, const std::vector<Field>& fields,
                        mode_t mode = 0666);

// The names of the existing files that belong to the table beside the .db
// (.mb, .px, .val, .tv, .fam and the secondary index files .Xnn, .Ynn, .XGn,
// .YGn), matched by name without regard to case. Never throws; empty when
// there are none.
std::vector<std::string> ParadoxCompanionFiles(const Folder& folder, const std::string& name);

// The nearest valid Paradox fields for a field list of any format: types
// mapped, widths clamped, names made valid (25 characters, code page 1251)
// and unique without regard to case. Never throws.
std::vector<Field> ParadoxFieldsFor(const std::vector<Field>& wanted);

// True when the file is a Paradox table that this layer can open.
bool IsParadoxTableFile(const Folder& folder, const std::string& name);

namespace paradox {
// Test seam: called at the named steps of a commit ("written", and the
// road's, see table_replace.h); an exception thrown by the hook makes it
// fail at that point.
void SetCommitHookForTesting(std::function<void(const std::string& step)> hook);
}  // namespace paradox

}  // namespace engine
