// Descriptor helpers and OFD locks for the format layers.
#include "engine/src/file_util.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/src/codepage.h"
#include "engine/src/table_file.h"

namespace engine {

namespace {
std::atomic<int64_t> g_lock_wait_ms{5000};
std::atomic<int> g_writes_before_failure{-1};
std::atomic<int> g_failures{0};

// The counting seam: true when this change is to fail.
bool NextChangeFails() {
  const int n = g_writes_before_failure.load();
  if (n < 0) return false;
  if (n > 0) {
    g_writes_before_failure.fetch_sub(1);
    return false;
  }
  if (g_failures.fetch_sub(1) <= 1) g_writes_before_failure.store(-1);
  return true;
}

std::atomic<bool> g_fault_set{false};
std::mutex g_fault_mu;
std::function<int(FileCall, const std::string&)> g_fault;

}  // namespace

void SetFileFaultForTesting(std::function<int(FileCall call, const std::string& name)> fault) {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  g_fault = std::move(fault);
  g_fault_set = static_cast<bool>(g_fault);
}

int InjectedFault(FileCall call, const std::string& name) {
  if (call != FileCall::Open && call != FileCall::Read && NextChangeFails()) return EIO;
  if (!g_fault_set.load(std::memory_order_relaxed)) return 0;
  std::function<int(FileCall, const std::string&)> fault;
  {
    std::lock_guard<std::mutex> lock(g_fault_mu);
    fault = g_fault;
  }
  return fault ? fault(call, name) : 0;
}

std::string ErrorText(int err) {
  const char* text = ::strerrordesc_np(err);
  return text ? text : "error " + std::to_string(err);
}

void ThrowIo(const std::string& what, int err) { throw TableError(kErrIo, what + ": " + ErrorText(err)); }

namespace {
// Links of a table name followed within its folder, at most this often.
constexpr int kMaxLinks = 8;
}  // namespace

std::string NameInFolder(const Folder& folder, const std::string& name, const std::string& what) {
  std::string at = name;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st;
    if (::fstatat(folder.fd(), at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return at;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(folder.fd(), at.c_str(), target, sizeof target);
    if (n < 0) ThrowIo("cannot open " + what, errno);
    if (static_cast<size_t>(n) >= sizeof target) ThrowIo("cannot open " + what, ENAMETOOLONG);
    const std::string text(target, static_cast<size_t>(n));
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
      at = text;
      continue;
    }
    // A folder part must be this folder (relative parts start at the
    // link's own folder, as the system resolves them); what is opened
    // afterwards is the last part, in this folder through its descriptor.
    const std::string part = slash == 0 ? "/" : text.substr(0, slash);
    at = text.substr(slash + 1);
    UniqueFd dir(::openat(folder.fd(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat here, there;
    if (at.empty() || !dir || ::fstat(dir.get(), &there) != 0 || ::fstat(folder.fd(), &here) != 0 ||
        here.st_dev != there.st_dev || here.st_ino != there.st_ino)
      throw TableError(kErrOutsideFolder, what + " lies outside the database folder");
  }
  ThrowIo("cannot open " + what, ELOOP);
}

namespace {
// OpenTableFile, with the opened file's fstat in `st` and the name that it
// had in the folder in `opened`. O_NONBLOCK keeps the open from blocking on
// a FIFO; reads, writes and locks of a regular file ignore it, so it stays
// on. O_NOFOLLOW: the name is no link (NameInFolder followed them), and one
// put in its place meanwhile is not followed.
UniqueFd OpenTableFileStat(const Folder& folder, const std::string& name, int flags, const std::string& what,
                           struct stat& st) {
  const std::string at = NameInFolder(folder, name, what);
  if (const int err = InjectedFault(FileCall::Open, at)) ThrowIo("cannot open " + what, err);
  UniqueFd fd(::openat(folder.fd(), at.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) throw TableError(kErrNoSuchTable, what + " does not exist");
    ThrowIo("cannot open " + what, errno);
  }
  if (::fstat(fd.get(), &st) != 0) ThrowIo("cannot open " + what, errno);
  if (!S_ISREG(st.st_mode)) throw TableError(kErrBadFile, what + " is not a regular file");
  return fd;
}
}  // namespace

UniqueFd OpenTableFile(const Folder& folder, const std::string& name, int flags, const std::string& what,
                       struct stat* st) {
  struct stat opened;
  return OpenTableFileStat(folder, name, flags, what, st ? *st : opened);
}

namespace {
using FileId = std::pair<dev_t, ino_t>;

// The waiters of this process for one file take turns (phase-fair):
// writers in the order they came; a reader that comes while a writer waits
// waits for that writer's turn only and goes before the writers that come
// after it; a writer waits for the readers let in before it. Only the
// writer whose turn it is passes the pending byte (below) to the other
// processes, so they see one waiting writer of ours at a time and follow
// the byte's rule as before. Readers and writers sleep on the queue instead
// of polling each other's locks.
struct FileTurns {
  std::deque<uint64_t> writers;  // tickets in arrival order; the front's is the turn
  int taking = 0;                // readers let in that do not hold their lock yet
  int waiting_readers = 0;       // readers waiting for the front writer's turn to end
  uint64_t turns_ended = 0;
  bool Idle() const { return writers.empty() && taking == 0 && waiting_readers == 0; }
};
struct Turns {
  std::mutex mu;
  std::condition_variable cv;
  std::map<FileId, FileTurns> files;
  uint64_t next_ticket = 0;
};
Turns g_turns;

void ForgetIfIdle(FileId key) {
  auto it = g_turns.files.find(key);
  if (it != g_turns.files.end() && it->second.Idle()) g_turns.files.erase(it);
}

// A writer's place in the queue, from its arrival until it has the lock or
// gives up; its turn ends with it, and the readers that waited for that
// turn are let in.
class WriterTurn {
 public:
  explicit WriterTurn(FileId key) : key_(key) {
    {
      std::lock_guard<std::mutex> lock(g_turns.mu);
      ticket_ = g_turns.next_ticket++;
      g_turns.files[key_].writers.push_back(ticket_);
    }
    g_turns.cv.notify_all();  // for tests that wait for a queued writer
  }
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;
  ~WriterTurn() {
    {
      std::lock_guard<std::mutex> lock(g_turns.mu);
      FileTurns& f = g_turns.files[key_];
      if (f.writers.front() == ticket_) {
        f.writers.pop_front();
        ++f.turns_ended;
        f.taking += f.waiting_readers;
        f.waiting_readers = 0;
      } else {
        f.writers.erase(std::find(f.writers.begin(), f.writers.end(), ticket_));
      }
      ForgetIfIdle(key_);
    }
    g_turns.cv.notify_all();
  }
  // False when the deadline comes first.
  bool AwaitTurn(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(g_turns.mu);
    FileTurns& f = g_turns.files[key_];
    return g_turns.cv.wait_until(lock, deadline, [&] { return f.writers.front() == ticket_ && f.taking == 0; });
  }

 private:
  FileId key_;
  uint64_t ticket_ = 0;
};

// A reader let in, from then until it has its lock or gives up.
class ReaderTurn {
 public:
  // Throws kErrTableLocked when the writer it waits for still has its turn
  // at the deadline.
  ReaderTurn(FileId key, std::chrono::steady_clock::time_point deadline, const std::string& what) : key_(key) {
    std::unique_lock<std::mutex> lock(g_turns.mu);
    FileTurns& f = g_turns.files[key_];
    g_turns.cv.notify_all();  // for tests that wait for a waiting reader
    if (f.writers.empty()) {
      ++f.taking;
      return;
    }
    ++f.waiting_readers;
    const uint64_t turn = f.turns_ended;
    // The writer's turn, when it ends, counts this reader in `taking`.
    if (g_turns.cv.wait_until(lock, deadline, [&] { return f.turns_ended != turn; })) return;
    --f.waiting_readers;
    ForgetIfIdle(key_);
    throw TableError(kErrTableLocked, "table locked: " + what);
  }
  ReaderTurn(const ReaderTurn&) = delete;
  ReaderTurn& operator=(const ReaderTurn&) = delete;
  ~ReaderTurn() {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(g_turns.mu);
      FileTurns& f = g_turns.files[key_];
      wake = --f.taking == 0 && !f.writers.empty();
      ForgetIfIdle(key_);
    }
    if (wake) g_turns.cv.notify_all();
  }

 private:
  FileId key_;
};

FileId FileKey(int fd, const std::string& what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) ThrowIo("cannot lock " + what, errno);
  return {st.st_dev, st.st_ino};
}
}  // namespace

namespace {
// A byte far past any table's end that every locker of the engine passes:
// a reader takes it shared for the moment of taking its own lock, a writer
// takes it exclusive from the start of its turn. So a writer that waits
// keeps new readers of other processes out (as SQLite's pending lock
// does), while programs that lock the whole file still exclude us as
// before.
constexpr off_t kPendingByte = off_t{1} << 62;

bool TryLockRange(int fd, short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// One try at the lock. A writer keeps the pending byte from its first try
// until it gets the file or gives up (`pending`); an uncontended writer gets
// both at once. A reader takes the file up to and with the pending byte in
// one call (so a waiting writer keeps it out) and lets the byte go again:
// it holds everything below it, so a writer can take the byte while
// readers read.
bool TryLockStep(int fd, bool exclusive, bool* pending) {
  if (exclusive) {
    if (!*pending && TryLockRange(fd, F_WRLCK, 0, 0)) return true;  // covers the pending byte too
    if (!*pending) *pending = TryLockRange(fd, F_WRLCK, kPendingByte, 1);
    return *pending && TryLockRange(fd, F_WRLCK, 0, 0);
  }
  if (!TryLockRange(fd, F_RDLCK, 0, kPendingByte + 1)) return false;
  TryLockRange(fd, F_UNLCK, kPendingByte, 1);
  return true;
}

// Tries until the lock is taken (true) or the deadline passes (false).
// Other processes' locks are not waited on by the kernel (an OFD wait has
// no bound), so the tries back off to a short pause.
bool PollLock(int fd, bool exclusive, bool* pending, std::chrono::steady_clock::time_point deadline,
              const std::string& what) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (TryLockStep(fd, exclusive, pending)) return true;
    const int err = errno;
    if (err != EAGAIN && err != EACCES) ThrowIo("cannot lock " + what, err);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(2)) pause *= 2;
  }
}
}  // namespace

