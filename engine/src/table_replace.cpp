// Journaled replacements of table files and the work folders of new tables.
#include "engine/src/table_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include "engine/src/codepage.h"
#include "engine/src/folder.h"
#include "engine/src/table_file.h"

namespace engine {

namespace {

constexpr const char* kJournalExt = ".replace";
constexpr const char* kJournalHead = "tarn replacement 1";
constexpr const char* kLockName = "~tarn.lock";

std::string JournalPath(const std::string& table_path) {
  return JoinPath(FolderOf(table_path), "." + BaseName(table_path) + kJournalExt);
}

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool IsWorkName(const std::string& name) { return FoldLower(name).rfind(kTempPrefix, 0) == 0; }

// A name of the table's own files: its stem, any extension.
bool OfTable(const std::string& name, const std::string& table_path) {
  return FoldLower(StemOf(name)) == FoldLower(StemOf(BaseName(table_path)));
}

// The extensions of a table's own files: a dBASE and a Paradox table of one
// stem are two tables, each under its own lock.
std::vector<const char*> TempExtensions(const std::string& table_path) {
  if (FoldLower(ExtensionOf(BaseName(table_path))) == "db") return {"db", "mb"};
  return {"dbf", "dbt"};
}

// The engine's temporary names for the files of a table with this stem:
// ".stem.ext." and 12 lower-case hex digits (see the Paradox commit).
bool IsTempOf(const std::string& name, const std::string& stem, const std::string& table_path) {
  if (name.size() < 14 || name[0] != '.') return false;
  const std::string suffix = name.substr(name.size() - 12);
  for (char c : suffix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  if (name[name.size() - 13] != '.') return false;
  const std::string file = name.substr(1, name.size() - 14);  // "stem.ext"
  const std::string ext = FoldLower(ExtensionOf(file));
  if (FoldLower(StemOf(file)) != FoldLower(stem)) return false;
  for (const char* own : TempExtensions(table_path))
    if (ext == own) return true;
  return false;
}

struct Journal {
  std::vector<FileMove> moves;      // names relative to the table's folder
  std::vector<std::string> stale;
};

// The engine's journals are a few lines; a file this long at a journal's
// name was never one.
constexpr size_t kMaxJournal = 1u << 20;

enum class JournalState { Absent, Unfinished, Whole };

// Parses a whole journal's lines; false when one is not a journal line of
// this table.
bool ParseJournal(const std::string& text, const std::string& table_path, Journal* out) {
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
      if (!PlainName(name) || !OfTable(name, table_path)) return false;
      out->stale.push_back(name);
      continue;
    }
    const size_t t2 = l.find('\t', t1 + 1);
    if (kind != "move" || t2 == std::string::npos) return false;
    FileMove m{l.substr(t1 + 1, t2 - t1 - 1), l.substr(t2 + 1)};
    if (!PlainName(m.to) || !OfTable(m.to, table_path)) return false;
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

// The journal at `path`. One without its closing line was never finished:
// its writer syncs it whole before the first rename, so nothing was renamed
// after it. One that cannot be read, or that is whole but no journal of this
// table (damaged, or longer than any the engine writes), throws kErrIo and
// stays as it is, for a later open or a person to look at.
JournalState ReadJournal(const std::string& path, const std::string& table_path, Journal* out) {
  const std::string what = "table " + BaseName(table_path) + ": the replacement journal " + BaseName(path);
  int err = InjectedFault(FileCall::Open, BaseName(path));
  UniqueFd fd(err ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (!err) err = errno;
    if (err == ENOENT) return JournalState::Absent;
    ThrowIo("cannot read " + what + ", which stays for the next open", err);
  }
  std::string text;
  if (!ReadWhole(fd.get(), kMaxJournal, &text, what))
    throw TableError(kErrIo, what + " is longer than any the engine writes; it is left as it is");
  if (text.size() < 5 || text.compare(text.size() - 5, 5, "\nend\n") != 0) return JournalState::Unfinished;
  if (!ParseJournal(text, table_path, out))
    throw TableError(kErrIo, what + " is damaged; it is left as it is");
  return JournalState::Whole;
}

std::string Relative(const std::string& folder, const std::string& path, const std::string& what) {
  const std::string prefix = folder == "/" ? folder : folder + "/";
  if (path.rfind(prefix, 0) != 0) throw TableError(kErrIo, what + ": " + path + " is not in the table's folder");
  return path.substr(prefix.size());
}

// True when something is at `path`; a failed look is an error, not "absent".
bool Present(const std::string& path, const std::string& what) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  ThrowIo(what + ": cannot look at " + BaseName(path), errno);
}

// Removes `path`; one that is gone already is fine.
void RemoveFile(const std::string& path, const std::string& what) {
  int err = InjectedFault(FileCall::Unlink, BaseName(path));
  if (!err && ::unlink(path.c_str()) == 0) return;
  if (!err) err = errno;
  if (err != ENOENT) ThrowIo(what + ": cannot remove " + BaseName(path), err);
}

// Renames what is left of a whole journal, removes the stale files and the
// journal. The caller holds the table's lock.
void Finish(const std::string& table_path, const std::string& journal_path, const Journal& j) {
  const std::string folder = FolderOf(table_path), what = "table " + BaseName(table_path);
  for (const FileMove& m : j.moves) {
    const std::string from = JoinPath(folder, m.from);
    if (!Present(from, what)) continue;  // moved already
    if (::rename(from.c_str(), JoinPath(folder, m.to).c_str()) != 0)
      ThrowIo(what + ": cannot finish an interrupted replacement", errno);
  }
  for (const std::string& s : j.stale) RemoveFile(JoinPath(folder, s), what);
  SyncFolder(folder, what);
  RemoveFile(journal_path, what);
}

// Under the table's lock: a whole journal is finished, an unfinished one
// goes; then the temporary files of the table that no journal names go too.
// True when a file was renamed over the table's own.
bool Recover(const std::string& table_path) {
  const std::string folder = FolderOf(table_path), what = "table " + BaseName(table_path);
  const std::string journal = JournalPath(table_path);
  bool replaced = false;
  Journal j;
  switch (ReadJournal(journal, table_path, &j)) {
    case JournalState::Whole:
      for (const FileMove& m : j.moves)
        if (Present(JoinPath(folder, m.from), what)) replaced = true;
      Finish(table_path, journal, j);
      break;
    case JournalState::Unfinished:
      RemoveFile(journal, what);
      break;
    case JournalState::Absent:
      break;
  }
  const std::string stem = StemOf(BaseName(table_path));
  for (const char* ext : TempExtensions(table_path))
    for (const std::string& name : ListFolderCached(folder)->WithStem("." + stem + "." + ext))
      if (IsTempOf(name, stem, table_path)) ::unlink(JoinPath(folder, name).c_str());
  return replaced;
}

bool HasLeftovers(const std::string& table_path) {
  const std::string stem = StemOf(BaseName(table_path));
  auto listing = ListFolderCached(FolderOf(table_path));
  for (const char* ext : TempExtensions(table_path)) {
    for (const std::string& name : listing->WithStem("." + stem + "." + ext)) {
      if (IsTempOf(name, stem, table_path)) return true;
      if (name == "." + BaseName(table_path) + kJournalExt) return true;
    }
  }
  return false;
}

void WriteWhole(int fd, const std::string& text, const std::string& what) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowIo(what + ": cannot write the replacement journal", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
}

// Removes a work folder's files and the folder; `lock` is its lock file's
// descriptor, held exclusive.
void RemoveWorkFolder(const std::string& dir) {
  for (const std::string& f : ListFolder(dir))
    if (f != kLockName) ::unlink(JoinPath(dir, f).c_str());
  ::unlink(JoinPath(dir, kLockName).c_str());
  ::rmdir(dir.c_str());
}

// The lock file of a work folder, taken exclusive at once; empty when
// someone holds it or the folder went meanwhile.
UniqueFd LockWorkFolder(const std::string& dir) {
  const std::string lock_path = JoinPath(dir, kLockName);
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || !TryLockWholeFile(fd.get(), true)) return UniqueFd();
  // One removed and made again while we opened it is not the one we hold.
  struct stat by_fd, by_path;
  if (::fstat(fd.get(), &by_fd) != 0 || ::lstat(lock_path.c_str(), &by_path) != 0 || by_fd.st_dev != by_path.st_dev ||
      by_fd.st_ino != by_path.st_ino)
    return UniqueFd();
  return fd;
}

}  // namespace

