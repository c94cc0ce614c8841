// The service database on disk: texts, records, locks and folders.
#include "platform/scm/scm_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <map>

#include "kel/core/text/text.h"

namespace scm::store {

// --- Texts -------------------------------------------------------------------

std::string Utf16ToUtf8(const std::wstring& text) { return kel::Utf16ToUtf8(text); }

std::wstring Utf8ToUtf16(const std::string& text) { return kel::Utf8ToUtf16(text); }

// Folds case by shifting fixed ranges of capital code points to their small forms; every other
// character passes unchanged, so the folding covers only these ranges. For example, 'Q' (0x51)
// becomes 0x71 'q', and two names that differ only in such letters get the same key.
std::wstring FoldCase(const std::wstring& text) {
  std::wstring out = text;
  for (auto& ch : out) {
    char32_t c = static_cast<char32_t>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
        (c >= 0x410 && c <= 0x42F)) {
      // These ranges are 0x20 below their small forms, so 0xC0 becomes 0xE0 and 0x410 becomes
      // 0x430.
      c += 0x20;
    } else if (c >= 0x400 && c <= 0x40F) {
      // This range sits 0x50 below its small forms: 0x400 becomes 0x450.
      c += 0x50;
    } else if (c == 0x490) {
      c = 0x491;
    }
    ch = static_cast<wchar_t>(c);
  }
  return out;
}

// True only when a round trip through UTF-8 gives back the same text, so a name that would change
// on its way to disk is refused.
bool StoresWhole(const std::wstring& text) { return Utf8ToUtf16(Utf16ToUtf8(text)) == text; }

bool IsValidServiceName(const std::wstring& name) {
  // A name has 1 to 256 wide characters; longer names fail here rather than later, when the folder
  // is made.
  if (name.empty() || name.size() > 256) return false;
  // As a folder name under services/, these would point at that folder itself or at its parent.
  if (name == L"." || name == L"..") return false;
  // A slash or backslash would split the folder path, and a NUL would cut the C path short.
  for (wchar_t c : name)
    if (c == L'/' || c == L'\\' || c == L'\0') return false;
  return StoresWhole(name);
}

// Gives the name of the service's folder: the case-folded name in UTF-8, so lookups ignore the
// case differences that FoldCase covers.
std::string KeyOf(const std::wstring& name) {
  std::string key = Utf16ToUtf8(FoldCase(name));
  // A folder name holds at most 255 bytes, and a name of 256 characters
  // takes up to 768. Longer keys keep a readable start and a hash of the
  // whole; being longer than any plain key, they never meet one.
  constexpr size_t kPlainMax = 200;
  // Keys of up to 200 bytes are used unchanged.
  if (key.size() <= kPlainMax) return key;
  // The hash runs over every byte of the folded key, so two long names that share their first 200
  // bytes still get different tails.
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  size_t cut = kPlainMax;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  // The tail is '~' plus 16 hex digits plus the terminating NUL, 18 bytes in all.
  char tail[18];
  std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
  // The key is at most 200 + 17 = 217 bytes, which fits the 255-byte limit on folder names.
  return key.substr(0, cut) + tail;
}

// --- Records -----------------------------------------------------------------

namespace {

// One value per line: backslash, line feed and carriage return are escaped.
std::string Escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Undoes Escape. A backslash followed by n or r gives a line feed or carriage return, and one
// followed by any other character gives that character, so "\\\\" yields one backslash. A lone
// backslash at the end is kept as it is.
std::string Unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Splits on line feeds and divides each line at its first '=', so a value may itself hold '='.
// Lines without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseLines(const std::string& text) {
  std::map<std::string, std::string> kv;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
  }
  return kv;
}

// Accepts only a whole decimal string whose value fits 32 bits; a missing or empty value fails.
// "-1" wraps in strtoull to a value above the limit, so it is refused.
bool ParseDword(const std::map<std::string, std::string>& kv, const char* key, DWORD& out) {
  auto it = kv.find(key);
  if (it == kv.end() || it->second.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<DWORD>(v);
  return true;
}

}  // namespace

// Text fields are escaped so that each value stays on one line; numbers are written in decimal,
// and the flag as 0 or 1. Parsing looks values up by key, so the order is free.
std::string FormatConfig(const Config& c) {
  std::string out;
  out += "id=" + Escape(c.id) + "\n";
  out += "name=" + Escape(Utf16ToUtf8(c.name)) + "\n";
  out += "display_name=" + Escape(Utf16ToUtf8(c.display_name)) + "\n";
  out += "binary_path=" + Escape(Utf16ToUtf8(c.binary_path)) + "\n";
  out += "service_type=" + std::to_string(c.service_type) + "\n";
  out += "start_type=" + std::to_string(c.start_type) + "\n";
  out += "error_control=" + std::to_string(c.error_control) + "\n";
  out += std::string("marked_for_delete=") + (c.marked_for_delete ? "1" : "0") + "\n";
  return out;
}