bool TryLockWholeFile(int fd, bool exclusive) {
  bool pending = false;
  if (TryLockStep(fd, exclusive, &pending)) return true;
  if (pending) TryLockRange(fd, F_UNLCK, kPendingByte, 1);
  return false;
}

void LockWholeFile(int fd, bool exclusive, std::chrono::milliseconds wait, const std::string& what) {
  LockWholeFile(fd, exclusive, std::chrono::steady_clock::now() + wait, what);
}

namespace {
// LockWholeFile of a file whose identity is known.
void LockWholeFileKeyed(int fd, FileId key, bool exclusive, std::chrono::steady_clock::time_point deadline,
                        const std::string& what) {
  bool pending = false;  // a writer's hold on the pending byte
  bool locked = false;
  if (exclusive) {
    WriterTurn turn(key);
    struct LetGoOfPending {
      int fd;
      const bool& pending;
      const bool& locked;
      ~LetGoOfPending() {
        if (pending && !locked) TryLockRange(fd, F_UNLCK, kPendingByte, 1);
      }
    } let_go{fd, pending, locked};
    locked = turn.AwaitTurn(deadline) && PollLock(fd, true, &pending, deadline, what);
  } else {
    ReaderTurn turn(key, deadline, what);
    locked = PollLock(fd, false, &pending, deadline, what);
  }
  if (!locked) throw TableError(kErrTableLocked, "table locked: " + what);
}
}  // namespace

