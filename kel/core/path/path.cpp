// Path texts: normalising, splitting, combining and the containment test on
// real paths, plus the resolver hook through which drive and network names
// reach local files.
#include "kel/core/path/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "kel/core/fd/unique_fd.h"
#include "kel/core/text/text.h"
#include "kel/dirkit2/dirkit2.h"

namespace kel {

namespace {

constexpr std::wstring::size_type kMaxSplitPart = 255;
// As many links as the system follows in one name before it gives ELOOP.
constexpr int kMaxLinks = 40;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Parts of a path between separators of either kind, empty parts dropped.
template <class S>
std::vector<S> SplitParts(const S& path) {
  std::vector<S> parts;
  typename S::size_type start = 0;
  for (typename S::size_type i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool IsDrivePart(const std::wstring& part) { return part.size() == 2 && part[1] == L':'; }

bool IsDot(const std::wstring& part) { return part == L"."; }
bool IsDot(const std::string& part) { return part == "."; }
bool IsDotDot(const std::wstring& part) { return part == L".."; }
bool IsDotDot(const std::string& part) { return part == ".."; }

// The parts without "." and with each ".." taking out the part before it;
// `climbs` counts the ".." parts that found none before them.
template <class S>
std::vector<S> DropDots(const std::vector<S>& parts, std::size_t& climbs) {
  std::vector<S> out;
  climbs = 0;
  for (const S& part : parts) {
    if (IsDot(part)) continue;
    if (!IsDotDot(part)) {
      out.push_back(part);
    } else if (out.empty()) {
      ++climbs;
    } else {
      out.pop_back();
    }
  }
  return out;
}

// The length of the part of `path` that a ".." cannot climb: a drive "x:"
// with the separator after it, "\\server\share", or a leading separator;
// 0 for a relative path.
std::wstring::size_type RootLength(const std::wstring& path) {
  if (PathNeedsResolver(path) && path[1] == L':') return path.size() > 2 && IsSeparator(path[2]) ? 3 : 2;
  if (PathNeedsResolver(path)) {
    std::wstring::size_type end = 2;
    for (int part = 0; part < 2; ++part) {
      if (part > 0 && end < path.size()) ++end;  // the separator after the server
      while (end < path.size() && !IsSeparator(path[end])) ++end;
    }
    return end;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

struct ResolverSlot {
  std::shared_mutex lock;
  std::shared_ptr<const xTPathResolver> resolver;
};

// The hook is process-wide, not per copy of this code: the libraries that
// carry their own copy (sockets, localisation) must see the resolver that the
// program installs. The first copy to get here publishes its slot in the cell
// of dirkit2, which every copy shares; the slot lives as long as the process.
ResolverSlot& Resolver() {
  static ResolverSlot* const slot = [] {
    auto* cell = static_cast<std::atomic<void*>*>(auxProcessSlot());
    void* current = cell->load(std::memory_order_acquire);
    if (current == nullptr) {
      auto* fresh = new ResolverSlot();
      if (cell->compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
        current = fresh;
      } else {
        delete fresh;
      }
    }
    return static_cast<ResolverSlot*>(current);
  }();
  return *slot;
}

std::string JoinName(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a == b || LowerCase(Utf8ToUtf16(a)) == LowerCase(Utf8ToUtf16(b));
}

bool BeginsWith(const std::vector<std::string>& parts, const std::vector<std::string>& prefix, bool ignore_case) {
  if (prefix.size() > parts.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ignore_case ? !SameIgnoringCase(parts[i], prefix[i]) : parts[i] != prefix[i]) return false;
  }
  return true;
}

// The parts of a local name: '/' alone separates (a link's target may hold
// a '\' as a plain character).
std::vector<std::string> LocalParts(const std::string& name) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (std::string::size_type i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i > start) parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::atomic<xTPathStepHook> g_step_hook{nullptr};

int Step(PathStep step, const std::string& folder, const std::string& part) {
  const xTPathStepHook hook = g_step_hook.load();
  return hook != nullptr ? hook(step, folder, part) : 0;
}

// The entry whose name is `part` ignoring letter case, of the folder held
// open as `folder` (its real path `name`, for the step hook), into `match`;
// the first in byte order when several are, so that the choice never
// depends on the order the system lists them in; empty when there is none.
// The errno when the folder cannot be opened for its listing or read to its
// end, else 0: a listing cut short would miss the entry or a better match.
int MatchIgnoringCase(int folder, const std::string& name, const std::string& part, std::string& match) {
  const std::wstring wanted = LowerCase(Utf8ToUtf16(part));
  match.clear();
  UniqueFd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return errno;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed.get()), ::closedir);
  if (!dir) return errno;
  listed.Release();  // closed with the listing
  for (;;) {
    if (const int error = Step(PathStep::kList, name, part)) return error;
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return errno;
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if ((match.empty() || entry_name < match) && LowerCase(Utf8ToUtf16(entry_name)) == wanted) match = entry_name;
  }
}

// The target text of the link held open as itself (O_PATH, O_NOFOLLOW) in
// `link`; false, with errno, when it cannot be read.
bool ReadLink(int link, const struct stat& info, std::string& target) {
  std::vector<char> text(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
  const ssize_t size = ::readlinkat(link, "", text.data(), text.size());
  if (size < 0) return false;
  if (static_cast<std::size_t>(size) >= text.size()) {
    errno = ENAMETOOLONG;  // a file system that reports the size short
    return false;
  }
  target.assign(text.data(), static_cast<std::size_t>(size));
  return true;
}

// One walk of PathFind: the folder reached so far, held open and named by
// its real path, and the parts still to find below it, the next at the
// back. Each part is opened from the folder's descriptor as itself, so what
// is renamed or swapped on the way meanwhile never redirects the walk: a
// link is seen as the link, and a folder once opened stays the folder.
class xTWalk {
 public:
  xTWalk(const xTPathRoots& roots, PathMatch match) : roots_(roots), match_(match) {}

  sTPathFound Run(const std::string& name) {
    if (name.empty() || name[0] != '/' || name.find('\0') != std::string::npos) return Failed(EINVAL);
    if (std::optional<sTPathFound> ended = Place(LocalParts(name))) return std::move(*ended);
    int links = 0;
    while (!pending_.empty()) {
      const std::string part = std::move(pending_.back());
      pending_.pop_back();
      sTEntry entry;
      if (std::optional<sTPathFound> ended = Open(part, entry)) return std::move(*ended);
      if (S_ISLNK(entry.info.st_mode)) {
        if (++links > kMaxLinks) return Failed(ELOOP);
        std::string target;
        if (!ReadLink(entry.fd.get(), entry.info, target)) return Failed(errno);
        if (target.empty()) return Ended(PathEnd::kMissing);
        // The target alone must lie under a root, judged on its text before
        // anything there is looked at; the parts after the link then go on
        // below it.
        const std::vector<std::string> after = std::move(pending_);
        if (std::optional<sTPathFound> ended = Place(LocalParts(target[0] == '/' ? target : folder_ + "/" + target)))
          return std::move(*ended);
        pending_.insert(pending_.begin(), after.begin(), after.end());
      } else if (S_ISDIR(entry.info.st_mode)) {
        folder_ = JoinName(folder_, entry.name);
        folder_fd_ = std::move(entry.fd);
      } else if (!pending_.empty()) {
        return Ended(PathEnd::kMissing);  // a file holds no parts
      } else {
        return Found(JoinName(folder_, entry.name), false, std::move(entry.fd));
      }
    }
    return Found(folder_, true, std::move(folder_fd_));
  }

 private:
  // An entry of the folder opened as itself, by the name it has there.
  struct sTEntry {
    std::string name;
    UniqueFd fd;
    struct stat info = {};
  };

  // The root that the parts (their dots taken out) begin with becomes the
  // folder, opened through no link, and the rest the parts to find. The
  // walk's end when they begin with no root or the root cannot be opened.
  std::optional<sTPathFound> Place(const std::vector<std::string>& parts) {
    std::size_t climbs = 0;
    std::vector<std::string> below;
    if (!roots_.Place(DropDots(parts, climbs), match_, folder_, below)) return Ended(PathEnd::kOutside);
    folder_fd_.Reset(PathOpenNoLinks(folder_, O_PATH | O_DIRECTORY));
    if (!folder_fd_) return EndedBy(errno);
    pending_.assign(below.rbegin(), below.rend());
    return std::nullopt;
  }

  // The entry `part` of the folder, by the walk's match, into `entry`; the
  // walk's end when there is none, or it cannot be opened or found because
  // the folder cannot be listed.
  std::optional<sTPathFound> Open(const std::string& part, sTEntry& entry) const {
    if (const int error = Step(PathStep::kLookUp, folder_, part)) return EndedBy(error);
    entry.name = part;
    int error = OpenAsItself(entry);
    if (error == ENOENT && match_ == PathMatch::kWindows) {
      if (const int listing = MatchIgnoringCase(folder_fd_.get(), folder_, part, entry.name)) return Failed(listing);
      if (entry.name.empty()) return Ended(PathEnd::kMissing);
      error = OpenAsItself(entry);
    }
    if (error != 0) return EndedBy(error);
    return std::nullopt;
  }

  // Opens entry.name of the folder without following a link (O_PATH reads
  // nothing and opens no device); 0 or the errno.
  int OpenAsItself(sTEntry& entry) const {
    entry.fd.Reset(::openat(folder_fd_.get(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.fd) return errno;
    return ::fstat(entry.fd.get(), &entry.info) == 0 ? 0 : errno;
  }

  static sTPathFound Ended(PathEnd end) {
    sTPathFound found;
    found.end = end;
    return found;
  }
  static sTPathFound Failed(int error) {
    sTPathFound found = Ended(PathEnd::kFailed);
    found.error = error;
    return found;
  }
  // An open that found nothing by the name is a missing part; any other
  // failure is the walk's.
  static sTPathFound EndedBy(int error) { return error == ENOENT ? Ended(PathEnd::kMissing) : Failed(error); }
  static sTPathFound Found(const std::string& real, bool folder, UniqueFd fd) {
    sTPathFound found = Ended(PathEnd::kFound);
    found.real = real;
    found.folder = folder;
    found.fd = std::move(fd);
    return found;
  }

  const xTPathRoots& roots_;
  const PathMatch match_;
  std::string folder_;
  UniqueFd folder_fd_;
  std::vector<std::string> pending_;
};

int SystemOpenat2(const char* path, int flags, unsigned long long resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

std::atomic<xTOpenat2Call> g_openat2{SystemOpenat2};

// 0 for a folder; ELOOP for a link, ENOTDIR for anything else, or the
// errno of fstat.
int NotAFolder(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return 0;
  return S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
}

// PathOpenNoLinks without openat2: from "/", each folder opened below the
// one before, a part that is a link opened as the link itself and refused.
// (A close that succeeds leaves errno as the failed call set it.)
int OpenPartByPart(const std::vector<std::string>& parts, int flags) {
  if (parts.empty()) return ::open("/", flags);
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(folder.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    if (const int error = NotAFolder(next.get())) {
      errno = error;
      return -1;
    }
    folder = std::move(next);
  }
  return ::openat(folder.get(), parts.back().c_str(), flags | O_NOFOLLOW);
}

}  // namespace

std::wstring PathNormalize(const std::wstring& path) {
  std::wstring out = path.substr(0, path.find(L'\0'));
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  MakeLower(out);
  return out;
}

std::wstring::size_type PathFindSeparatorBack(const std::wstring& path, unsigned n, wchar_t sep) {
  if (path.empty() || n == 0) return std::wstring::npos;
  std::wstring::size_type end = path.size() - 1;
  if (path[end] == sep) {
    if (end == 0) return std::wstring::npos;
    --end;
  }
  std::wstring::size_type pos = std::wstring::npos;
  for (unsigned i = 0; i < n; ++i) {
    pos = path.rfind(sep, end);
    if (pos == std::wstring::npos) return pos;
    if (i + 1 < n) {
      if (pos == 0) return std::wstring::npos;
      end = pos - 1;
    }
  }
  return pos + 1;
}

std::wstring::size_type PathFindSeparator(const std::wstring& path, unsigned n, wchar_t sep) {
  if (path.empty() || n == 0) return std::wstring::npos;
  std::wstring::size_type start = path[0] == sep ? 1 : 0;
  std::wstring::size_type pos = std::wstring::npos;
  for (unsigned i = 0; i < n; ++i) {
    pos = path.find(sep, start);
    if (pos == std::wstring::npos) return pos;
    start = pos + 1;
  }
  return pos + 1;
}

bool PathCombine(const std::wstring& base, const std::wstring& relative, std::wstring& out) {
  out.clear();
  const std::wstring nbase = PathNormalize(base);
  const std::wstring nrel = PathNormalize(relative);
  const std::vector<std::wstring> base_parts = SplitParts(nbase);
  const std::vector<std::wstring> rel_parts = SplitParts(nrel);
  if (base_parts.empty()) return false;

  const bool absolute = (!relative.empty() && relative[0] == L'/') ||
                        (!rel_parts.empty() && IsDrivePart(rel_parts[0])) ||
                        nrel.compare(0, 2, L"\\\\") == 0;
  if (absolute) {
    out = relative;
    return true;
  }

  unsigned k = 0;
  while (k < rel_parts.size() && rel_parts[k] == L"..") ++k;
  if (k > 0) {
    std::wstring::size_type cut = PathFindSeparatorBack(nbase, k, L'\\');
    if (cut == std::wstring::npos) return false;
    std::wstring::size_type rest = PathFindSeparator(nrel, k, L'\\');
    if (rest == std::wstring::npos) return false;
    out = base.substr(0, cut) + relative.substr(rest);
    return true;
  }

  out = base;
  if (!relative.empty()) {
    if (nbase.back() != L'\\' && (nrel.empty() || nrel.front() != L'\\')) out += L'\\';
    out += relative;
  }
  return true;
}

bool PathIsUnder(const std::wstring& folder, const std::wstring& path) {
  // A NUL would cut the name short behind its opener's back.
  if (folder.find(L'\0') != std::wstring::npos || path.find(L'\0') != std::wstring::npos) return false;
  std::size_t folder_climbs = 0, path_climbs = 0;
  const std::vector<std::wstring> folder_parts = DropDots(SplitParts(PathNormalize(folder)), folder_climbs);
  const std::vector<std::wstring> path_parts = DropDots(SplitParts(PathNormalize(path)), path_climbs);
  if (folder_climbs > 0 || path_climbs > 0) return false;
  if (folder_parts.empty()) return true;  // the root of everything
  return folder_parts.size() <= path_parts.size() &&
         std::equal(folder_parts.begin(), folder_parts.end(), path_parts.begin());
}

bool PathEqual(const std::wstring& a, const std::wstring& b) {
  return PathNormalize(a) == PathNormalize(b);
}

void PathSplit(const std::wstring& path, std::wstring& drive_and_folder, std::wstring& name,
               std::wstring& extension) {
  drive_and_folder.clear();
  name.clear();
  extension.clear();
  std::wstring::size_type start = 0;
  std::wstring drive;
  if (path.size() >= 2 && path[1] == L':') {
    drive = path.substr(0, 2);
    start = 2;
  }
  std::wstring::size_type last_sep = std::wstring::npos;
  for (std::wstring::size_type i = start; i < path.size(); ++i) {
    if (IsSeparator(path[i])) last_sep = i;
  }
  std::wstring::size_type name_start = start;
  if (last_sep != std::wstring::npos) {
    drive_and_folder = drive + path.substr(start, std::min(last_sep + 1 - start, kMaxSplitPart));
    name_start = last_sep + 1;
  } else {
    drive_and_folder = drive;
  }
  std::wstring rest = path.substr(name_start);
  std::wstring::size_type dot = rest.rfind(L'.');
  if (dot == std::wstring::npos) {
    name = rest.substr(0, kMaxSplitPart);
  } else {
    name = rest.substr(0, std::min(dot, kMaxSplitPart));
    extension = rest.substr(dot, kMaxSplitPart);
  }
}

std::wstring PathExtension(const std::wstring& path) {
  std::wstring folder, name, extension;
  PathSplit(path, folder, name, extension);
  return extension;
}

std::wstring GetDirApp() {
  std::size_t len = auxGetDirApp(nullptr, 0);
  std::vector<wchar_t> buffer(len + 1, L'\0');
  auxGetDirApp(buffer.data(), buffer.size());
  return std::wstring(buffer.data());
}

void SetPathResolver(xTPathResolver resolver) {
  ResolverSlot& slot = Resolver();
  std::shared_ptr<const xTPathResolver> next;
  if (resolver) next = std::make_shared<const xTPathResolver>(std::move(resolver));
  std::unique_lock<std::shared_mutex> guard(slot.lock);
  slot.resolver = std::move(next);
}

bool PathNeedsResolver(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':' && path[0] != L'/') return true;
  return path.size() >= 2 && path[0] == L'\\' && IsSeparator(path[1]);
}

std::wstring PathWithoutDots(const std::wstring& path) {
  const std::wstring::size_type root = RootLength(path);
  std::size_t climbs = 0;
  const std::vector<std::wstring> parts = DropDots(SplitParts(path.substr(root)), climbs);
  std::wstring out = path.substr(0, root);
  if (root == 0) {
    for (std::size_t i = 0; i < climbs; ++i) out += i == 0 ? L".." : L"\\..";
  }
  for (const std::wstring& part : parts) {
    if (!out.empty() && !IsSeparator(out.back())) out += L'\\';
    out += part;
  }
  return out;
}

bool PathToLocal(const std::wstring& path, std::wstring& local) {
  local.clear();
  // A NUL would cut the name short behind the caller's back.
  if (path.find(L'\0') != std::wstring::npos) return false;
  std::wstring mapped = path;
  if (PathNeedsResolver(path)) {
    std::shared_ptr<const xTPathResolver> resolver;
    {
      ResolverSlot& slot = Resolver();
      std::shared_lock<std::shared_mutex> guard(slot.lock);
      resolver = slot.resolver;
    }
    if (!resolver) return false;
    mapped.clear();
    if (!(*resolver)(path, mapped) || mapped.empty() || PathNeedsResolver(mapped) ||
        mapped.find(L'\0') != std::wstring::npos) {
      return false;
    }
  }
  for (wchar_t& c : mapped) {
    if (c == L'\\') c = L'/';
  }
  local = std::move(mapped);
  return true;
}

bool PathToFileName(const std::wstring& path, std::string& file_name) {
  file_name.clear();
  std::wstring local;
  if (!PathToLocal(path, local)) return false;
  file_name = Utf16ToUtf8(local);
  return true;
}

void xTPathRoots::Add(const std::string& real, const std::string& named) {
  auto root = std::find_if(roots_.begin(), roots_.end(), [&](const sTRoot& r) { return r.real == real; });
  if (root == roots_.end()) {
    roots_.push_back(sTRoot{real, {LocalParts(real)}});
    root = roots_.end() - 1;
  }
  if (named.empty()) return;
  std::vector<std::string> parts = LocalParts(named);
  if (std::find(root->names.begin(), root->names.end(), parts) == root->names.end()) root->names.push_back(parts);
}

bool xTPathRoots::Place(const std::vector<std::string>& parts, PathMatch match, std::string& real,
                        std::vector<std::string>& below) const {
  for (const bool ignore_case : {false, true}) {
    if (ignore_case && match != PathMatch::kWindows) break;
    const sTRoot* best = nullptr;
    std::size_t length = 0;
    for (const sTRoot& root : roots_) {
      for (const std::vector<std::string>& name : root.names) {
        if ((best == nullptr || name.size() > length) && BeginsWith(parts, name, ignore_case)) {
          best = &root;
          length = name.size();
        }
      }
    }
    if (best != nullptr) {
      real = best->real;
      below.assign(parts.begin() + static_cast<std::ptrdiff_t>(length), parts.end());
      return true;
    }
  }
  return false;
}

sTPathFound PathFind(const std::string& name, const xTPathRoots& roots, PathMatch match) {
  return xTWalk(roots, match).Run(name);
}

int PathOpenNoLinks(const std::string& real, int flags) {
  const std::vector<std::string> parts = LocalParts(real);
  if (real.empty() || real[0] != '/' || real.find('\0') != std::string::npos ||
      std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return IsDot(p) || IsDotDot(p); })) {
    errno = EINVAL;
    return -1;
  }
  flags |= O_CLOEXEC;
  const int fd = g_openat2.load()(real.c_str(), flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  return OpenPartByPart(parts, flags);
}

void SetOpenat2ForTest(xTOpenat2Call call) { g_openat2.store(call != nullptr ? call : SystemOpenat2); }

void SetPathStepHookForTest(xTPathStepHook hook) { g_step_hook.store(hook); }

bool PathFindFolder(const std::string& file_name, std::string& real) {
  real.clear();
  std::string absolute = file_name;
  if (!absolute.empty() && absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    absolute = std::string(cwd) + "/" + absolute;
  }
  xTPathRoots everything;
  everything.Add("/");
  const sTPathFound found = PathFind(absolute, everything, PathMatch::kWindows);
  if (found.end != PathEnd::kFound || !found.folder) return false;
  real = found.real;
  return true;
}

}  // namespace kel
