// Putting a table's files in place: the one road of saves, of commits that
// write a table anew and of CREATE TABLE, and what a crash leaves of it.
//
// New files are written complete where no lookup sees them: in a work folder
// beside the tables ("~tarn...") or beside the table under a temporary name
// (".name.ext." and 12 hexadecimal digits). The road syncs them and the
// folder that holds them, then renames them in.
//
// A replacement renames them over the old files, the table file last, after
// a journal beside the table (".file.replace") that names every rename and
// every old companion to remove; it goes once they are all done. Whoever
// holds the table's exclusive lock is the only one replacing it, so a
// journal that the next holder of the lock finds belongs to a process that
// died (or to a replacement that failed after its journal), and that holder
// finishes it: a crash at any point leaves the old files or the new ones. A
// reader that finds a journal lets go and finishes it through the writers'
// open first. Temporary files of a table that no journal names belong to a
// commit that died before it replaced anything, and go.
//
// A new table claims its name with its table file, put in place locked and
// without replacing anything, so two makers of one name never touch each
// other's files; its companions follow under that lock. Before the claim a
// record in the maker's work folder names the table file by its identity
// and the companions' moves: whoever next holds the table's lock and finds
// that very file in place finishes the moves, so a crash at any point
// leaves no table or the whole new one.
//
// The maker of a work folder holds a lock on a file inside while it works,
// so a work folder whose lock nobody holds was left by a process that died,
// on this machine or another that shares the folder.
//
// Every write, sync, rename, link and unlink on this road goes through the
// write-fault seam (file_util.h); the step hook below lets tests stop at
// each step. Errors are TableError: kErrTableExists, kErrIo naming the file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/file_util.h"

namespace engine {

// Names starting with this are the engine's own work folders; lookups
// never see them.
constexpr const char* kTempPrefix = "~tarn";

// A work folder in `folder` for a table's new files, locked while it lives;
// removed with what it holds when it goes, unless Keep() was called.
class TableWorkFolder {
 public:
  // For the new files of an existing table.
  TableWorkFolder(const Folder& folder, const std::string& what);
  // For the new table `table_file`, named so that the openers of that
  // table find it (see CreateTableFiles).
  TableWorkFolder(const Folder& folder, const std::string& what, const std::string& table_file);
  TableWorkFolder(const TableWorkFolder&) = delete;
  TableWorkFolder& operator=(const TableWorkFolder&) = delete;
  ~TableWorkFolder();
  const std::shared_ptr<const Folder>& folder() const { return dir_; }
  // Its name in the tables' folder.
  const std::string& name() const { return name_; }
  // The files made in it (the road's own left out).
  std::vector<std::string> Files() const;
  void Keep() { keep_ = true; }

 private:
  void Make(const Folder& folder, const std::string& what, const std::string& prefix);

  std::shared_ptr<const Folder> parent_, dir_;
  std::string name_;
  UniqueFd lock_;
  bool keep_ = false;
};

// A new file beside `file_name` in `folder` under a temporary name, which no
// lookup takes for a table, made as any new file is (0666 less the umask).
// Only the Paradox commit makes them, for its .db and .mb.
UniqueFd MakeTempFile(const Folder& folder, const std::string& file_name, std::string* temp_name,
                      const std::string& what);

struct FileMove {
  std::string from;  // its name where it waits
  std::string to;    // its name in the table's folder
};

// A new table's files, complete, where they wait: in `work`, or (null)
// beside the table under temporary names.
struct NewTableFiles {
  TableWorkFolder* work = nullptr;
  std::vector<FileMove> companions;
  FileMove table;  // held locked exclusive by the caller from before the road until after it
};

// Puts `files` in place of the table `files.table.to` of `folder`, whose
// exclusive lock the caller holds. Each new file gets the owner and mode of
// the one it replaces (a new companion those of the table file); a mode that
// cannot be given stops it before anything is replaced. `stale` (old
// companions that the new files do not replace) go. A failure before the
// first rename leaves the table as it was; one after it leaves the journal,
// so the next opener finishes the replacement, and says so.
void ReplaceTableFiles(const Folder& folder, const NewTableFiles& files, const std::vector<std::string>& stale);

// Puts a new table's `files`, which wait in a work folder made for that
// table, in place in `folder`: the table file first, never over an existing
// file (kErrTableExists, and nothing is moved), then its companions over
// whatever of their names is there (a file of no table), under the table
// file's lock. A table with companions first gets a record of its create
// in the work folder, written and synced: from the table file's move on,
// the next holder of the table's lock finishes a create that stopped. A
// failure before a companion moved takes the table file back out; after
// that, or when the table file cannot be taken back, the work folder is
// kept for the next opener.
void CreateTableFiles(const Folder& folder, const NewTableFiles& files);

// True when a journal of the table `name` is left (or cannot be looked
// for): what it names must stay.
bool ReplacementPending(const Folder& folder, const std::string& name);

// Under a lock of the table file `name` of `folder` (exclusive for
// OpenMode::Write, shared for OpenMode::Read), open as `locked_fd`: true
// when what a replacement or a create left must first be dealt with
// (FinishLeftReplacement, with that lock let go) before the file is used.
// Where no work folder of a create of the table is left, it costs a look at
// the cached folder listing.
bool NeedsRecovery(const Folder& folder, const std::string& name, OpenMode mode, int locked_fd);
// Finishes, through the writers' open, a replacement or a create of the
// table `name` of `folder` that died half done; the caller holds no lock of the table.
// Errors name the table.
void FinishLeftReplacement(const Folder& folder, const std::string& name,
                           std::chrono::steady_clock::time_point deadline);

// Opens the existing table file `name` of `folder` for writing, locked
// exclusive, as OpenLockedFile does; under the lock it first finishes a
// replacement or a create left half done and removes temporary files that
// belong to none.
UniqueFd OpenTableForWriting(const Folder& folder, const std::string& name,
                             std::chrono::steady_clock::time_point deadline, struct stat* locked = nullptr);

// A table file locked for `mode` as OpenLockedFile does, never half
// replaced nor half made: for writing through OpenTableForWriting; a reader
// that finds a journal of the table, or a create of its file left half
// done, lets go, finishes it through OpenTableForWriting and opens again
// (an error naming the table when it may not write it).
UniqueFd OpenTableFile(const Folder& folder, const std::string& name, OpenMode mode,
                       std::chrono::steady_clock::time_point deadline, struct stat* locked = nullptr);

// In `folder`: finishes replacements whose table can be locked at once and
// removes work folders whose lock nobody holds and that no journal needs;
// a create that such a work folder records is finished first when its
// table can be locked at once (else the folder stays), and the folder
// stays while its record cannot be read.
void RemoveAbandonedWork(const Folder& folder);

// Test seam: called at each step that a crash could stop: "record ",
// "journal " and "moved " with the path of the table file or of the file
// moved, and the callers' own ("built", "written").
void SetReplaceStepHookForTesting(std::function<void(const std::string& step)> hook);
void ReplaceStepForTesting(const std::string& step);

}  // namespace engine