// Needs id, name, binary_path and the three numbers. A missing display_name falls back to the
// name. marked_for_delete is true only when it reads "1"; a missing one reads as empty and so as
// false.
std::optional<Config> ParseConfig(const std::string& text) {
  auto kv = ParseLines(text);
  Config c;
  if (!kv.count("id") || !kv.count("name") || !kv.count("binary_path")) return std::nullopt;
  c.id = kv["id"];
  c.name = Utf8ToUtf16(kv["name"]);
  c.display_name = Utf8ToUtf16(kv.count("display_name") ? kv["display_name"] : kv["name"]);
  c.binary_path = Utf8ToUtf16(kv["binary_path"]);
  if (!ParseDword(kv, "service_type", c.service_type) ||
      !ParseDword(kv, "start_type", c.start_type) ||
      !ParseDword(kv, "error_control", c.error_control))
    return std::nullopt;
  c.marked_for_delete = kv["marked_for_delete"] == "1";
  // Also refuses a record whose name could never have been created, so its key cannot be rebuilt
  // from a name that is not valid.
  if (c.id.empty() || !IsValidServiceName(c.name)) return std::nullopt;
  return c;
}

std::string FormatStatus(const Status& s) {
  const SERVICE_STATUS& st = s.status;
  std::string out;
  out += "state=" + std::to_string(st.dwCurrentState) + "\n";
  out += "service_type=" + std::to_string(st.dwServiceType) + "\n";
  out += "controls_accepted=" + std::to_string(st.dwControlsAccepted) + "\n";
  out += "win32_exit_code=" + std::to_string(st.dwWin32ExitCode) + "\n";
  out += "specific_exit_code=" + std::to_string(st.dwServiceSpecificExitCode) + "\n";
  out += "check_point=" + std::to_string(st.dwCheckPoint) + "\n";
  out += "wait_hint=" + std::to_string(st.dwWaitHint) + "\n";
  out += "pid=" + std::to_string(s.pid) + "\n";
  return out;
}

// Any missing or malformed field, or a state outside STOPPED..PAUSED, gives a default-constructed
// Status instead of a partly filled one.
Status ParseStatus(const std::string& text) {
  auto kv = ParseLines(text);
  Status s;
  SERVICE_STATUS st{};
  DWORD pid = 0;
  if (!ParseDword(kv, "state", st.dwCurrentState) ||
      !ParseDword(kv, "service_type", st.dwServiceType) ||
      !ParseDword(kv, "controls_accepted", st.dwControlsAccepted) ||
      !ParseDword(kv, "win32_exit_code", st.dwWin32ExitCode) ||
      !ParseDword(kv, "specific_exit_code", st.dwServiceSpecificExitCode) ||
      !ParseDword(kv, "check_point", st.dwCheckPoint) ||
      !ParseDword(kv, "wait_hint", st.dwWaitHint) ||
      st.dwCurrentState < SERVICE_STOPPED || st.dwCurrentState > SERVICE_PAUSED)
    return s;
  // The pid is optional; without it, it stays 0.
  ParseDword(kv, "pid", pid);
  s.status = st;
  s.pid = static_cast<pid_t>(pid);
  return s;
}

// --- Files -------------------------------------------------------------------

namespace {

// Loops until every byte is written, since write may take only part of the data; EINTR retries,
// and any other error fails.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Stops past 1 MiB (1048576 bytes), so an oversized file is refused instead of being read into
    // memory whole.
    if (out.size() > (1u << 20)) return std::nullopt;  // not one of ours
  }
  return out;
}

