// Paths as the system receives them, and the names it opens files by.
//
// Configuration values, locale files, status pages and the restart file are
// named by Windows-style paths relative to the application folder: '\' is the
// separator and '/' is accepted as one. These functions normalise, split,
// combine and compare such paths. They are pure text functions, never throw,
// hold no state and may be called from any thread; failures show only in
// their results (false, npos, an empty text).
//
// On Linux a path whose first character is '/' is absolute. Drive-letter
// ("x:\data") and network ("\\server\share") paths have no meaning of their
// own here: a resolver hook, installed by the drive mapping layer, maps them
// to local paths. Without a resolver such names cannot be opened.
// PathToFileName gives the name that every opener of files passes to the
// system: resolved, with '/' separators, in UTF-8.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kel/core/fd/unique_fd.h"
#include "kel/core/text/text.h"  // Utf16ToUtf8, Utf8ToUtf16

namespace kel {

// '/' becomes '\' and the text is lower-cased; it ends at its first NUL.
std::wstring PathNormalize(const std::wstring& path);

// Position just after the n-th `sep` counted from the end (a `sep` that is the
// last character does not count); npos when there are fewer, or for "".
std::wstring::size_type PathFindSeparatorBack(const std::wstring& path, unsigned n, wchar_t sep);

// Position just after the n-th `sep` counted from the start (a `sep` that is
// the first character does not count); npos when there are fewer, or for "".
std::wstring::size_type PathFindSeparator(const std::wstring& path, unsigned n, wchar_t sep);

// Joins `relative` under `base`; leading ".." parts climb the base. An
// absolute `relative` (drive, network path, or a first character '/') is
// taken as it stands. False, with `out` empty, when the base has no parts or
// too few levels for the climb.
bool PathCombine(const std::wstring& base, const std::wstring& relative, std::wstring& out);

// True when `path` lies inside `folder` (or is the folder), judged on the
// texts alone: both are normalised and split, "." parts dropped and each
// ".." taking out the part before it; parts compare ignoring letter case. A
// folder without parts is the root of everything. False when either climbs
// above its first part, for a path without parts under a folder with some,
// and when either holds a NUL. Links are not looked at: a caller that opens
// the path checks them itself (see PathFind).
bool PathIsUnder(const std::wstring& folder, const std::wstring& path);

// The two normalised texts are equal (a trailing separator counts).
bool PathEqual(const std::wstring& a, const std::wstring& b);

// Drive and folder up to the last separator, name up to its last '.', and
// the extension from that '.'; each part holds at most 255 characters.
void PathSplit(const std::wstring& path, std::wstring& drive_and_folder, std::wstring& name,
               std::wstring& extension);

// The extension that PathSplit gives, dot included; "" when there is none.
std::wstring PathExtension(const std::wstring& path);

// The folder of the running program, without a trailing separator.
std::wstring GetDirApp();

// Maps a drive-letter or network path to a local path; returns false when it
// has no mapping for the name. Called from any thread that opens a file, so
// it must be safe to call concurrently.
using xTPathResolver = std::function<bool(const std::wstring& name, std::wstring& local)>;

// Installs the resolver (an empty function removes it) for the whole
// process: the libraries that carry their own copy of this code see it too.
// Safe to call while other threads open files; they see the old or the new
// resolver.
void SetPathResolver(xTPathResolver resolver);

// True for "x:..." and "\\..." names, which need the resolver.
bool PathNeedsResolver(const std::wstring& path);

// The path with its "." and ".." parts taken out as text, as Windows does
// before it looks at the disk: a ".." takes out the part before it, and at
// the root it stays there (the root of a drive "x:\", of a network share
// "\\server\share", or a leading separator). The root is kept as written,
// the parts follow it with '\' separators, and a relative path keeps the
// ".." parts that climb above its start. Nothing on the disk is looked at,
// so the answer never depends on what exists outside the path's own parts.
std::wstring PathWithoutDots(const std::wstring& path);

// The local form of a path: drive and network names through the resolver,
// every '\' turned into '/'. False when the name needs a resolver that is not
// there or that has no mapping, or when the path holds a NUL character.
bool PathToLocal(const std::wstring& path, std::wstring& local);

// PathToLocal, encoded in UTF-8 for the system calls.
bool PathToFileName(const std::wstring& path, std::string& file_name);

// How the parts of a name are matched with the entries of a folder.
enum class PathMatch {
  kExact,    // as the system matches them
  kWindows,  // as Windows finds a path: the exact spelling first, and where
             // no entry has it, the entry that matches it ignoring letter
             // case (Cyrillic too; the first in byte order when several do)
};

// The folders that a walk (PathFind) stays inside: the data roots, the
// status pages' folder. Each root is its real path and the local names that
// stand for it (a link to it, the folder a drive maps to), so that a root
// named through a link keeps working. Filled once, then read-only: any
// thread may use it.
class xTPathRoots {
 public:
  // `real`: absolute, without links, "." or ".."; `named`: another local
  // name for it (absolute, '/' separators, without "." or ".."), or empty.
  void Add(const std::string& real, const std::string& named = std::string());
  bool Empty() const { return roots_.empty(); }

