// The few text conversions that the socket library needs, in one place:
// names and messages as narrow text of the default format word, and file
// names as UTF-8 with '/' separators for the system.
#pragma once

#include <string>

namespace kel {

// Format word 0: Cyrillic in Windows-1251, the rest as the system's ANSI page.
std::string narrow_text(const std::wstring& text);
std::wstring wide_text(const std::string& text);

// A path that the system opens: '\' becomes '/', and the UTF-16 text (with
// its surrogate pairs) becomes UTF-8.
std::string system_path(const std::wstring& path);

}  // namespace kel