void LockWholeFile(int fd, bool exclusive, std::chrono::steady_clock::time_point deadline, const std::string& what) {
  LockWholeFileKeyed(fd, FileKey(fd, what), exclusive, deadline, what);
}

NameNow WhatNameStandsFor(const Folder& folder, const std::string& name, const struct stat& by_fd,
                          const std::string& what) {
  struct stat by_name;
  if (::fstatat(folder.fd(), NameInFolder(folder, name, what).c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) ThrowIo("cannot open " + what, errno);
    return NameNow::Missing;
  }
  return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino ? NameNow::Same : NameNow::Other;
}

UniqueFd OpenLockedFile(const Folder& folder, const std::string& name, OpenMode mode,
                        std::chrono::steady_clock::time_point deadline, struct stat* locked) {
  const bool exclusive = mode == OpenMode::Write;
  const std::string what = "table " + name;
  for (;;) {
    struct stat by_fd;  // the file's identity stays its descriptor's
    UniqueFd fd = OpenTableFileStat(folder, name, exclusive ? O_RDWR : O_RDONLY, what, by_fd);
    LockWholeFileKeyed(fd.get(), {by_fd.st_dev, by_fd.st_ino}, exclusive, deadline, name);
    // Replaced or deleted while we waited: the next open finds what the
    // name stands for now, or that there is nothing.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    switch (WhatNameStandsFor(folder, name, by_fd, what)) {
      case NameNow::Same:
        if (locked && ::fstat(fd.get(), locked) != 0) ThrowIo("cannot open " + what, errno);  // its size under the lock
        return fd;
      case NameNow::Missing:
        if (late) throw TableError(kErrNoSuchTable, what + " does not exist");
        break;
      case NameNow::Other:
        if (late) throw TableError(kErrTableLocked, "table locked: " + name);
        break;
    }
  }
}

