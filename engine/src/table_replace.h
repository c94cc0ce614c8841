// Putting a table's files in place: the one road of saves, of commits that
// write a table anew and of CREATE TABLE, and what a crash leaves of it.
//
// New files are written complete where no lookup sees them and no user of
// the folder can reach them: in a work folder beside the tables
// ("~tarn...", mode 0700, owned by the engine's user). The road syncs them
// and the work folder, then renames them in through its descriptor.
//
// A replacement renames them over the old files, the table file last, after
// a journal beside the table (".file.replace") that names every rename,
// each new file by its identity and content (FileProof), and every old
// companion to remove; it goes once they are all done. Whoever holds the
// table's exclusive lock is the only one replacing it, so a journal that
// the next holder of the lock finds belongs to a process that died (or to a
// replacement that failed after its journal), and that holder finishes it:
// a crash at any point leaves the old files or the new ones. A reader that
// finds a journal lets go and finishes it through the writers' open first.
//
// A new table claims its name with its table file, put in place locked and
// without replacing anything, so two makers of one name never touch each
// other's files; its companions follow under that lock. Before the claim a
// record in the maker's work folder names the table file and the
// companions' moves, each by its identity and content: whoever next holds
// the table's lock and finds that very file in place (or, after the folder
// was copied, a file of the same content) finishes the moves, so a crash at
// any point leaves no table or the whole new one.
//
// Journals and records are written whole under a temporary name, synced and
// moved to their name without replacing anything (WriteRecord), so whatever
// is at a record's name is whole or damaged, never half written. The
// engine trusts only what it made: a record that is not a regular file of
// one link owned by the engine's effective user, not byte for byte as
// written, or that names a file other than its table's own or a work folder
// not of the engine's making, is damaged: it is neither acted on nor
// removed, and the open that finds it fails naming it.
//
// The maker of a work folder holds a lock on a file inside while it works,
// so a work folder whose lock nobody holds was left by a process that died,
// on this machine or another that shares the folder.
//
// Every write, sync, rename, link, unlink and new file on this road goes
// through the write-fault seam (file_util.h); the step hook below lets tests
// stop at each step. Errors are TableError: kErrTableExists, kErrIo naming
// the file.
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

// The names of a table's own files. `ext` and `table_ext` are folded to
// lower case, without the dot; a table file whose extension is "db" is a
// Paradox table's, any other a dBASE table's.
bool IsDbaseCompanionExtension(const std::string& ext);    // memo, index and code page files
bool IsParadoxCompanionExtension(const std::string& ext);  // blob, validity, view, family, index files
bool IsParadoxIndexExtension(const std::string& ext);
bool IsCompanionExtension(const std::string& table_ext, const std::string& ext);

// A work folder in `folder` for a table's new files, made 0700 and locked
// while it lives; removed with what it holds when it goes, unless Keep()
// was called or it cannot be listed then (it is left for a later clean-up).
class TableWorkFolder {
 public:
  // For the new files of an existing table.
  TableWorkFolder(const Folder& folder, const std::string& what);
  // For the new files of the table `table_file` (a new table's, or a
  // commit's that writes it anew), named so that the openers of that table
  // find it (see CreateTableFiles), and its writers remove what one whose
  // maker died left.
  TableWorkFolder(const Folder& folder, const std::string& what, const std::string& table_file);
  TableWorkFolder(const TableWorkFolder&) = delete;
  TableWorkFolder& operator=(const TableWorkFolder&) = delete;
  ~TableWorkFolder();
  const std::shared_ptr<const Folder>& folder() const { return dir_; }
  // Its name in the tables' folder.
  const std::string& name() const { return name_; }
  // The files made in it (the road's own left out); kErrIo when it cannot
  // be listed.
  std::vector<std::string> Files() const;
  // A new file `name` in it, open for reading and writing, made 0600 (the
  // road gives it its mode); throws kErrIo naming `what`, kErrTableExists
  // when the name is taken.
  UniqueFd MakeFile(const std::string& name, const std::string& what) const;
  void Keep() { keep_ = true; }

 private:
  void Make(const Folder& folder, const std::string& what, const std::string& prefix);

  std::shared_ptr<const Folder> parent_, dir_;
  std::string name_;
  UniqueFd lock_;
  bool keep_ = false;
};

struct FileMove {
  std::string from;  // its name in the work folder
  std::string to;    // its name in the table's folder
};

// A new table's files, complete, where they wait in `work`.
struct NewTableFiles {
  TableWorkFolder* work = nullptr;
  std::vector<FileMove> companions;
  FileMove table;  // held locked exclusive by the caller from before the road until after it
};

