// The few text conversions that the socket library needs, in one place:
// names and messages as narrow text of the default format word, and file
// names as UTF-8 with '/' separators for the system.
#pragma once

#include <string>

namespace kel {

// Format word 0: Cyrillic in Windows-1251, the rest as the system's ANSI page.
std::string narrow_text(const std::wstring& text);
std::wstring wide_text(const std::string& text);

// A path that the system opens: drive and network names through the path
// resolver of the foundation library, '\' turned into '/', UTF-8. A name that
// cannot be resolved comes back unchanged (still with its '\' or NUL), so
// that is_local_file_name tells it apart.
std::string system_path(const std::wstring& path);

// False for a name that system_path could not resolve: empty, a drive name,
// or one holding a '\' or a NUL, which no resolved name is or holds.
bool is_local_file_name(const std::string& name);

}  // namespace kel
