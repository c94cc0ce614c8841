// Message parameters, marker substitution, and the number and truth texts.
//
// Numbers are parsed by hand rather than with wcstol: wcstol reads the C
// locale, which a caller may have changed, and its `long` is 64 bits here,
// while the values are 32-bit.
#include "kel/core/text/text_utils.h"

#include <cstdint>
#include <limits>
#include <sstream>

namespace kel {

namespace {

template <class T>
std::wstring ClassicNumber(T value) {
  std::wostringstream s;
  s.imbue(std::locale::classic());
  s << value;
  return s.str();
}

// White space as wcstol skips it in the classic locale.
bool IsClassicSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

void ReplaceFirst(std::wstring& text, const xTMsgParam& param) {
  const std::wstring marker = ParamMarker(param.first);
  const std::size_t at = text.find(marker);
  if (at != std::wstring::npos) text.replace(at, marker.size(), param.second);
}

}  // namespace

void ToText(int value, std::wstring& out) { out = ClassicNumber(value); }
void ToText(unsigned int value, std::wstring& out) { out = ClassicNumber(value); }
void ToText(unsigned long value, std::wstring& out) { out = ClassicNumber(value); }
void ToText(long value, std::wstring& out) { out = ClassicNumber(value); }
void ToText(const std::wstring& value, std::wstring& out) { out = value; }
void ToText(const std::string& value, std::wstring& out) { NarrowToWide(value, out, 0); }
void ToText(const char* value, std::wstring& out) { NarrowToWide(value, out, 0); }
void ToText(const wchar_t* value, std::wstring& out) { out = SafeWString(value); }

std::wstring NumText(long value) { return ClassicNumber(value); }
std::wstring NumText(unsigned long value) { return ClassicNumber(value); }

bool TextToNum(const std::wstring& text, int& value) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && IsClassicSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  if (i == n) return false;  // empty, blanks only, or a bare sign
  // Accumulate as a magnitude; -2147483648 is the one value whose magnitude
  // exceeds the positive maximum.
  const std::int64_t limit =
      negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
               : std::numeric_limits<std::int32_t>::max();
  std::int64_t magnitude = 0;
  for (; i < n; ++i) {
    const wchar_t c = text[i];
    if (c < L'0' || c > L'9') return false;
    magnitude = magnitude * 10 + (c - L'0');
    if (magnitude > limit) return false;
  }
  value = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

bool TextToBool(const std::wstring& text, bool& value) {
  int number = 0;
  if (TextToNum(text, number)) {
    value = number != 0;
    return true;
  }
  std::wstring upper(text);
  MakeUpper(upper);
  for (const wchar_t* word : {L"Y", L"YES", L"TRUE", L"ON"}) {
    if (upper == word) {
      value = true;
      return true;
    }
  }
  for (const wchar_t* word : {L"N", L"NO", L"FALSE", L"OFF"}) {
    if (upper == word) {
      value = false;
      return true;
    }
  }
  return false;
}

std::wstring ParamMarker(const std::wstring& name) { return L"%" + name + L"%"; }

std::wstring ReplaceParam(const std::wstring& text, const xTMsgParam& param) {
  std::wstring out(text);
  ReplaceFirst(out, param);
  return out;
}

std::wstring ReplaceParams(const std::wstring& text, const xTMsgParams& params) {
  std::wstring out(text);
  for (const xTMsgParam& p : params) ReplaceFirst(out, p);
  return out;
}

}  // namespace kel