void SyncFolder(const std::string& folder, const std::string& what) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0)
    ThrowIo(what + ": the change is written, but the folder cannot be synced to disk", errno);
}

ReplacementJournal::ReplacementJournal(const std::string& table_path, const std::vector<FileMove>& moves,
                                       const std::vector<std::string>& stale)
    : path_(JournalPath(table_path)) {
  const std::string folder = FolderOf(table_path), what = "table " + BaseName(table_path);
  std::string text = std::string(kJournalHead) + "\n";
  for (const FileMove& m : moves)
    text += "move\t" + Relative(folder, m.from, what) + "\t" + Relative(folder, m.to, what) + "\n";
  for (const std::string& s : stale) text += "remove\t" + Relative(folder, s, what) + "\n";
  text += "end\n";
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) ThrowIo(what + ": cannot write the replacement journal", errno);
  try {
    WriteWhole(fd.get(), text, what);
    if (::fsync(fd.get()) != 0) ThrowIo(what + ": cannot write the replacement journal", errno);
    SyncFolder(folder, what);
  } catch (...) {
    ::unlink(path_.c_str());
    throw;
  }
}

void ReplacementJournal::Remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

void ReplaceTableFiles(const std::string& table_path, const std::vector<FileMove>& moves,
                       const std::vector<std::string>& stale) {
  const std::string what = "table " + BaseName(table_path);
  ReplacementJournal journal(table_path, moves, stale);
  ReplaceStepForTesting("journal");
  for (const FileMove& m : moves) {
    if (::rename(m.from.c_str(), m.to.c_str()) != 0)
      ThrowIo(what + ": cannot put the new " + BaseName(m.to) +
                  " in place (the replacement is finished when the table is next opened for writing)",
              errno);
    ReplaceStepForTesting("moved " + BaseName(m.to));
  }
  for (const std::string& s : stale) ::unlink(s.c_str());
  SyncFolder(FolderOf(table_path), what);
  journal.Remove();
}

