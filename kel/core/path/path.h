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

// True when `path` lies inside `folder` (or is the folder). Both are resolved
// to real paths as the system would open them: every symbolic link by its
// target, also a link whose target does not exist yet, ".." on the resolved
// folder, and the parts after the first missing one lexically. Parts compare
// case-sensitively. A name that cannot be resolved to a local path, a climb
// above the root and an empty path give false.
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

// The folder that the local name `file_name` (UTF-8, '/' separators,
// relative to the working folder unless absolute) stands for, found as
// Windows finds a path: part by part, the exact spelling first, and where no
// entry has it, the entry that matches it ignoring letter case (Cyrillic
// too; the first in byte order when several do). Links are followed, and
// ".." climbs from the real folder reached so far, as the system does.
// `real` is that folder's real path: absolute, without links, "." or "..".
// False when a part is found nowhere or the name does not end at a folder.
// `reached`, when given, is the real path of the deepest folder found on
// the way (the folder itself when it is found).
bool PathFindFolder(const std::string& file_name, std::string& real, std::string* reached = nullptr);

}  // namespace kel
