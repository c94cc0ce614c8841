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

// A journal as written, or false when it is not one whole journal of this
// table (never finished being written, or not ours).
bool ReadJournal(const std::string& path, const std::string& table_path, Journal* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) return false;
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return false;  // cut short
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

std::string Relative(const std::string& folder, const std::string& path, const std::string& what) {
  const std::string prefix = folder == "/" ? folder : folder + "/";
  if (path.rfind(prefix, 0) != 0) throw TableError(kErrIo, what + ": " + path + " is not in the table's folder");
  return path.substr(prefix.size());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames what is left of a whole journal, removes the stale files and the
// journal. The caller holds the table's lock.
void Finish(const std::string& table_path, const std::string& journal_path, const Journal& j) {
  const std::string folder = FolderOf(table_path), what = "table " + BaseName(table_path);
  for (const FileMove& m : j.moves) {
    const std::string from = JoinPath(folder, m.from);
    if (!Exists(from)) continue;  // moved already
    if (::rename(from.c_str(), JoinPath(folder, m.to).c_str()) != 0)
      ThrowIo(what + ": cannot finish an interrupted replacement", errno);
  }
  for (const std::string& s : j.stale) ::unlink(JoinPath(folder, s).c_str());
  SyncFolder(folder, what);
  ::unlink(journal_path.c_str());
}

// Under the table's lock: a whole journal is finished, a partial one goes;
// then the temporary files of the table that no journal names go too.
// True when a file was renamed over the table's own.
bool Recover(const std::string& table_path) {
  const std::string folder = FolderOf(table_path);
  const std::string journal = JournalPath(table_path);
  bool replaced = false;
  if (Exists(journal)) {
    Journal j;
    if (ReadJournal(journal, table_path, &j)) {
      for (const FileMove& m : j.moves)
        if (Exists(JoinPath(folder, m.from))) replaced = true;
      Finish(table_path, journal, j);
    } else {
      ::unlink(journal.c_str());  // never complete: nothing was renamed after it
    }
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

bool ReplacementPending(const std::string& table_path) { return Exists(JournalPath(table_path)); }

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
    if (ReadJournal(JoinPath(folder, name), table_path, &j))
      for (const FileMove& m : j.moves)
        if (m.from.find('/') != std::string::npos) needed.insert(m.from.substr(0, m.from.find('/')));
  }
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
