// Text conversion between the engine's UTF-8 and the single-byte code pages
// of table files and of the C interface (Windows-1251, 866, 1252), and
// case folding that treats Cyrillic as SQLite treats ASCII.
//
// Pure functions, safe from any thread; they never throw except for
// std::bad_alloc. Unmappable characters become '?' and are reported through
// the optional `lossy` flag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

constexpr uint32_t kCodePageUtf8 = 65001;

// True for the code pages that ToUtf8 and FromUtf8 know.
bool CodePageKnown(uint32_t code_page);

std::string ToUtf8(std::string_view bytes, uint32_t code_page);
std::string FromUtf8(std::string_view utf8, uint32_t code_page, bool* lossy = nullptr);

// Windows-1251 is the code page of the C interface.
inline std::string Utf8From1251(std::string_view bytes) { return ToUtf8(bytes, 1251); }
inline std::string Utf8To1251(std::string_view utf8) { return FromUtf8(utf8, 1251); }

// Upper- and lower-case forms for ASCII, Latin-1 and Cyrillic; other
// characters stay as they are. Invalid UTF-8 bytes pass through unchanged.
std::string FoldUpper(std::string_view utf8);
std::string FoldLower(std::string_view utf8);
bool EqualNoCase(std::string_view a, std::string_view b);
int CompareNoCase(std::string_view a, std::string_view b);

// SQL LIKE: '%' any run, '_' one character, case-insensitive as above;
// `escape` (0 for none) makes the next character literal.
bool LikeMatch(std::string_view pattern, std::string_view text, char32_t escape);

// Number of characters (code points) in UTF-8 text.
size_t Utf8Length(std::string_view utf8);

// Decodes one code point at `pos` and moves `pos` past it; an invalid byte
// is returned as itself.
char32_t NextCodePoint(std::string_view s, size_t& pos);
void AppendUtf8(std::string& out, char32_t c);

}  // namespace engine
