// Replacing a table's files whole, and what a crash leaves of a replacement.
//
// A table's files (the table file and its companions) are replaced by
// renaming complete new files over them, one at a time, the table file last.
// Before the first rename a journal beside the table names every rename and
// removal; it goes once they are all done. Whoever holds the table's
// exclusive lock while it works is the only one replacing it, so a journal
// found by the next holder of that lock belongs to a process that died, and
// the holder finishes it: a crash at any point leaves the old files or the
// new ones. Files of the engine's temporary naming beside a table that no
// journal names belong to a commit that died before it replaced anything,
// and go.
//
// New tables are made in work folders beside the tables ("~tarn...", which
// no lookup sees). Their maker holds a lock on a file inside while it works,
// so a folder whose lock nobody holds was left by a process that died, on
// this machine or another that shares the folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/src/file_util.h"

namespace engine {

struct FileMove {
  std::string from;  // a complete file, synced to disk
  std::string to;    // the table's file or a companion, in the table's folder
};

// The journal of one replacement of the files of the table at `table_path`,
// written and synced when made. Remove() when every step is done or undone;
// one that is not removed stays for the next holder of the table's lock.
class ReplacementJournal {
 public:
  ReplacementJournal(const std::string& table_path, const std::vector<FileMove>& moves,
                     const std::vector<std::string>& stale);
  ReplacementJournal(const ReplacementJournal&) = delete;
  ReplacementJournal& operator=(const ReplacementJournal&) = delete;
  void Remove();

 private:
  std::string path_;
};

// The caller holds the exclusive lock on `table_path` (and on the new table
// file, so that openers that find it wait for the end). Moves each file in
// order, the table file last, then removes `stale` (old companions that the
// new files do not replace). A failure leaves the journal, and the next
// opener for writing finishes the replacement (throws kErrIo saying so).
void ReplaceTableFiles(const std::string& table_path, const std::vector<FileMove>& moves,
                       const std::vector<std::string>& stale);

// True when a journal of the table is left (its sources must stay).
bool ReplacementPending(const std::string& table_path);

// Opens an existing table file for writing, locked exclusive, as
// OpenLockedFile does; under the lock it first finishes a replacement left
// half done and removes temporary files that belong to none.
UniqueFd OpenTableForWriting(const std::string& path, std::chrono::steady_clock::time_point deadline,
                             struct stat* locked = nullptr);

// A table file locked for `mode` as OpenLockedFile does; for writing, through
// OpenTableForWriting, so that every format recovers the same way.
UniqueFd OpenTableFile(const std::string& path, OpenMode mode, std::chrono::steady_clock::time_point deadline,
                       struct stat* locked = nullptr);

// Makes the renames and removals in `folder` durable; throws kErrIo naming `what`.
void SyncFolder(const std::string& folder, const std::string& what);

// A work folder in `folder` for a new table, locked while it lives;
// removed with what it holds when it goes, unless Keep() was called.
class TableWorkFolder {
 public:
  TableWorkFolder(const std::string& folder, const std::string& what);
  TableWorkFolder(const TableWorkFolder&) = delete;
  TableWorkFolder& operator=(const TableWorkFolder&) = delete;
  ~TableWorkFolder();
  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  UniqueFd lock_;
  bool keep_ = false;
};

// Test seam: called at each step of a commit or replacement that a crash
// could stop ("journal", "moved t.dbf", the Paradox commit's own steps).
void SetReplaceStepHookForTesting(std::function<void(const std::string& step)> hook);
void ReplaceStepForTesting(const std::string& step);

// In `folder`: finishes replacements whose table can be locked at once and
// removes work folders whose lock nobody holds and that no journal needs.
void RemoveAbandonedWork(const std::string& folder);

}  // namespace engine