bool FlockRetry(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Removes a folder tree that this layer made (plain files and sockets);
// a link is removed, not followed.
void RemoveTree(const std::string& dir) {
  // lstat, not stat: a link at the top is unlinked rather than followed. Errors on single entries
  // are ignored, and rmdir then fails quietly if anything is left.
  struct stat top;
  if (::lstat(dir.c_str(), &top) != 0) return;
  if (!S_ISDIR(top.st_mode)) {
    ::unlink(dir.c_str());
    return;
  }
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = dir + "/" + n;
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RemoveTree(p);
      else ::unlink(p.c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace

// Writes to a uniquely named temporary file beside the target, then renames it over the target.
// Readers therefore see either the old file or the whole new one, never a partial write.
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp-" + NewId();
  // O_EXCL makes sure the temporary file is new, not an existing file or link under that name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // fchmod sets the exact mode whatever the umask; fsync puts the data on disk before the rename
  // makes it visible.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  // A failing close also counts as a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto data = ReadAll(fd);
  ::close(fd);
  return data;
}

// Returns 16 lowercase hex characters taken from 8 random bytes; they make temporary and staging
// names unique.
std::string NewId() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    // Fall back on what differs between calls and processes.
    static std::uint64_t counter = 0;
    // The pid in the high half, the call counter and the time together vary between calls and
    // between processes.
    std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter ^
                      static_cast<std::uint64_t>(::time(nullptr));
    std::memcpy(bytes, &v, sizeof bytes);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High nibble first, so the byte 0x3a becomes "3a".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// --- Locks -------------------------------------------------------------------

FileLock::~FileLock() { Release(); }

// The moved-from lock gets -1, so its destructor closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Any lock this object already holds is dropped before it takes over the other's descriptor.
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool FileLock::Open(const std::string& path, bool create) {
  Release();
  // flock ignores the open mode, so a lock file that others could open
  // would let any user hold it: lock files are for root (the owner) only.
  int flags = O_CLOEXEC | (create ? O_RDWR | O_CREAT : O_RDONLY);
  // The mode applies only when the file is created. Without create, the file is opened read-only,
  // which is enough for flock.
  fd_ = ::open(path.c_str(), flags, 0600);
  return fd_ >= 0;
}

bool FileLock::Lock(const std::string& path, Mode mode, bool create) {
  if (!Open(path, create)) return false;
  // Blocks until the lock is granted.
  if (FlockRetry(fd_, mode == kShared ? LOCK_SH : LOCK_EX)) return true;
  Release();
  return false;
}

bool FileLock::TryLock(const std::string& path, Mode mode, bool create) {
  if (!Open(path, create)) return false;
  if (FlockRetry(fd_, (mode == kShared ? LOCK_SH : LOCK_EX) | LOCK_NB)) return true;
  // errno is kept across Release, because close may change it and callers such as AliveFor read it
  // to tell a held lock (EWOULDBLOCK) from a denied open.
  int saved = errno;
  Release();
  errno = saved;
  return false;
}

void FileLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  fd_ = -1;
}

// --- The database ------------------------------------------------------------

Database::Database(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// The key is used as given: callers pass keys made by KeyOf or read back by Keys.
std::string Database::ServiceDir(const std::string& key) const {
  return root_ + "/services/" + key;
}

// Answers whether the effective user could write the root, or could make it. If /var/lib/x is
// missing but /var/lib exists, the test runs on /var/lib.
bool Database::Writable() const {
  // The nearest folder that exists decides: the root itself, or the parent
  // in which it would be made.
  std::string p = root_;
  for (;;) {
    struct stat st;
    // AT_EACCESS checks with the effective ids, the ones that writes will use.
    if (::stat(p.c_str(), &st) == 0) return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0;
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return false;
    // A slash at position 0 leaves the root folder "/".
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

// Creates each part of root/services in turn, like mkdir -p, and then .work. Folders that already
// exist are accepted.
bool Database::EnsureFolders() const {
  std::string p;
  std::string path = root_ + "/services";
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    p = path.substr(0, pos);
    if (p.empty()) continue;
    // mkdir's mode is narrowed by the umask, so chmod sets 0755 again on folders made here only.
    if (::mkdir(p.c_str(), 0755) == 0) ::chmod(p.c_str(), 0755);  // whatever the umask
    else if (errno != EEXIST) return false;
  }
  // .work sits under the same root as services, so the renames into and out of services stay on
  // one file system.
  std::string work = root_ + "/.work";
  if (::mkdir(work.c_str(), 0755) == 0) ::chmod(work.c_str(), 0755);
  else if (errno != EEXIST) return false;
  return true;
}

std::optional<Config> Database::ReadConfig(const std::string& key) const {
  auto text = ReadFile(ServiceDir(key) + "/config");
  if (!text) return std::nullopt;
  return ParseConfig(*text);
}

// A path that does not exist is not damaged. A path that is not a folder, has an unreadable
// config, or has a config whose name folds to another key is damaged.
bool Database::IsDamaged(const std::string& key) const {
  struct stat st;
  if (::lstat(ServiceDir(key).c_str(), &st) != 0) return false;
  auto c = S_ISDIR(st.st_mode) ? ReadConfig(key) : std::nullopt;
  return !c || KeyOf(c->name) != key;
}

bool Database::WriteConfig(const std::string& key, const Config& c) const {
  return WriteFileAtomic(ServiceDir(key) + "/config", FormatConfig(c), 0644);
}

// Lists every entry of services, including entries that are not service folders; a missing
// services folder gives an empty list.
std::vector<std::string> Database::Keys() const {
  std::vector<std::string> keys;
  if (DIR* d = ::opendir((root_ + "/services").c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") keys.push_back(n);
    }
    ::closedir(d);
  }
  return keys;
}

bool Database::CreateService(const Config& c) const {
  if (!EnsureFolders()) return false;
  // The service is first built in a staging folder, so it appears under services only when
  // complete.
  std::string tmp = root_ + "/.work/new-" + NewId();
  if (::mkdir(tmp.c_str(), 0755) != 0) return false;
  ::chmod(tmp.c_str(), 0755);
  Status stopped;
  bool ok = WriteFileAtomic(tmp + "/config", FormatConfig(c), 0644) &&
            WriteFileAtomic(tmp + "/status", FormatStatus(stopped), 0644) &&
            WriteFileAtomic(tmp + "/lock", "", 0600) && WriteFileAtomic(tmp + "/live", "", 0600);
  std::string dir = ServiceDir(KeyOf(c.name));
  // RENAME_NOREPLACE fails if a folder for this key already exists, so an existing service is
  // never overwritten.
  if (ok && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  // The rename's errno is kept for the caller; a failed write reports EIO.
  int saved = ok ? errno : EIO;
  RemoveTree(tmp);
  errno = saved;
  return false;
}

bool Database::RemoveService(const std::string& key) const {
  if (!EnsureFolders()) return false;
  std::string gone = root_ + "/.work/del-" + NewId();
  // Renaming the folder away first makes the service vanish in one step, before the slower removal
  // of its files.
  if (::rename(ServiceDir(key).c_str(), gone.c_str()) != 0) return false;
  RemoveTree(gone);
  return true;
}

Status Database::ReadStatusRaw(const std::string& key) const {
  // Replaced by rename, so a reader without any lock sees a whole record.
  auto text = ReadFile(ServiceDir(key) + "/status");
  return text ? ParseStatus(*text) : Status{};
}

bool Database::WriteStatus(const std::string& key, const Status& s) const {
  FileLock lock;
  // The exclusive lock on the record's lock file is held until the write is done and is released
  // when lock leaves scope.
  if (!lock.Lock(ServiceDir(key) + "/lock", FileLock::kExclusive, true)) return false;
  return WriteFileAtomic(ServiceDir(key) + "/status", FormatStatus(s), 0644);
}

Status Database::ReadStatus(const std::string& key, bool* died) const {
  if (died) *died = false;
  // The liveness test runs under the record's lock, so that a start that
  // takes the liveness lock and then writes START_PENDING is never undone.
  // Only those who may write the record take the lock and correct it.
  FileLock lock;
  // Taking the lock creates the lock file when missing, so it fails for users who cannot open it;
  // they still read the record and get the correction, but do not store it.
  bool writable = lock.Lock(ServiceDir(key) + "/lock", FileLock::kExclusive, true);
  Status s = ReadStatusRaw(key);
  // A record still showing a running state whose process is gone is reported as STOPPED with
  // ERROR_PROCESS_ABORTED.
  if (s.status.dwCurrentState != SERVICE_STOPPED && !AliveFor(key, s)) {
    s.status.dwCurrentState = SERVICE_STOPPED;
    s.status.dwControlsAccepted = 0;
    s.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    s.status.dwServiceSpecificExitCode = 0;
    s.status.dwCheckPoint = 0;
    s.status.dwWaitHint = 0;
    if (died) *died = true;
    if (writable) WriteFileAtomic(ServiceDir(key) + "/status", FormatStatus(s), 0644);
  }
  return s;
}

bool Database::IsAlive(const std::string& key) const { return AliveFor(key, ReadStatusRaw(key)); }

// A running service holds the liveness lock exclusively. If a shared try-lock succeeds, nobody
// holds it; EWOULDBLOCK means someone does. Any other error, such as a missing file, counts as not
// alive.
bool Database::AliveFor(const std::string& key, const Status& s) const {
  FileLock probe;
  if (probe.TryLock(ServiceDir(key) + "/live", FileLock::kShared, false)) return false;
  if (errno == EWOULDBLOCK) return true;
  if (errno != EACCES && errno != EPERM) return false;
  // Only root may open the liveness lock; others ask whether the recorded
  // process exists. A record without a process yet is taken as it stands.
  if (s.pid <= 0) return s.status.dwCurrentState != SERVICE_STOPPED;
  // EPERM means the process exists but belongs to another user, so it still counts.
  if (::kill(s.pid, 0) != 0 && errno != EPERM) return false;
  // An ended process whose parent has not reaped it yet is no service.
  auto stat = ReadFile("/proc/" + std::to_string(s.pid) + "/stat");
  // The command name in /proc/PID/stat is in parentheses and may itself contain ')', so the last
  // ')' is searched for. The state letter follows two bytes later, after a space. An unreadable
  // file keeps the earlier answer, alive.
  size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

bool Database::CompleteDeletion(const std::string& key, const std::string& id) const {
  FileLock db;
  if (!db.Lock(DbLockPath(), FileLock::kExclusive, true)) return false;
  auto c = ReadConfig(key);
  // Checking the id means that a service created again under the same name, with a new id, is not
  // deleted by this older request.
  if (!c || c->id != id || !c->marked_for_delete || IsAlive(key)) return false;
  return RemoveService(key);
}

}  // namespace scm::store

// --- Messages ----------------------------------------------------------------

namespace scm::store {

// The packet is a 4-byte kind in host byte order, then each argument in UTF-8 followed by a NUL.
// {L"a", L""} gives 4 + 2 + 1 = 7 bytes.
std::string FormatArgs(const std::vector<std::wstring>& args) {
  std::string out(sizeof(std::uint32_t), '\0');
  std::uint32_t kind = kMsgArgs;
  std::memcpy(out.data(), &kind, sizeof kind);
  for (const auto& a : args) {
    out += Utf16ToUtf8(a);
    out += '\0';
  }
  return out;
}

// The inverse of FormatArgs. A packet with only the kind gives an empty list, and a last argument
// without its NUL rejects the whole packet.
std::optional<std::vector<std::wstring>> ParseArgs(const std::string& packet) {
  std::uint32_t kind = 0;
  if (packet.size() < sizeof kind) return std::nullopt;
  std::memcpy(&kind, packet.data(), sizeof kind);
  if (kind != kMsgArgs) return std::nullopt;
  std::vector<std::wstring> args;
  size_t pos = sizeof kind;
  while (pos < packet.size()) {
    size_t end = packet.find('\0', pos);
    if (end == std::string::npos) return std::nullopt;
    args.push_back(Utf8ToUtf16(packet.substr(pos, end - pos)));
    pos = end + 1;
  }
  return args;
}

// Set builds a whole sockaddr_un in storage_; this holds the platform's sockaddr_un to at most 112
// bytes.
static_assert(sizeof(sockaddr_un) <= 112, "sockaddr_un storage");

// The folder descriptor stays open as long as the address, because a /proc/self/fd path made by
// Set refers to it.
SocketAddress::~SocketAddress() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool SocketAddress::Set(const std::string& dir, const std::string& file) {
  auto* sa = reinterpret_cast<sockaddr_un*>(storage_);
  std::memset(storage_, 0, sizeof storage_);
  sa->sun_family = AF_UNIX;
  std::string path = dir + "/" + file;
  // sun_path has a fixed size that includes the terminating NUL. For a longer path, the folder is
  // opened with O_PATH and reached through /proc/self/fd/N, which is short whatever the folder's
  // depth.
  if (path.size() >= sizeof sa->sun_path) {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return false;
    path = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + file;
    if (path.size() >= sizeof sa->sun_path) return false;
  }
  std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
  // The length counts the terminating NUL after the path.
  len_ = static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

const sockaddr* SocketAddress::addr() const { return reinterpret_cast<const sockaddr*>(storage_); }

unsigned SocketAddress::len() const { return len_; }

// Waits up to timeout_ms for a packet (-1 with ETIMEDOUT when none arrives), then reads it without
// blocking. After EINTR, the wait starts again with the full timeout. A packet longer than size is
// cut to size bytes.
long RecvPacket(int fd, void* buf, size_t size, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (r < 0) return -1;
  ssize_t n;
  do {
    n = ::recv(fd, buf, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

// SO_PEERCRED gives the credentials that the peer had when the connection was made.
bool PeerUid(int fd, uid_t* uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return true;
}

}  // namespace scm::store