bool ReplacementPending(const std::string& table_path) {
  // Unsure counts as pending: what the journal may need then stays.
  struct stat st;
  return ::lstat(JournalPath(table_path).c_str(), &st) == 0 || errno != ENOENT;
}

UniqueFd OpenTableForWriting(const std::string& path, std::chrono::steady_clock::time_point deadline,
                             struct stat* locked) {
  for (int round = 0;; ++round) {
    UniqueFd fd = OpenLockedFile(path, OpenMode::Write, deadline, locked);
    // A replacement finished here put another file at the path: lock that one.
    if (round > 0 || !HasLeftovers(path) || !Recover(path)) return fd;
  }
}

UniqueFd OpenTableFile(const std::string& path, OpenMode mode, std::chrono::steady_clock::time_point deadline,
                       struct stat* locked) {
  return mode == OpenMode::Write ? OpenTableForWriting(path, deadline, locked)
                                 : OpenLockedFile(path, mode, deadline, locked);
}

TableWorkFolder::TableWorkFolder(const std::string& folder, const std::string& what) {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string dir = JoinPath(folder, std::string(kTempPrefix) + std::to_string(::getpid()) + "_" +
                                                 std::to_string(counter.fetch_add(1)) + "_" +
                                                 std::to_string(rd() % 100000));
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      ThrowIo("cannot make a temporary folder for " + what, errno);
    }
    // A cleaner may have taken the new folder for an abandoned one: then
    // it is gone or going, and another is made.
    lock_ = LockWorkFolder(dir);
    if (lock_) {
      path_ = dir;
      return;
    }
  }
  throw TableError(kErrIo, "cannot make a temporary folder for " + what);
}

TableWorkFolder::~TableWorkFolder() {
  if (!keep_ && !path_.empty()) RemoveWorkFolder(path_);
}

void RemoveAbandonedWork(const std::string& folder) {
  auto listing = ListFolderCached(folder);
  std::set<std::string> needed;  // work folders that a journal still names
  bool unknown = false;          // a journal that cannot be read may name any
  for (const std::string& name : listing->names) {
    if (name.size() <= 1 + std::strlen(kJournalExt) || name[0] != '.' || ExtensionOf(name) != kJournalExt + 1)
      continue;
    const std::string table_path = JoinPath(folder, StemOf(name).substr(1));
    try {
      // Only a table that nobody uses now: one in use may be in the middle
      // of its replacement.
      UniqueFd fd = OpenTableForWriting(table_path, std::chrono::steady_clock::now());
    } catch (const TableError&) {
    }
    Journal j;
    try {
      if (ReadJournal(JoinPath(folder, name), table_path, &j) == JournalState::Whole)
        for (const FileMove& m : j.moves)
          if (m.from.find('/') != std::string::npos) needed.insert(m.from.substr(0, m.from.find('/')));
    } catch (const TableError&) {
      unknown = true;
    }
  }
  if (unknown) return;
  for (const std::string& name : listing->names) {
    if (!IsWorkName(name) || needed.count(name)) continue;
    const std::string dir = JoinPath(folder, name);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    UniqueFd lock = LockWorkFolder(dir);
    if (lock) RemoveWorkFolder(dir);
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