  // The real path of the root that `parts` (of an absolute local name
  // without "." or "..") begin with, as its real path or one of its names,
  // whole parts compared, the longest match; with PathMatch::kWindows and no
  // exact match, ignoring letter case. `below` gets the rest of the parts.
  // False when they begin with no root.
  bool Place(const std::vector<std::string>& parts, PathMatch match, std::string& real,
             std::vector<std::string>& below) const;

 private:
  struct sTRoot {
    std::string real;
    std::vector<std::vector<std::string>> names;  // the real path's parts first
  };
  std::vector<sTRoot> roots_;
};

// How a walk ended.
enum class PathEnd {
  kFound,    // `real` is what the name stands for
  kOutside,  // the name, or a link on its way, leads out of the roots
  kMissing,  // a part is found nowhere, or a file was to hold a part
  kFailed,   // a folder on the way could not be opened or listed whole,
             // or links loop
};

// Move only: it holds what was found open.
struct sTPathFound {
  PathEnd end = PathEnd::kFailed;
  std::string real;     // kFound: absolute, without links, "." or ".."
  bool folder = false;  // kFound: it is a folder
  int error = 0;        // kFailed: the errno of the call that failed
  UniqueFd fd;          // kFound: what was found, opened as itself (O_PATH):
                        // its identity by fstat, a folder for *at calls
};

// What the local name `name` (UTF-8, '/' separators, absolute) stands for,
// found without ever looking outside `roots`: its "." and ".." parts go as
// text (a ".." at "/" stays there), the root it begins with stands for that
// root's real path (none: kOutside), and the parts below it are found one
// at a time, matched by `match`. The walk works through descriptors: the
// root is opened through no link (PathOpenNoLinks), and each part is opened
// from its folder's descriptor as itself, never following a link; the
// case-blind match lists the folder through its descriptor, and a listing
// that cannot be opened or read to its end fails the walk (kFailed with its
// errno), never reads as a part not there. A link's target is read from the
// link so opened and taken as text, made absolute from the link's folder
// and without "." or "..", and followed only when it begins with a root
// (the walk goes on from that root, opened again); otherwise the walk ends
// kOutside before the target is looked at. So whether a folder or file
// outside the roots exists never changes the answer, also when a folder on
// the way is swapped for a link meanwhile: swapped before the walk reaches
// it, the link is judged by its text; swapped after, the walk goes on in the
// folder it opened, and `real` names where that was (a caller that opens
// `real` through no link again is then refused). At most 40 links are
// followed (then kFailed, ELOOP); a name that is not absolute or holds a NUL
// is kFailed, EINVAL.
sTPathFound PathFind(const std::string& name, const xTPathRoots& roots, PathMatch match);

// Opens the real path `real` (UTF-8, absolute, without links, "." or "..",
// as PathFind gives it) with `flags` (O_CLOEXEC is added), following no link
// on the way nor at its end, so that a name turned into a link since it was
// found is refused (ELOOP) instead of leading elsewhere. It is one openat2
// call with RESOLVE_NO_SYMLINKS; where the system refuses that call (ENOSYS
// on an old kernel, EPERM under a seccomp filter), one part at a time with
// O_NOFOLLOW from "/". The descriptor, or -1 with errno.
int PathOpenNoLinks(const std::string& real, int flags);

// Seam for tests: the call that stands for openat2 (path, open flags,
// RESOLVE_ flags; the descriptor or -1 with errno), so that the part by part
// way is tested where the system has openat2. Null restores the system call.
using xTOpenat2Call = int (*)(const char* path, int flags, unsigned long long resolve);
void SetOpenat2ForTest(xTOpenat2Call call);

// Seam for tests: the moments of a walk (PathFind), so that a test can
// change the folder tree at that very moment instead of racing it, or fail
// the step. kLookUp: `part` is about to be looked up in `folder` (the real
// path reached); kList: `folder` is open for the case-blind match of `part`
// and about to be read, once before each read. A hook that returns an errno
// makes that step fail with it: the look-up, or that read of the listing.
// Null removes it; set it only while no walk runs.
enum class PathStep { kLookUp, kList };
using xTPathStepHook = int (*)(PathStep step, const std::string& folder, const std::string& part);
void SetPathStepHookForTest(xTPathStepHook hook);

// The folder that the local name `file_name` (UTF-8, '/' separators,
// relative to the working folder unless absolute) stands for, found by
// PathFind with PathMatch::kWindows and the one root "/": through links,
// with "." and ".." taken out as text. `real` is that folder's real path.
// False when it is not found or is not a folder.
bool PathFindFolder(const std::string& file_name, std::string& real);

}  // namespace kel
