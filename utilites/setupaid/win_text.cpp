/*
 * Converts code-page bytes and UTF-8 through wide strings, and compares code-page texts ignoring
 * case.
 */
#include "utilites/setupaid/win_text.h"

#include "kel/core/text/text.h"

namespace setupaid {

std::string Utf8FromAnsi(const char* ansi) { return kel::Utf16ToUtf8(kel::ToWide(ansi)); }

bool AnsiFromUtf8(const std::string& utf8, std::string& ansi) {
  std::wstring wide = kel::Utf8ToUtf16(utf8);
  std::string out;
  out.reserve(wide.size());
  for (wchar_t c : wide) {
    char b = kel::WinWideToChar(c, kel::TEXT_ID_ANSI);
    // '?' stands for a character the code page lacks (U+FFFD included).
    if (b == '?' && c != L'?') return false;
    // An embedded null also fails.
    if (c == 0) return false;
    out.push_back(b);
  }
  // Assigned only after all characters convert, so failure leaves the caller's string unchanged.
  ansi = std::move(out);
  return true;
}

std::string Ansi(const char* utf8) {
  std::string out;
  // A failed conversion returns an empty string.
  AnsiFromUtf8(utf8, out);
  return out;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  // Lowercases both widened texts before comparing.
  return kel::LowerCase(kel::ToWide(a)) == kel::LowerCase(kel::ToWide(b));
}

}  // namespace setupaid