void LockFilesInOrder(const std::vector<FileToLock>& files, std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<FileId, const FileToLock*>> order;
  order.reserve(files.size());
  for (const FileToLock& f : files) order.emplace_back(FileKey(f.fd, f.what), &f);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t taken = 0;
  try {
    for (; taken < order.size(); ++taken) {
      const FileToLock& f = *order[taken].second;
      LockWholeFileKeyed(f.fd, order[taken].first, f.exclusive, deadline, f.what);
    }
  } catch (...) {
    for (size_t i = 0; i < taken; ++i) TryLockRange(order[i].second->fd, F_UNLCK, 0, 0);
    throw;
  }
}

int WaitingWritersForTesting(int fd) {
  const auto key = FileKey(fd, "file");
  std::lock_guard<std::mutex> lock(g_turns.mu);
  auto it = g_turns.files.find(key);
  return it == g_turns.files.end() ? 0 : static_cast<int>(it->second.writers.size());
}

namespace {
bool AwaitTurnsForTesting(int fd, std::chrono::milliseconds wait, const std::function<bool(const FileTurns&)>& done) {
  const auto key = FileKey(fd, "file");
  std::unique_lock<std::mutex> lock(g_turns.mu);
  return g_turns.cv.wait_for(lock, wait, [&] {
    auto it = g_turns.files.find(key);
    return it != g_turns.files.end() && done(it->second);
  });
}
}  // namespace

bool AwaitWaitingWritersForTesting(int fd, int n, std::chrono::milliseconds wait) {
  return AwaitTurnsForTesting(fd, wait, [n](const FileTurns& f) { return static_cast<int>(f.writers.size()) >= n; });
}

bool AwaitWaitingReadersForTesting(int fd, int n, std::chrono::milliseconds wait) {
  return AwaitTurnsForTesting(fd, wait, [n](const FileTurns& f) { return f.taking + f.waiting_readers >= n; });
}

