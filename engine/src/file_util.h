// File descriptors, whole reads and writes, and the OFD record locks that
// keep the engine's threads, handles and other processes apart.
//
// OFD locks belong to an open file description, not to the process, so two
// descriptors opened by two threads of one process exclude each other as two
// processes would. Every lock wait is bounded and ends in kErrTableLocked.
// Failures throw TableError (kErrIo, kErrTableLocked) naming the file.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/src/table_file.h"
#include "kel/core/fd/unique_fd.h"

namespace engine {

// Owns one descriptor; closing it releases its OFD lock.
using UniqueFd = kel::UniqueFd;

// A folder opened once. Its files are reached through the descriptor (the
// *at calls), so that a rename of the folder, or a link put in its place,
// after it was opened moves nothing that is done in it to another folder;
// its path is only for error texts. Immutable: safe from any thread.
class Folder {
 public:
  // The folder at `path` (a link there followed this once); throws kErrIo
  // naming it when it cannot be opened.
  static std::shared_ptr<const Folder> Open(const std::string& path);
  // The folder `name` in `parent`, never through a link; null when nothing
  // of that name is there. Anything else that is not a folder throws kErrIo.
  static std::shared_ptr<const Folder> OpenIn(const Folder& parent, const std::string& name);
  Folder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_.get(); }
  // The path it was opened by: for error texts.
  const std::string& path() const { return path_; }
  std::string PathOf(const std::string& name) const;

 private:
  UniqueFd fd_;
  std::string path_;
};

// The name in `folder` that the file `name` stands for: `name` itself, or
// the name of the file of the same folder that its symbolic link leads to
// (a link to a link is followed too, a few times). A link that leads out
// of the folder is refused (kErrOutsideFolder), so no table name reaches
// another file; a name that is not there is given back as it is.
std::string NameInFolder(const Folder& folder, const std::string& name, const std::string& what);

// Opens an existing file `name` of `folder` with `flags` (O_RDONLY or
// O_RDWR): a regular file of the folder itself, or one that a link of the
// folder leads to (see NameInFolder); a FIFO or a device is refused
// (kErrBadFile), so no open blocks. A missing file throws kErrNoSuchTable;
// `what` names the file in the error texts. `st`, when given, gets the
// opened file's stat.
UniqueFd OpenTableFile(const Folder& folder, const std::string& name, int flags, const std::string& what,
                       struct stat* st = nullptr);

// Opens an existing table file as OpenTableFile does (read-only for
// OpenMode::Read, read-write for OpenMode::Write) and locks it whole, shared
// or exclusive, waiting until `deadline`. Tables are replaced by renaming a
// new file into place: a file that was replaced or deleted while we waited
// is let go and the one the name stands for now is taken, within the same
// deadline. Errors name the file: kErrNoSuchTable ("table t.dbf does not
// exist"), kErrOutsideFolder and kErrBadFile as OpenTableFile,
// kErrTableLocked ("table locked: t.dbf") at the deadline, kErrIo otherwise.
// `locked`, when given, gets the file's stat as it is under the lock.
UniqueFd OpenLockedFile(const Folder& folder, const std::string& name, OpenMode mode,
                        std::chrono::steady_clock::time_point deadline, struct stat* locked = nullptr);

// Locks the whole file, shared or exclusive, waiting at most `wait` (or
// until `deadline`). The waiters of this process for one file take turns:
// writers in the order they came; a reader that comes while a writer waits
// goes after that writer and before the writers that come after it, and a
// writer goes after the readers already waiting. So neither readers nor
// writers that keep coming keep the other kind out. The writer whose turn
// it is keeps new readers of other processes out until it has had its turn
// or given up (a lock on one byte far past the file's end, which every
// locker of the engine passes); programs that lock the whole file exclude
// us and are excluded as before.
void LockWholeFile(int fd, bool exclusive, std::chrono::milliseconds wait, const std::string& what);
void LockWholeFile(int fd, bool exclusive, std::chrono::steady_clock::time_point deadline, const std::string& what);
// Takes the lock at once or returns false (a file that no one else can have
// open yet, such as a table written aside).
bool TryLockWholeFile(int fd, bool exclusive);
// Writers of this process waiting for the file of `fd`, the one whose turn
// it is included (tests wait on it).
int WaitingWritersForTesting(int fd);
// Wait until at least `n` writers, `n` readers, or `n` waiters of either
// kind, of this process wait for the file of `fd`; false when `wait` runs
// out first.
bool AwaitWaitingWritersForTesting(int fd, int n, std::chrono::milliseconds wait);
bool AwaitWaitingReadersForTesting(int fd, int n, std::chrono::milliseconds wait);
bool AwaitWaitersForTesting(int fd, int n, std::chrono::milliseconds wait);

// One file of a set locked together: an open descriptor, the lock it
// takes (shared or exclusive), and its name in errors.
struct FileToLock {
  int fd = -1;
  bool exclusive = false;
  std::string what;
};
// Locks every file of `files` as LockWholeFile does, one after another in
// the order of the files' identities on disk (device, then inode), all
// within `deadline`. Holders of sets that all lock in this order never wait
// for each other in a circle: each waits only for a file that comes after
// every file it holds. On an error the locks already taken are let go.
void LockFilesInOrder(const std::vector<FileToLock>& files, std::chrono::steady_clock::time_point deadline);

