// The road that puts a table's files in place: temporary and work-folder
// names, the journal, the renames and what the next opener finishes.
#include "engine/src/table_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>

#include "engine/src/codepage.h"
#include "engine/src/table_file.h"

namespace engine {

namespace {

constexpr const char* kJournalExt = ".replace";
constexpr const char* kJournalHead = "tarn replacement 1";
constexpr const char* kLockName = "~tarn.lock";
// What a failure on the road left, first in its text (the C interface keeps
// 127 bytes of it).
constexpr const char* kAsItWas = "the table is as it was";
constexpr const char* kNotMade = "the table was not made";
constexpr const char* kPending = "the replacement is finished when the table is next opened";
constexpr const char* kMaybe = "the replacement may be finished when the table is next opened";

[[noreturn]] void ThrowLeft(const std::string& table_file, const char* left, const std::string& why) {
  throw TableError(kErrIo, "table " + table_file + ": " + left + " (" + why + ")");
}

std::string JournalName(const std::string& table_file) { return "." + table_file + kJournalExt; }

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// --- names: each made and recognised here --------------------------------

bool IsWorkName(const std::string& name) { return FoldLower(name).rfind(kTempPrefix, 0) == 0; }

std::string NewWorkName() {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  return std::string(kTempPrefix) + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
         std::to_string(rd() % 100000);
}

constexpr size_t kTempDigits = 12;

std::string NewTempName(const std::string& file_name) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%08x%04x", rd(), static_cast<unsigned>(counter++ & 0xFFFF));
  return "." + file_name + suffix;
}

// A name of the table's own files: its stem, any extension.
bool OfTable(const std::string& name, const std::string& table_file) {
  return FoldLower(StemOf(name)) == FoldLower(StemOf(table_file));
}

// The extensions of the files that get temporary names beside their table:
// only the Paradox commit makes them, for its .db and .mb. A dBASE and a
// Paradox table of one stem are two tables, each under its own lock.
std::vector<const char*> TempExtensions(const std::string& table_file) {
  if (FoldLower(ExtensionOf(table_file)) == "db") return {"db", "mb"};
  return {};
}

// A temporary name of NewTempName for a file of this table.
bool IsTempOf(const std::string& name, const std::string& table_file) {
  if (name.size() < kTempDigits + 2 || name[0] != '.') return false;
  const std::string suffix = name.substr(name.size() - kTempDigits);
  for (char c : suffix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  if (name[name.size() - kTempDigits - 1] != '.') return false;
  const std::string file = name.substr(1, name.size() - kTempDigits - 2);  // "stem.ext"
  if (!OfTable(file, table_file)) return false;
  const std::string ext = FoldLower(ExtensionOf(file));
  for (const char* own : TempExtensions(table_file))
    if (ext == own) return true;
  return false;
}

// --- file calls, each through the write-fault seam -----------------------

int Rename(const Folder& from_dir, const std::string& from, const Folder& to_dir, const std::string& to) {
  if (const int err = InjectedFault(FileCall::Rename, to)) return err;
  return ::renameat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str()) == 0 ? 0 : errno;
}

// Moves a file to a name that must be free: RENAME_NOREPLACE, or where the
// file system refuses that, a link and the old name's removal. Never a
// plain rename. EEXIST when the name is taken.
int MoveToFreeName(const Folder& from_dir, const std::string& from, const Folder& to_dir, const std::string& to) {
  int err = InjectedFault(FileCall::Rename, to);
  if (!err) {
    if (::renameat2(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
  }
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  err = InjectedFault(FileCall::Link, to);
  if (!err && ::linkat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str(), 0) != 0) err = errno;
  if (err) return err;
  // The file is in place; a second name left in a work folder goes with it.
  if (!InjectedFault(FileCall::Unlink, from)) ::unlinkat(from_dir.fd(), from.c_str(), 0);
  return 0;
}

// 0 also when there was nothing to remove.
int Remove(const Folder& dir, const std::string& name, int flags = 0) {
  int err = InjectedFault(FileCall::Unlink, name);
  if (!err && ::unlinkat(dir.fd(), name.c_str(), flags) != 0) err = errno;
  return err == ENOENT ? 0 : err;
}

void RemoveOrThrow(const Folder& dir, const std::string& name, const std::string& what) {
  if (const int err = Remove(dir, name)) ThrowIo(what + ": cannot remove " + name, err);
}

// True when something is at `name`; a failed look is an error, not "absent".
bool Present(const Folder& dir, const std::string& name, const std::string& what) {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  ThrowIo(what + ": cannot look at " + name, errno);
}

void SyncFolder(const Folder& dir, const std::string& what) {
  SyncToDisk(dir.fd(), what + ": the change is written, but the folder cannot be synced to disk");
}

// --- work folders ----------------------------------------------------------

// The lock file of a work folder, taken exclusive at once; empty when
// someone holds it, or when the folder or its lock file was removed and
// made again meanwhile (then the one we hold is not the one there).
UniqueFd LockWorkFolder(const Folder& parent, const std::string& name, const Folder& dir) {
  UniqueFd fd(::openat(dir.fd(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || !TryLockWholeFile(fd.get(), true)) return UniqueFd();
  struct stat lock_fd, lock_name, dir_fd, dir_name;
  if (::fstat(fd.get(), &lock_fd) != 0 || ::fstatat(dir.fd(), kLockName, &lock_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      lock_fd.st_dev != lock_name.st_dev || lock_fd.st_ino != lock_name.st_ino || ::fstat(dir.fd(), &dir_fd) != 0 ||
      ::fstatat(parent.fd(), name.c_str(), &dir_name, AT_SYMLINK_NOFOLLOW) != 0 || dir_fd.st_dev != dir_name.st_dev ||
      dir_fd.st_ino != dir_name.st_ino)
    return UniqueFd();
  return fd;
}

// Removes a work folder's files and the folder; the caller holds its lock.
void RemoveWorkFolder(const Folder& parent, const std::string& name, const Folder& dir) {
  for (const std::string& f : ListFolder(dir))
    if (f != kLockName) Remove(dir, f);
  Remove(dir, kLockName);
  Remove(parent, name, AT_REMOVEDIR);
}

// --- journals --------------------------------------------------------------

struct Journal {
  std::vector<FileMove> moves;  // from: beside the table, or "~tarn.../name"
  std::vector<std::string> stale;
};

// The engine's journals are a few lines; a file this long at a journal's
// name was never one.
constexpr size_t kMaxJournal = 1u << 20;

enum class JournalState { Absent, Unfinished, Whole };

// Parses a whole journal's lines; false when one is not a journal line of
// this table.
bool ParseJournal(const std::string& text, const std::string& table_file, Journal* out) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return false;
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() < 2 || lines.front() != kJournalHead || lines.back() != "end") return false;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    const size_t t1 = l.find('\t');
    if (t1 == std::string::npos) return false;
    const std::string kind = l.substr(0, t1);
    if (kind == "remove") {
      const std::string name = l.substr(t1 + 1);
      if (!PlainName(name) || !OfTable(name, table_file)) return false;
      out->stale.push_back(name);
      continue;
    }
    const size_t t2 = l.find('\t', t1 + 1);
    if (kind != "move" || t2 == std::string::npos) return false;
    FileMove m{l.substr(t1 + 1, t2 - t1 - 1), l.substr(t2 + 1)};
    if (!PlainName(m.to) || !OfTable(m.to, table_file)) return false;
    // From beside the table (a temporary name) or from a work folder.
    const size_t slash = m.from.find('/');
    if (slash == std::string::npos) {
      if (!PlainName(m.from) || m.from[0] != '.') return false;
    } else if (!IsWorkName(m.from.substr(0, slash)) || !PlainName(m.from.substr(slash + 1))) {
      return false;
    }
    out->moves.push_back(std::move(m));
  }
  return true;
}

// The journal of `table_file`. One without its closing line was never
// finished: its writer syncs it whole before the first rename, so nothing
// was renamed after it. One that cannot be read, or that is whole but no
// journal of this table (damaged, or longer than any the engine writes),
// throws kErrIo and stays as it is, for a later open or a person to look at.
JournalState ReadJournal(const Folder& dir, const std::string& table_file, Journal* out) {
  const std::string name = JournalName(table_file);
  const std::string what = "table " + table_file + ": the replacement journal " + name;
  int err = InjectedFault(FileCall::Open, name);
  UniqueFd fd(err ? -1 : ::openat(dir.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (!err) err = errno;
    if (err == ENOENT) return JournalState::Absent;
    ThrowIo("cannot read " + what + ", which stays for the next open", err);
  }
  std::string text;
  if (!ReadWhole(fd.get(), kMaxJournal, &text, what))
    throw TableError(kErrIo, what + " is longer than any the engine writes; it is left as it is");
  if (text.size() < 5 || text.compare(text.size() - 5, 5, "\nend\n") != 0) return JournalState::Unfinished;
  if (!ParseJournal(text, table_file, out)) throw TableError(kErrIo, what + " is damaged; it is left as it is");
  return JournalState::Whole;
}

// The journal of one replacement, written and synced (with the folder) when
// made: from then on the next holder of the table's lock finishes it.
class JournalFile {
 public:
  // `as_was` says what a failure leaves when the journal could be removed.
  JournalFile(const Folder& dir, const std::string& table_file, const NewTableFiles& files,
              const std::vector<std::string>& stale, bool with_table, const char* as_was)
      : dir_(dir), name_(JournalName(table_file)) {
    const std::string what = "cannot write the replacement journal";
    const std::string source = files.work ? files.work->name() + "/" : "";
    std::string text = std::string(kJournalHead) + "\n";
    for (const FileMove& m : files.companions) text += "move\t" + source + m.from + "\t" + m.to + "\n";
    if (with_table) text += "move\t" + source + files.table.from + "\t" + files.table.to + "\n";
    for (const std::string& s : stale) text += "remove\t" + s + "\n";
    text += "end\n";
    UniqueFd fd(::openat(dir.fd(), name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) ThrowLeft(table_file, as_was, what + ": " + ErrorText(errno));
    try {
      WriteAt(fd.get(), text.data(), text.size(), 0, name_);
      SyncToDisk(fd.get(), what);
      SyncToDisk(dir.fd(), what);
    } catch (const TableError& e) {
      // A journal that stays is finished by the next opener if it is whole.
      ThrowLeft(table_file, engine::Remove(dir, name_) == 0 ? as_was : kMaybe, e.what());
    }
    ReplaceStepForTesting("journal " + dir.PathOf(table_file));
  }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  // True when it is gone for good (its removal synced).
  bool Remove() {
    return engine::Remove(dir_, name_) == 0 && InjectedFault(FileCall::Sync, name_) == 0 && ::fsync(dir_.fd()) == 0;
  }

 private:
  const Folder& dir_;
  std::string name_;
};

// The folder that a journal's source names: the table's, or a work folder
// in it (opened without following a link); null when that is gone.
std::shared_ptr<const Folder> SourceFolder(const Folder& dir, const std::string& from, std::string* name) {
  const size_t slash = from.find('/');
  if (slash == std::string::npos) {
    *name = from;
    return std::shared_ptr<const Folder>(std::shared_ptr<const Folder>(), &dir);
  }
  *name = from.substr(slash + 1);
  return Folder::OpenIn(dir, from.substr(0, slash));
}

// Renames what is left of a whole journal, removes the stale files and the
// journal. The caller holds the table's lock. True when a file was renamed.
bool Finish(const Folder& dir, const std::string& table_file, const Journal& j) {
  const std::string what = "table " + table_file;
  bool renamed = false;
  for (const FileMove& m : j.moves) {
    std::string name;
    auto source = SourceFolder(dir, m.from, &name);
    if (!source || !Present(*source, name, what)) continue;  // moved already
    if (const int err = Rename(*source, name, dir, m.to))
      ThrowIo(what + ": cannot finish an interrupted replacement", err);
    renamed = true;
  }
  for (const std::string& s : j.stale) RemoveOrThrow(dir, s, what);
  SyncFolder(dir, what);
  RemoveOrThrow(dir, JournalName(table_file), what);
  return renamed;
}

// Under the table's lock: a whole journal is finished, an unfinished one
// goes; then the temporary files of the table that no journal names go too.
// True when a file was renamed over the table's own.
bool Recover(const Folder& dir, const std::string& table_file) {
  const std::string what = "table " + table_file;
  bool replaced = false;
  Journal j;
  switch (ReadJournal(dir, table_file, &j)) {
    case JournalState::Whole: replaced = Finish(dir, table_file, j); break;
    case JournalState::Unfinished: RemoveOrThrow(dir, JournalName(table_file), what); break;
    case JournalState::Absent: break;
  }
  const std::string stem = StemOf(table_file);
  for (const char* ext : TempExtensions(table_file))
    for (const std::string& name : ListFolderCached(dir)->WithStem("." + stem + "." + ext))
      if (IsTempOf(name, table_file)) Remove(dir, name);
  return replaced;
}

bool HasJournal(const FolderListing& listing, const std::string& table_file) {
  for (const std::string& name : listing.WithStem("." + table_file))
    if (name == JournalName(table_file)) return true;
  return false;
}

bool HasLeftovers(const Folder& dir, const std::string& table_file) {
  auto listing = ListFolderCached(dir);
  if (HasJournal(*listing, table_file)) return true;
  const std::string stem = StemOf(table_file);
  for (const char* ext : TempExtensions(table_file))
    for (const std::string& name : listing->WithStem("." + stem + "." + ext))
      if (IsTempOf(name, table_file)) return true;
  return false;
}

// --- the road --------------------------------------------------------------

// Each new file synced, then the work folder that holds them; with
// `like_old`, each first gets the owner and mode of the file it replaces (a
// new companion those of the table file).
void SyncNewFiles(const Folder& dir, const NewTableFiles& files, bool like_old) {
  const Folder& source = files.work ? *files.work->folder() : dir;
  const std::string what = "table " + files.table.to;
  struct stat table_st;
  if (like_old && ::fstatat(dir.fd(), files.table.to.c_str(), &table_st, 0) != 0)
    ThrowIo(what + ": cannot read the mode of the table", errno);
  std::vector<const FileMove*> all;
  for (const FileMove& m : files.companions) all.push_back(&m);
  all.push_back(&files.table);
  for (const FileMove* m : all) {
    UniqueFd fd(::openat(source.fd(), m->from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) ThrowIo(what + ": cannot open the new " + m->to, errno);
    if (like_old) {
      struct stat old;
      if (::fstatat(dir.fd(), m->to.c_str(), &old, 0) != 0) {
        if (errno != ENOENT) ThrowIo(what + ": cannot read the mode of " + m->to, errno);
        old = table_st;
      }
      if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        // Not the owner: the new file stays ours, with the old mode.
      }
      if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
        ThrowIo(what + ": cannot give the new " + m->to + " the mode of the old", errno);
    }
    SyncToDisk(fd.get(), what + ": cannot write the new " + m->to);
  }
  if (files.work) SyncToDisk(source.fd(), what + ": cannot write the new files");
}

// Renames `moves` from `source` into `dir` after `journal`; a failure before
// the first rename removes the journal, one after it leaves the journal for
// the next opener.
void MoveAll(const Folder& dir, const Folder& source, const std::vector<const FileMove*>& moves,
             const std::string& table_file, JournalFile& journal, const char* as_was) {
  for (size_t i = 0; i < moves.size(); ++i) {
    if (const int err = Rename(source, moves[i]->from, dir, moves[i]->to)) {
      const bool pending = i > 0 || !journal.Remove();
      ThrowLeft(table_file, pending ? kPending : as_was,
                "cannot put the new " + moves[i]->to + " in place: " + ErrorText(err));
    }
    ReplaceStepForTesting("moved " + dir.PathOf(moves[i]->to));
  }
}

}  // namespace

// --- the public face -----------------------------------------------------------

UniqueFd MakeTempFile(const Folder& folder, const std::string& file_name, std::string* temp_name,
                      const std::string& what) {
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    const std::string candidate = NewTempName(file_name);
    UniqueFd fd(::openat(folder.fd(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) {
      *temp_name = candidate;
      return fd;
    }
    err = errno;
  }
  ThrowIo(what + ": cannot create a file", err);
}

TableWorkFolder::TableWorkFolder(const Folder& folder, const std::string& what) {
  // Its own hold on the folder it is made in, to remove it from there.
  UniqueFd parent(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!parent) ThrowIo("cannot make a temporary folder for " + what, errno);
  parent_ = std::make_shared<const Folder>(std::move(parent), folder.path());
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NewWorkName();
    err = InjectedFault(FileCall::MakeFolder, name);
    if (!err && ::mkdirat(folder.fd(), name.c_str(), 0700) != 0) err = errno;
    if (err == EEXIST) continue;
    if (err) break;
    // A cleaner may have taken the new folder for an abandoned one: then
    // it is gone or going, and another is made.
    auto dir = Folder::OpenIn(folder, name);
    if (!dir) continue;
    lock_ = LockWorkFolder(folder, name, *dir);
    if (lock_) {
      dir_ = std::move(dir);
      name_ = name;
      return;
    }
  }
  if (err) ThrowIo("cannot make a temporary folder for " + what, err);
  throw TableError(kErrIo, "cannot make a temporary folder for " + what);
}

std::vector<std::string> TableWorkFolder::Files() const {
  std::vector<std::string> out;
  for (std::string& f : ListFolder(*dir_))
    if (f != kLockName) out.push_back(std::move(f));
  return out;
}

TableWorkFolder::~TableWorkFolder() {
  if (!keep_ && dir_) RemoveWorkFolder(*parent_, name_, *dir_);
}

void ReplaceTableFiles(const Folder& folder, const NewTableFiles& files, const std::vector<std::string>& stale) {
  const std::string& table_file = files.table.to;
  const std::string what = "table " + table_file;
  SyncNewFiles(folder, files, true);
  JournalFile journal(folder, table_file, files, stale, true, kAsItWas);
  std::vector<const FileMove*> moves;
  for (const FileMove& m : files.companions) moves.push_back(&m);
  moves.push_back(&files.table);
  MoveAll(folder, files.work ? *files.work->folder() : folder, moves, table_file, journal, kAsItWas);
  for (const std::string& s : stale)
    if (const int err = Remove(folder, s))
      ThrowLeft(table_file, "the new table is in place",
                "the old " + s + " cannot be removed, the next open tries again: " + ErrorText(err));
  SyncFolder(folder, what);
  journal.Remove();  // one left behind is finished again, to no effect, by the next opener
}

void CreateTableFiles(const Folder& folder, const NewTableFiles& files) {
  const std::string& table_file = files.table.to;
  const std::string what = "table " + table_file;
  const Folder& source = files.work ? *files.work->folder() : folder;
  SyncNewFiles(folder, files, false);
  if (const int err = MoveToFreeName(source, files.table.from, folder, table_file)) {
    if (err == EEXIST) throw TableError(kErrTableExists, what + " exists already");
    ThrowIo("cannot put the new " + what + " in place", err);
  }
  ReplaceStepForTesting("moved " + folder.PathOf(table_file));
  // Ours now, and locked: nobody else removes or replaces it until we let
  // go, so a failure from here takes it out again unless a journal needs it.
  std::vector<const FileMove*> moves;
  for (const FileMove& m : files.companions) moves.push_back(&m);
  try {
    if (moves.empty()) {
      SyncFolder(folder, what);
      return;
    }
    JournalFile journal(folder, table_file, files, {}, false, kNotMade);
    MoveAll(folder, source, moves, table_file, journal, kNotMade);
    SyncFolder(folder, what);
    journal.Remove();
  } catch (const TableError&) {
    if (!ReplacementPending(folder, table_file)) Remove(folder, table_file);
    throw;
  }
}

bool ReplacementPending(const Folder& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder.fd(), JournalName(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Under a shared lock nobody replaces the table: a journal belongs to a
// replacement that died half done, which the writers' open finishes.
bool NeedsRecovery(const Folder& folder, const std::string& name, OpenMode mode) {
  if (mode == OpenMode::Write) return HasLeftovers(folder, name);
  return HasJournal(*ListFolderCached(folder), name);
}

UniqueFd OpenTableForWriting(const Folder& folder, const std::string& name,
                             std::chrono::steady_clock::time_point deadline, struct stat* locked) {
  for (int round = 0;; ++round) {
    UniqueFd fd = OpenLockedFile(folder, name, OpenMode::Write, deadline, locked);
    // A replacement finished here put another file at the name: lock that one.
    if (round > 0 || !NeedsRecovery(folder, name, OpenMode::Write) || !Recover(folder, name)) return fd;
  }
}

void FinishLeftReplacement(const Folder& folder, const std::string& name,
                           std::chrono::steady_clock::time_point deadline) {
  try {
    OpenTableForWriting(folder, name, deadline);
  } catch (const TableError& e) {
    if (e.code() == kErrNoSuchTable || e.code() == kErrTableLocked) throw;
    throw TableError(e.code(), "table " + name + " was left half replaced, and finishing that failed: " + e.what());
  }
}

UniqueFd OpenTableFile(const Folder& folder, const std::string& name, OpenMode mode,
                       std::chrono::steady_clock::time_point deadline, struct stat* locked) {
  if (mode == OpenMode::Write) return OpenTableForWriting(folder, name, deadline, locked);
  for (;;) {
    UniqueFd fd = OpenLockedFile(folder, name, mode, deadline, locked);
    if (!NeedsRecovery(folder, name, mode)) return fd;
    // The lock is let go first, never changed in place, which two readers
    // at once would wait for in a circle.
    fd.Reset();
    FinishLeftReplacement(folder, name, deadline);
  }
}

void RemoveAbandonedWork(const Folder& dir) {
  auto listing = ListFolderCached(dir);
  std::set<std::string> needed;  // work folders that a journal still names
  bool unknown = false;          // a journal that cannot be read may name any
  for (const std::string& name : listing->names) {
    if (name.size() <= 1 + std::strlen(kJournalExt) || name[0] != '.' || ExtensionOf(name) != kJournalExt + 1)
      continue;
    const std::string table_file = StemOf(name).substr(1);
    try {
      // Only a table that nobody uses now: one in use may be in the middle
      // of its replacement.
      UniqueFd fd = OpenTableForWriting(dir, table_file, std::chrono::steady_clock::now());
    } catch (const TableError&) {
    }
    Journal j;
    try {
      if (ReadJournal(dir, table_file, &j) == JournalState::Whole)
        for (const FileMove& m : j.moves)
          if (m.from.find('/') != std::string::npos) needed.insert(m.from.substr(0, m.from.find('/')));
    } catch (const TableError&) {
      unknown = true;
    }
  }
  if (unknown) return;
  for (const std::string& name : listing->names) {
    if (!IsWorkName(name) || needed.count(name)) continue;
    std::shared_ptr<const Folder> work;
    try {
      work = Folder::OpenIn(dir, name);
    } catch (const TableError&) {
      continue;  // not a folder (or a link): not ours
    }
    if (!work) continue;
    UniqueFd lock = LockWorkFolder(dir, name, *work);
    if (lock) RemoveWorkFolder(dir, name, *work);
  }
}

namespace {
std::mutex g_hook_mu;
std::function<void(const std::string&)> g_step_hook;
}  // namespace

void SetReplaceStepHookForTesting(std::function<void(const std::string& step)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_step_hook = std::move(hook);
}

void ReplaceStepForTesting(const std::string& step) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    hook = g_step_hook;
  }
  if (hook) hook(step);
}

}  // namespace engine