bool AwaitWaitersForTesting(int fd, int n, std::chrono::milliseconds wait) {
  return AwaitTurnsForTesting(fd, wait, [n](const FileTurns& f) {
    return static_cast<int>(f.writers.size()) + f.taking + f.waiting_readers >= n;
  });
}

size_t ReadUpTo(int fd, void* buf, size_t size, uint64_t offset, const std::string& what) {
  // A read that fails is no end of the file: the bytes after it are there.
  if (const int err = InjectedFault(FileCall::Read, what)) ThrowIo("cannot read " + what, err);
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowIo("cannot read " + what, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool ReadWhole(int fd, size_t limit, std::string* out, const std::string& what) {
  if (const int err = InjectedFault(FileCall::Read, what)) ThrowIo("cannot read " + what, err);
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowIo("cannot read " + what, errno);
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) return false;
  }
}

bool ReadAt(int fd, void* buf, size_t size, uint64_t offset, const std::string& what) {
  return ReadUpTo(fd, buf, size, offset, what) == size;
}

void WriteAt(int fd, const void* buf, size_t size, uint64_t offset, const std::string& what) {
  if (const int err = InjectedFault(FileCall::Write, what)) ThrowIo("cannot write " + what, err);
  const auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowIo("cannot write " + what, errno);
    if (n == 0) ThrowIo("cannot write " + what, EIO);
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

uint64_t FileSize(int fd, const std::string& what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) ThrowIo("cannot read " + what, errno);
  return static_cast<uint64_t>(st.st_size);
}

void Truncate(int fd, uint64_t size, const std::string& what) {
  if (const int err = InjectedFault(FileCall::Truncate, what)) ThrowIo("cannot truncate " + what, err);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) ThrowIo("cannot truncate " + what, errno);
}

void SyncToDisk(int fd, const std::string& what) {
  int err = InjectedFault(FileCall::Sync, what);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (err) ThrowIo(what, err);
}

namespace {
// A descriptor of its own for the listing, which moves its position and
// which closedir closes. What a listing that stopped early gives is not
// the folder, so a failed open or read throws: a table missing from it
// would be taken for none, and its memo file for a stale one.
void ListFolderInto(const Folder& folder, std::vector<std::string>& names, std::vector<unsigned char>* types) {
  const std::string what = "cannot list the folder " + folder.path();
  int err = InjectedFault(FileCall::Open, folder.path());
  const int fd = err ? -1 : ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowIo(what, err ? err : errno);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
  if (!dir) {
    err = errno;
    ::close(fd);
    ThrowIo(what, err);
  }
  if ((err = InjectedFault(FileCall::Read, folder.path()))) ThrowIo(what, err);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno) ThrowIo(what, errno);
      return;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
    if (types) types->push_back(e->d_type);
  }
}
}  // namespace

std::vector<std::string> ListFolder(const Folder& folder) {
  std::vector<std::string> names;
  ListFolderInto(folder, names, nullptr);
  return names;
}

std::vector<std::string> FolderListing::WithStem(const std::string& stem) const {
  std::vector<std::string> out;
  auto [b, e] = by_stem.equal_range(FoldLower(stem));
  for (auto it = b; it != e; ++it) out.push_back(names[it->second]);
  return out;
}