// Puts `files` in place of the table `files.table.to` of `folder`, whose
// file the caller holds open and locked exclusive as `table_fd`. Each new
// file gets the owner and mode of the one it replaces: of the table file
// (its descriptor's), or of the companion of its name where that is a
// regular file of one link in the folder itself, else the table file's;
// never a set-user-id, set-group-id or sticky bit. A mode that cannot be
// given stops it before anything is replaced. `stale` (old companions that
// the new files do not replace) go. A failure before the first rename
// leaves the table as it was; one after it leaves the journal, so the next
// opener finishes the replacement, and says so.
void ReplaceTableFiles(const Folder& folder, int table_fd, const NewTableFiles& files,
                       const std::vector<std::string>& stale);

// Puts a new table's `files`, which wait in a work folder made for that
// table, in place in `folder`: the table file first, never over an existing
// file (kErrTableExists, and nothing is moved), then its companions over
// whatever of their names is there (a file of no table), under the table
// file's lock. A table with companions first gets a record of its create
// in the work folder (WriteRecord): from the table file's move on, the next
// holder of the table's lock finishes a create that stopped. A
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
// removes work folders of the engine's own making (owned by its effective
// user, mode 0700, holding its lock file of that user) whose lock nobody
// holds and that no journal needs, and in them only the engine's own files
// (anything else stays, and so does the folder); a create that such a work
// folder records is finished first when its table can be locked at once
// (else the folder stays), and the folder stays while its record cannot be
// read.
void RemoveAbandonedWork(const Folder& folder);

// --- records: journals, records of creates ---------------------------------

// What a record says of a file it names: its identity, which a rename keeps,
// and its size and a checksum of its first bytes, which a copy or a restore
// of the folder keeps.
struct FileProof {
  dev_t dev = 0;
  ino_t ino = 0;
  bool has_content = false;  // records of the version before name files by identity only
  uint64_t size = 0;
  uint64_t head_sum = 0;
  // Of the file open as `fd`, whose fstat is `st`; throws kErrIo naming `what`.
  static FileProof Of(int fd, const struct stat& st, const std::string& what);
  // True when the file open as `fd` (its fstat `st`) is the one proven:
  // the same identity, or (a copy) the same size and first bytes.
  bool Matches(int fd, const struct stat& st, const std::string& what) const;
  bool SameIdentity(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
  // Its fields in a record line ("dev\tino\tsize\tsum"), and back from
  // `fields` starting at `at`; false when they are not such.
  std::string Text() const;
  bool Parse(const std::vector<std::string>& fields, size_t at);
};

// True for a file that this engine could have made: a regular file with
// one link, owned by the engine's effective user.
bool MadeByEngine(const struct stat& st);

// A kind of record: the head line of this version's, that of the version
// before (which carried no proof of being whole; null when there is none),
// and the longest that the engine writes.
struct RecordFormat {
  const char* head;
  const char* old_head;
  size_t limit;
};

enum class RecordState { Absent, Unfinished, Whole };

// The lines of a record between its head and its proof (or its "end").
struct RecordLines {
  bool proven = false;  // of this version: whole by its proof; else of the version before
  std::vector<std::string> lines;
};

// Writes `lines` (none holding a line end) as the record `name` of `dir`:
// its head, the lines, a proof line (the length and a checksum of all
// before it) and "end", as a new file under a temporary name in `scratch`
// (a work folder, or `dir` itself), made without following or opening any
// file there; synced, moved to `name` without replacing anything, and `dir`
// synced. Throws kErrIo: `what`, then why (the name taken: EEXIST).
// `placed` says whether it got to its name before the failure.
void WriteRecord(const Folder& scratch, const Folder& dir, const std::string& name, const RecordFormat& format,
                 const std::vector<std::string>& lines, const std::string& what, bool* placed);

// Reads the record `name` of `dir` (`what` in errors). Unfinished only for
// a record of the version before without its closing line (its writer
// synced it whole before acting on it, so it was never acted on). One that
// cannot be read, or that is not exactly as the engine writes them
// (MadeByEngine, its head, proof and "end", or as long as `format` allows),
// throws kErrIo and stays as it is, for a later open or a person to look
// at; so does one whose lines the caller finds damaged.
RecordState ReadRecord(const Folder& dir, const std::string& name, const RecordFormat& format,
                       const std::string& what, RecordLines* out);

// The error for a record that is damaged: kErrIo, `what` and `why`.
[[noreturn]] void ThrowDamaged(const std::string& what, const std::string& why);

// Test seam: called at each step that a crash could stop: "record ",
// "journal " and "moved " with the path of the table file or of the file
// moved, and the callers' own ("built", "written").
void SetReplaceStepHookForTesting(std::function<void(const std::string& step)> hook);
void ReplaceStepForTesting(const std::string& step);

}  // namespace engine
