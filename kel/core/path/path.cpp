// Path texts: normalising, splitting, combining and the containment test on
// real paths, plus the resolver hook through which drive and network names
// reach local files.
#include "kel/core/path/path.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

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

std::string JoinAbsolute(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// The parts of the real path that `name` stands for, as the system would
// reach it: part by part, every symbolic link replaced by its target, also
// one whose target is missing (a write through it creates the target), and
// the parts after the first missing one lexically. False when it climbs
// above the root or meets too many links (a loop).
bool RealParts(const std::string& name, std::vector<std::string>& out) {
  std::string absolute = name;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    absolute = std::string(cwd) + "/" + absolute;
  }
  std::vector<std::string> pending = SplitParts(absolute);
  std::reverse(pending.begin(), pending.end());  // the next part at the back
  out.clear();
  bool exists = true;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (out.empty()) return false;
      out.pop_back();
      continue;
    }
    out.push_back(part);
    if (!exists) continue;
    const std::string here = JoinAbsolute(out, out.size());
    struct stat info;
    if (lstat(here.c_str(), &info) != 0) {
      exists = false;  // nothing below a missing part exists either
      continue;
    }
    if (!S_ISLNK(info.st_mode)) continue;
    if (++links > kMaxLinks) return false;
    std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
    ssize_t size = readlink(here.c_str(), target.data(), target.size());
    if (size < 0 || static_cast<std::size_t>(size) >= target.size()) return false;
    const std::string text(target.data(), static_cast<std::size_t>(size));
    out.pop_back();
    if (!text.empty() && text[0] == '/') out.clear();
    std::vector<std::string> parts = SplitParts(text);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }
  return true;
}

std::string RealPath(const std::string& name) {
  std::string out;
  if (char* real = ::realpath(name.c_str(), nullptr)) {
    out = real;
    std::free(real);
  }
  return out;
}

std::string JoinName(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The entry of `folder` whose name is `part` ignoring letter case; the first
// in byte order when several are, so that the choice never depends on the
// order the system lists them in. Empty when there is none.
std::string MatchIgnoringCase(const std::string& folder, const std::string& part) {
  const std::wstring wanted = LowerCase(Utf8ToUtf16(part));
  std::string best;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if ((best.empty() || name < best) && LowerCase(Utf8ToUtf16(name)) == wanted) best = name;
  }
  ::closedir(dir);
  return best;
}

bool IsFolderName(const std::string& name) {
  struct stat info;
  return ::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// False, with `reached` (when asked for) the deepest folder of the real
// path `found`: itself, or the folder that holds it.
bool Reached(const std::string& found, std::string* reached) {
  if (reached == nullptr) return false;
  if (IsFolderName(found)) {
    *reached = found;
  } else {
    const std::string::size_type slash = found.rfind('/');
    *reached = slash == 0 ? "/" : found.substr(0, slash == std::string::npos ? 0 : slash);
  }
  return false;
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
  if (SplitParts(folder).empty()) {
    // The root of everything, for any path that does not climb above it.
    std::vector<std::wstring> rest;
    for (const std::wstring& part : SplitParts(path)) {
      if (part == L".") continue;
      if (part != L"..") {
        rest.push_back(part);
      } else if (rest.empty()) {
        return false;
      } else {
        rest.pop_back();
      }
    }
    return true;
  }
  if (SplitParts(path).empty()) return false;
  std::string folder_name, path_name;
  if (!PathToFileName(folder, folder_name) || !PathToFileName(path, path_name)) return false;
  std::vector<std::string> folder_parts, path_parts;
  if (!RealParts(folder_name, folder_parts) || !RealParts(path_name, path_parts)) return false;
  if (folder_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < folder_parts.size(); ++i) {
    if (folder_parts[i] != path_parts[i]) return false;
  }
  return true;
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

bool PathFindFolder(const std::string& file_name, std::string& real, std::string* reached) {
  real.clear();
  if (reached) reached->clear();
  if (file_name.empty() || file_name.find('\0') != std::string::npos) return false;
  // The exact spelling of every part is the usual case: one call.
  std::string found = RealPath(file_name);
  if (found.empty()) {
    found = file_name[0] == '/' ? std::string("/") : RealPath(".");
    if (found.empty()) return false;
    for (const std::string& part : SplitParts(file_name)) {
      if (part == ".") continue;
      std::string next = JoinName(found, part);
      struct stat info;
      if (part != ".." && ::lstat(next.c_str(), &info) != 0) {
        const std::string match = errno == ENOENT ? MatchIgnoringCase(found, part) : std::string();
        if (match.empty()) return Reached(found, reached);
        next = JoinName(found, match);
      }
      std::string real_next = RealPath(next);
      if (real_next.empty()) return Reached(found, reached);
      found = std::move(real_next);
    }
  }
  if (!IsFolderName(found)) return Reached(found, reached);
  if (reached) *reached = found;
  real = std::move(found);
  return true;
}

}  // namespace kel
