// Text encodings: the 32-bit format word that names an encoding, the built-in
// code pages (Windows-1251 as the ANSI page, 866 as the OEM page), and the
// conversions between wide text (std::wstring of UTF-16 code units) and
// narrow text, with case mapping, trimming and buffer copies.
//
// Threads: every function is stateless and safe to call from any thread; the
// tables are constant data, and nothing depends on the process's locale.
//
// Errors: nothing here throws its own exception or fails. A character that
// cannot be converted becomes a substitute: '?' for a Cyrillic letter that the
// code page lacks, '_' where no table exists or for a bad UTF-8 sequence of
// four or more bytes. Malformed UTF-8 ends the conversion and keeps what came
// before it. A narrow input ends at its first NUL byte. Null `const char*` and
// `const wchar_t*` arguments are empty texts.
//
// Beyond U+FFFF: a character of four UTF-8 bytes becomes a surrogate pair in
// NarrowToWide, and a surrogate pair becomes four UTF-8 bytes again. The
// one-unit functions (Utf8NextChar) cannot hold such a character and give '_'.
// A wchar_t is 32 bits on Linux, so a wide literal may hold such a character
// whole: it is written as its four UTF-8 bytes (U+FFFD for a value that is no
// character), as '?' in a code page, and case mapping leaves it alone.
// See docs/text-encodings.md for the rules in full.
#pragma once

#include <cstdint>
#include <string>

namespace kel {

// Format ids (bits 0-7 of the word).
enum : int {
  TEXT_ID_ANSI = 0,
  TEXT_ID_OEM = 1,
  TEXT_ID_UTF16LE = 2,
  TEXT_ID_UTF16BE = 3,
  TEXT_ID_UTF8 = 4,
};

// Flag bits of the word.
inline constexpr std::uint32_t TEXT_FORMAT_ID_VALID = 0x1000000u;
inline constexpr std::uint32_t TEXT_FORMAT_TABLE_VALID = 0x2000000u;
inline constexpr std::uint32_t TEXT_FORMAT_DETECT = 0x4000000u;  // file streams only

// One 32-bit format word: id in bits 0-7, code-page table index in bits
// 8-23, the validity bits 24 (id) and 25 (index), and bit 26, detect from the
// byte-order mark. Word 0 is the default: ANSI, table index 4.
class xTTextFormat {
 public:
  constexpr xTTextFormat() = default;
  constexpr xTTextFormat(std::uint32_t word) : word_(word) {}  // NOLINT: words are written as numbers

  constexpr std::uint32_t Word() const { return word_; }
  constexpr bool IsDetect() const { return (word_ & TEXT_FORMAT_DETECT) != 0; }
  friend constexpr bool operator==(xTTextFormat a, xTTextFormat b) { return a.word_ == b.word_; }

 private:
  std::uint32_t word_ = 0;
};

struct sTTextFormatParts {
  int id;
  int table;
};

// One single-byte code page: byte to UTF-16 unit, and the low byte of a
// character U+tt00..U+ttFF (tt the table index) to a byte.
struct sTCharTable {
  std::uint16_t to_wide[256];
  std::uint16_t from_wide[256];
};

// ---- format word ---------------------------------------------------------

xTTextFormat DefaultTextFormat();
// id = bits 0-7 when bit 24 is set, else 0; table = bits 8-23 when bit 25 is
// set, else 4.
sTTextFormatParts SplitTextFormat(xTTextFormat format);
// The table for id 0 (ANSI) or 1 (OEM) of the table index; null for any
// other id, an index above 4, or an empty slot (1-3).
const sTCharTable* FindCharTable(const sTTextFormatParts& parts);

// ---- whole texts ---------------------------------------------------------

// out is cleared first. UTF-16 ids give an empty result (no narrow form).
void NarrowToWide(const char* text, std::wstring& out, xTTextFormat format);
void NarrowToWide(const std::string& text, std::wstring& out, xTTextFormat format);
// All characters of a std::wstring are converted, a NUL included; the
// pointer form stops at the terminating NUL.
void WideToNarrow(const std::wstring& text, std::string& out, xTTextFormat format);
void WideToNarrow(const wchar_t* text, std::string& out, xTTextFormat format);

// Windows-1251 to wide, up to the first NUL.
std::wstring ToWide(const std::string& text);
std::wstring ToWide(const char* text);
// Wide to narrow with word 0.
std::string ToNarrow(const std::wstring& text);
std::string ToNarrow(const wchar_t* text);
// A copy of a NUL-terminated text, such as a system call's output buffer.
std::wstring SafeWString(const wchar_t* text);

// ---- single characters ---------------------------------------------------

// ANSI and OEM ids only; '_' for any other id or a missing table.
wchar_t CharToWide(char c, xTTextFormat format);
char WideToChar(wchar_t c, xTTextFormat format);

// Decodes the next UTF-8 character at `pos` and moves `pos` past it; 0 ends
// the text (its end, a malformed sequence, or an encoded NUL). A byte-order
// mark is skipped wherever it stands. A four-byte character gives '_'.
wchar_t Utf8NextChar(const char*& pos);
// Appends the UTF-8 form of one UTF-16 unit. A low surrogate that follows the
// three-byte form of a high surrogate at the end of `out` completes it into
// the four-byte form of the pair.
void Utf8AppendChar(wchar_t c, std::string& out);

// ---- case, blanks and buffers --------------------------------------------

void MakeUpper(std::wstring& text);
void MakeLower(std::wstring& text);
std::wstring LowerCase(const std::wstring& text);
wchar_t ToUpper(wchar_t c);

// Blanks are exactly space and TAB.
void Trim(std::wstring& text);
std::wstring Trimmed(const std::wstring& text);

// Copies min(count, length) characters and a NUL; the buffer must hold
// min(count, length) + 1. Returns the position after the last copied
// character (null for a null buffer).
wchar_t* CopyToBuffer(const std::wstring& text, wchar_t* buffer, unsigned count);

// ---- the system's conversions, on the built-in tables --------------------

// Simple one-to-one Unicode case mapping; characters without one stay.
wchar_t WinCharUpper(wchar_t c);
wchar_t WinCharLower(wchar_t c);
// One character into the ANSI (id 0, Windows-1251) or OEM (id 1, 866) code
// page; '?' when the page lacks it; 0 for any other id.
char WinWideToChar(wchar_t c, int id);
// Whether the bytes look like UTF-16LE text without a byte-order mark. A
// conservative test (docs/text-encodings.md): true only when the bytes are
// well-formed UTF-16LE free of NUL units and stray control characters, and
// at least half of the units lie below U+2000 with a high byte that single-
// byte or UTF-8 text would not produce (0x00-0x1F except TAB, LF and CR).
bool WinIsTextUnicode(const void* data, int size);

// ---- strict UTF-8 for the system's names ---------------------------------

// UTF-16 text (one unit per wchar_t) to UTF-8 and back, pairing surrogates;
// malformed input (a lone surrogate, an overlong form, a value past
// U+10FFFF, a cut sequence) becomes U+FFFD, so that a decoded NUL can never
// cut a name short. File names, environment values, terminal text and the
// platform layers' files use these; the format-word conversions above keep
// their own replacement rules.
std::string Utf16ToUtf8(const std::wstring& text);
std::wstring Utf8ToUtf16(const std::string& text);

}  // namespace kel
