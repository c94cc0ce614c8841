// Texts at the library's boundary: callers give and take Windows-1251 bytes,
// while file names, terminal text and command lines on Linux are UTF-8. The
// conversions use the foundation library's tables.
#pragma once

#include <string>

namespace setupaid {

// Windows-1251 bytes (null is empty) to UTF-8; every byte has a form.
std::string Utf8FromAnsi(const char* ansi);
// UTF-8 to Windows-1251; false when a character has no 1251 form or the
// UTF-8 is malformed, and then `ansi` is left alone.
bool AnsiFromUtf8(const std::string& utf8, std::string& ansi);
// The library's own texts, written in UTF-8 in the source, as 1251 bytes.
std::string Ansi(const char* utf8);
// Case-insensitive comparison of two 1251 texts (Latin and Cyrillic).
bool EqualNoCase(const std::string& a, const std::string& b);

}  // namespace setupaid