FileState FileState::Of(const struct stat& st) {
  return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileState::operator==(const FileState& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

bool FileState::SettledFor(std::chrono::milliseconds tick) const {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto since = [&](const struct timespec& t) {
    return std::chrono::seconds(now.tv_sec - t.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - t.tv_nsec);
  };
  return since(mtime) > tick && since(ctime) > tick;
}

namespace {
// Another change may carry the same time stamp for the kernel's clock tick
// on local file systems, for whole seconds elsewhere.
std::chrono::milliseconds StampGranularity(unsigned long fs_type) {
  switch (fs_type) {
    case 0xEF53:      // ext2/3/4
    case 0x01021994:  // tmpfs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x794C7630:  // overlayfs
      return std::chrono::milliseconds(50);
    default:
      return std::chrono::seconds(2);
  }
}
}  // namespace

std::chrono::milliseconds FileStampGranularity(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 ? StampGranularity(static_cast<unsigned long>(fs.f_type)) : std::chrono::seconds(2);
}

namespace {
struct CachedFolder {
  std::shared_ptr<const FolderListing> listing;
  FileState state;       // the folder when it was listed
  bool trusted = false;  // old enough that a later change shows in state
};
std::mutex g_folders_mu;
std::map<std::pair<dev_t, ino_t>, CachedFolder> g_folders;  // by the folder's identity
constexpr size_t kMaxCachedFolders = 64;
}  // namespace

std::shared_ptr<const FolderListing> ListFolderCached(const Folder& folder) {
  struct stat st;
  if (::fstat(folder.fd(), &st) != 0) ThrowIo("cannot list the folder " + folder.path(), errno);
  const FileState state = FileState::Of(st);
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> lock(g_folders_mu);
    auto it = g_folders.find(key);
    if (it != g_folders.end() && it->second.trusted && it->second.state == state) return it->second.listing;
  }
  auto listing = std::make_shared<FolderListing>();
  ListFolderInto(folder, listing->names, &listing->types);
  listing->by_stem.reserve(listing->names.size());
  for (size_t i = 0; i < listing->names.size(); ++i) listing->by_stem.emplace(FoldLower(StemOf(listing->names[i])), i);
  // A change made in the same tick as the one before it leaves the folder's
  // time stamps as they were: only a listing read well after the last
  // change can stand for the folder until its stamps move.
  struct stat after;
  const bool trusted = ::fstat(folder.fd(), &after) == 0 && FileState::Of(after) == state &&
                       state.SettledFor(FileStampGranularity(folder.fd()));
  std::lock_guard<std::mutex> lock(g_folders_mu);
  if (g_folders.size() >= kMaxCachedFolders && !g_folders.count(key)) g_folders.clear();
  g_folders[key] = CachedFolder{listing, state, trusted};
  return listing;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StemOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string ExtensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

std::vector<std::string> SiblingFilesWhere(const Folder& folder, const std::string& name,
                                           const std::function<bool(const std::string& ext)>& wanted) {
  std::vector<std::string> found;
  for (const auto& other : ListFolderCached(folder)->WithStem(StemOf(name))) {
    if (other == name) continue;
    const std::string ext = FoldLower(ExtensionOf(other));
    if (!ext.empty() && wanted(ext)) found.push_back(other);
  }
  return found;
}

std::vector<std::string> SiblingFiles(const Folder& folder, const std::string& name,
                                      const std::vector<std::string>& extensions) {
  return SiblingFilesWhere(folder, name, [&](const std::string& ext) {
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
  });
}

std::shared_ptr<const Folder> Folder::Open(const std::string& path) {
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) ThrowIo("cannot open the folder " + path, errno);
  return std::make_shared<const Folder>(std::move(fd), path);
}

std::shared_ptr<const Folder> Folder::OpenIn(const Folder& parent, const std::string& name) {
  UniqueFd fd(::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return nullptr;
    ThrowIo("cannot open the folder " + parent.PathOf(name), errno);
  }
  return std::make_shared<const Folder>(std::move(fd), parent.PathOf(name));
}

std::string Folder::PathOf(const std::string& name) const { return JoinPath(path_, name); }

void FailWritesAfterForTesting(int n, int failures) {
  g_failures.store(failures);
  g_writes_before_failure.store(n);
}

std::chrono::milliseconds DefaultLockWait() { return std::chrono::milliseconds(g_lock_wait_ms.load()); }
void SetDefaultLockWait(std::chrono::milliseconds wait) { g_lock_wait_ms.store(wait.count()); }

}  // namespace engine