// What the name `name` of `folder` stands for now (see NameInFolder),
// beside the file open with identity `by_fd`: the same file, another (it
// was replaced) or nothing (it was deleted). Throws kErrIo naming `what`
// when that cannot be told.
enum class NameNow { Same, Other, Missing };
NameNow WhatNameStandsFor(const Folder& folder, const std::string& name, const struct stat& by_fd,
                          const std::string& what);

// Reads the whole file into `out`; false (and `out` unspecified) when it is
// longer than `limit` bytes. A failed read throws kErrIo naming `what`.
bool ReadWhole(int fd, size_t limit, std::string* out, const std::string& what);
// Reads exactly size bytes at offset of the file `what`; false when the
// file ends first. A read that fails throws kErrIo naming `what`: a disk
// that fails is no damage of the table.
bool ReadAt(int fd, void* buf, size_t size, uint64_t offset, const std::string& what);
// Reads up to size bytes at offset of the file `what`: fewer where the file
// ends; gives the count read. A read that fails throws as ReadAt.
size_t ReadUpTo(int fd, void* buf, size_t size, uint64_t offset, const std::string& what);
// Writes all bytes at offset; throws kErrIo naming `what`.
void WriteAt(int fd, const void* buf, size_t size, uint64_t offset, const std::string& what);
// Throws kErrIo: `what`, then the system's text for `err`.
[[noreturn]] void ThrowIo(const std::string& what, int err);
// The system's text for `err` (safe from any thread, unlike strerror).
std::string ErrorText(int err);
uint64_t FileSize(int fd, const std::string& what);
void Truncate(int fd, uint64_t size, const std::string& what);
// Flushes the file or folder of `fd` to disk; throws kErrIo: `what`, then why.
void SyncToDisk(int fd, const std::string& what);

// A file's or folder's identity, size and time stamps, to tell whether it
// changed since it was seen.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  static FileState Of(const struct stat& st);
  bool operator==(const FileState& other) const;
  // True when its last change lies more than `tick` back: any later change
  // moves its stamps then, where one within the same tick may not.
  bool SettledFor(std::chrono::milliseconds tick) const;
};

// Names in `folder` (not recursive), "." and ".." left out. A folder that
// cannot be listed whole (its open or a read fails) throws kErrIo naming
// it: a listing is never taken for an empty folder.
std::vector<std::string> ListFolder(const Folder& folder);

// What a folder holds, kept between statements: a listing is read again
// only when the folder's identity, size, change or modification time
// differ from the listing's, or when the listing is so recent that a
// change in the same tick of the file system's clock would not show in
// them. So a table added, removed or replaced by any program is seen by
// the next lookup, at the cost of one stat of the folder. Listings are kept
// by the folder's identity (device and inode), not by its path. A listing
// that fails throws as ListFolder does, and is not kept.
struct FolderListing {
  std::vector<std::string> names;  // "." and ".." left out
  std::vector<unsigned char> types;  // each name's d_type (DT_UNKNOWN where the file system gives none)
  // Names whose stem (see StemOf) is `stem` without regard to case.
  std::vector<std::string> WithStem(const std::string& stem) const;

  std::unordered_multimap<std::string, size_t> by_stem;  // folded stem -> index in names
};
std::shared_ptr<const FolderListing> ListFolderCached(const Folder& folder);
// How long after a change of the folder or file of `fd` a listing of it is
// read again at every lookup (a later change may carry the same time stamps
// until then).
std::chrono::milliseconds FileStampGranularity(int fd);
std::string FolderOf(const std::string& path);
// "dir" + "name" -> "dir/name" ("/" + "name" -> "/name"; "" + "name" -> "name").
std::string JoinPath(const std::string& folder, const std::string& name);
std::string BaseName(const std::string& path);
// "orders.dbf" -> "orders"; "orders" -> "orders".
std::string StemOf(const std::string& name);
// "orders.dbf" -> "dbf" (without the dot); empty when there is none.
std::string ExtensionOf(const std::string& name);

// The names of the existing files of `folder` beside `name` whose stem
// matches name's (case-insensitively) and whose extension is one of
// `extensions` (lower case, no dot).
std::vector<std::string> SiblingFiles(const Folder& folder, const std::string& name,
                                      const std::vector<std::string>& extensions);
// The same for the extensions (lower case, no dot) that `wanted` takes.
std::vector<std::string> SiblingFilesWhere(const Folder& folder, const std::string& name,
                                           const std::function<bool(const std::string& ext)>& wanted);

// The write-fault seam. Every call that changes a table's files on disk
// (writes, syncs, truncates, renames, links, unlinks, new folders), the
// journal's open and read, every open and read of a table's files (Open
// and Read, with the file's name) and every listing of a folder (its open, then its read,
// with the folder's path) ask it first; tests make them fail.
enum class FileCall { Open, Read, Write, Sync, Truncate, Rename, Link, Unlink, MakeFolder };
// The seam's answer for one call on the file `name`: 0 to go on, else the
// errno that the call fails with.
int InjectedFault(FileCall call, const std::string& name);
// Test seam: after the next n calls that change files (every FileCall but
// Open and Read), `failures` such calls fail with EIO (n < 0: none).
void FailWritesAfterForTesting(int n, int failures = 1);
// Test seam: `fault` is asked before each call with the name of its file; a
// non-zero answer is the errno that the call then fails with. Null ends it.
void SetFileFaultForTesting(std::function<int(FileCall call, const std::string& name)> fault);

// The current lock wait of the format layers; the engine sets it.
std::chrono::milliseconds DefaultLockWait();
void SetDefaultLockWait(std::chrono::milliseconds wait);

}  // namespace engine
