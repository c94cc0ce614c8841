// Conversions between wide and narrow text over the built-in tables.
#include "kel/core/text/text.h"

#include <algorithm>
#include <cstring>

#include "kel/core/text/text_tables.h"
#include "kel/core/text/utf8.h"

namespace kel {

namespace {

namespace tt = text_tables;

constexpr int kTableSlots = 5;
constexpr int kCyrillicTable = 4;

struct TablePair {
  sTCharTable ansi;
  sTCharTable oem;
};

sTCharTable MakeTable(const std::uint16_t* to_wide, const std::uint16_t* from_wide) {
  sTCharTable t{};
  std::copy(to_wide, to_wide + 256, t.to_wide);
  std::copy(from_wide, from_wide + 256, t.from_wide);
  return t;
}

// Slot 0 is all zeros, slots 1-3 are empty, slot 4 is Cyrillic.
const TablePair* TableSlot(int index) {
  static const TablePair zero{};
  static const TablePair cyrillic{MakeTable(tt::kCp1251ToWide, tt::kCp1251FromCyrillic),
                                  MakeTable(tt::kCp866ToWide, tt::kCp866FromCyrillic)};
  if (index == 0) return &zero;
  if (index == kCyrillicTable) return &cyrillic;
  return nullptr;
}

// A wchar_t is 32 bits here, so a wide literal can hold a whole character
// beyond U+FFFF (or a negative value); such a value is no UTF-16 unit and must
// not be cut to its low 16 bits, which would turn it into another character.
bool IsOneUnit(wchar_t wc) { return static_cast<std::uint32_t>(wc) <= 0xFFFF; }

// The next code point of NUL-terminated UTF-8 at p, or 0 at the end or on a
// malformed sequence. Four-byte characters come back whole; an invalid form
// of four or more bytes gives '_'. A byte-order mark is skipped wherever it
// stands.
char32_t NextCodePoint(const unsigned char*& p) {
  utf8::sTCString in{p};
  char32_t c = 0;
  for (;;) {
    const utf8::eTDecoded got = utf8::Decode(in, c);
    p = in.p;
    if (got == utf8::eTDecoded::kTooLong) return U'_';
    if (got != utf8::eTDecoded::kChar) return 0;
    if (c != 0xFEFF) return c;
  }
}

void AppendUnits(char32_t c, std::wstring& out) {
  if (c > 0xFFFF) {
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(c));
  }
}

void Utf8ToWide(const char* text, std::wstring& out) {
  auto p = reinterpret_cast<const unsigned char*>(text);
  for (char32_t c = NextCodePoint(p); c != 0; c = NextCodePoint(p)) AppendUnits(c, out);
}

// UTF-16 units to UTF-8, pairs as one character.
void UnitsToUtf8(const wchar_t* text, std::size_t length, std::string& out, utf8::eTLoneSurrogate lone) {
  std::uint32_t pending = 0;
  for (std::size_t i = 0; i < length; ++i)
    utf8::AppendUnit(pending, static_cast<std::uint32_t>(text[i]), out, lone);
  utf8::Finish(pending, out, lone);
}

char SingleByte(wchar_t wc, int id, int index, const sTCharTable* table) {
  if (!IsOneUnit(wc)) return '?';  // no code page holds it
  const auto c = static_cast<std::uint32_t>(wc);
  if (c <= 0xFF) return static_cast<char>(c);
  if (static_cast<int>(c >> 8) == index) return static_cast<char>(table->from_wide[c & 0xFF] & 0xFF);
  char r = WinWideToChar(wc, id);
  return r == 0 ? '_' : r;
}

void WideToSingleByte(const wchar_t* text, std::size_t length, std::string& out,
                      const sTTextFormatParts& parts) {
  const sTCharTable* table = FindCharTable(parts);
  if (table == nullptr) return;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i)
    out.push_back(SingleByte(text[i], parts.id, parts.table, table));
}

void WideToAny(const wchar_t* text, std::size_t length, std::string& out, xTTextFormat format) {
  out.clear();
  const sTTextFormatParts parts = SplitTextFormat(format);
  if (parts.id == TEXT_ID_ANSI || parts.id == TEXT_ID_OEM) {
    WideToSingleByte(text, length, out, parts);
  } else if (parts.id == TEXT_ID_UTF8) {
    UnitsToUtf8(text, length, out, utf8::eTLoneSurrogate::kKeep);
  }
}

template <class Pair>
const Pair* FindPair(const Pair* pairs, std::size_t size, std::uint16_t key) {
  const Pair* end = pairs + size;
  const Pair* it = std::lower_bound(pairs, end, key,
                                    [](const Pair& p, std::uint16_t k) { return p.ch < k; });
  return it != end && it->ch == key ? it : nullptr;
}

wchar_t MapCase(const tt::CasePair* pairs, std::size_t size, wchar_t wc) {
  if (!IsOneUnit(wc)) return wc;
  const auto key = static_cast<std::uint16_t>(wc);
  const tt::CasePair* end = pairs + size;
  const tt::CasePair* it = std::lower_bound(
      pairs, end, key, [](const tt::CasePair& p, std::uint16_t k) { return p.from < k; });
  return it != end && it->from == key ? static_cast<wchar_t>(it->to) : wc;
}

}  // namespace

// ---- format word ---------------------------------------------------------

xTTextFormat DefaultTextFormat() { return xTTextFormat(0); }

sTTextFormatParts SplitTextFormat(xTTextFormat format) {
  const std::uint32_t w = format.Word();
  sTTextFormatParts parts;
  parts.id = (w & TEXT_FORMAT_ID_VALID) != 0 ? static_cast<int>(w & 0xFF) : 0;
  parts.table = (w & TEXT_FORMAT_TABLE_VALID) != 0 ? static_cast<int>((w >> 8) & 0xFFFF)
                                                   : kCyrillicTable;
  return parts;
}

const sTCharTable* FindCharTable(const sTTextFormatParts& parts) {
  if (parts.id != TEXT_ID_ANSI && parts.id != TEXT_ID_OEM) return nullptr;
  if (parts.table < 0 || parts.table >= kTableSlots) return nullptr;
  const TablePair* slot = TableSlot(parts.table);
  if (slot == nullptr) return nullptr;
  return parts.id == TEXT_ID_ANSI ? &slot->ansi : &slot->oem;
}

// ---- whole texts ---------------------------------------------------------

void NarrowToWide(const char* text, std::wstring& out, xTTextFormat format) {
  out.clear();
  if (text == nullptr) return;
  const sTTextFormatParts parts = SplitTextFormat(format);
  if (parts.id == TEXT_ID_ANSI || parts.id == TEXT_ID_OEM) {
    const sTCharTable* table = FindCharTable(parts);
    if (table == nullptr) return;
    out.reserve(std::strlen(text));
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
      out.push_back(static_cast<wchar_t>(table->to_wide[*p]));
  } else if (parts.id == TEXT_ID_UTF8) {
    Utf8ToWide(text, out);
  }
}

void NarrowToWide(const std::string& text, std::wstring& out, xTTextFormat format) {
  NarrowToWide(text.c_str(), out, format);
}

void WideToNarrow(const std::wstring& text, std::string& out, xTTextFormat format) {
  WideToAny(text.data(), text.size(), out, format);
}

void WideToNarrow(const wchar_t* text, std::string& out, xTTextFormat format) {
  if (text == nullptr) {
    out.clear();
    return;
  }
  WideToAny(text, std::char_traits<wchar_t>::length(text), out, format);
}

std::wstring ToWide(const std::string& text) {
  std::wstring out;
  const sTCharTable* table = FindCharTable({TEXT_ID_ANSI, kCyrillicTable});
  for (auto p = reinterpret_cast<const unsigned char*>(text.c_str()); *p != 0; ++p)
    out.push_back(static_cast<wchar_t>(table->to_wide[*p]));
  return out;
}

std::wstring ToWide(const char* text) {
  std::wstring out;
  NarrowToWide(text, out, DefaultTextFormat());
  return out;
}

std::wstring SafeWString(const wchar_t* text) { return text == nullptr ? std::wstring() : text; }

std::string ToNarrow(const std::wstring& text) {
  std::string out;
  WideToNarrow(text, out, DefaultTextFormat());
  return out;
}

std::string ToNarrow(const wchar_t* text) {
  std::string out;
  WideToNarrow(text, out, DefaultTextFormat());
  return out;
}

// ---- single characters ---------------------------------------------------

wchar_t CharToWide(char c, xTTextFormat format) {
  const sTCharTable* table = FindCharTable(SplitTextFormat(format));
  if (table == nullptr) return L'_';
  return static_cast<wchar_t>(table->to_wide[static_cast<unsigned char>(c)]);
}

char WideToChar(wchar_t c, xTTextFormat format) {
  const sTTextFormatParts parts = SplitTextFormat(format);
  const sTCharTable* table = FindCharTable(parts);
  if (table == nullptr) return '_';
  return SingleByte(c, parts.id, parts.table, table);
}

wchar_t Utf8NextChar(const char*& pos) {
  if (pos == nullptr) return 0;
  auto p = reinterpret_cast<const unsigned char*>(pos);
  char32_t c = NextCodePoint(p);
  pos = reinterpret_cast<const char*>(p);
  return c > 0xFFFF ? L'_' : static_cast<wchar_t>(c);
}

void Utf8AppendChar(wchar_t wc, std::string& out) {
  std::uint32_t pending = 0;
  const std::size_t n = out.size();
  if (utf8::IsLowSurrogate(static_cast<std::uint32_t>(wc)) && n >= 3) {
    // A high surrogate written just before in its own three bytes: take it
    // back, so that the pair becomes one four-byte character.
    utf8::sTByteRange tail{reinterpret_cast<const unsigned char*>(out.data()) + n - 3,
                           reinterpret_cast<const unsigned char*>(out.data()) + n};
    char32_t high = 0;
    if (static_cast<unsigned char>(out[n - 3]) == 0xED &&
        utf8::Decode(tail, high) == utf8::eTDecoded::kChar && utf8::IsHighSurrogate(high)) {
      pending = high;
      out.resize(n - 3);
    }
  }
  utf8::AppendUnit(pending, static_cast<std::uint32_t>(wc), out, utf8::eTLoneSurrogate::kKeep);
  utf8::Finish(pending, out, utf8::eTLoneSurrogate::kKeep);
}

// ---- case, blanks and buffers --------------------------------------------

void MakeUpper(std::wstring& text) {
  for (wchar_t& c : text) c = WinCharUpper(c);
}

void MakeLower(std::wstring& text) {
  for (wchar_t& c : text) c = WinCharLower(c);
}

std::wstring LowerCase(const std::wstring& text) {
  std::wstring copy(text);
  MakeLower(copy);
  return copy;
}

wchar_t ToUpper(wchar_t c) { return WinCharUpper(c); }

void Trim(std::wstring& text) {
  const std::size_t last = text.find_last_not_of(L" \t");
  if (last == std::wstring::npos) {
    text.clear();
    return;
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of(L" \t"));
}

std::wstring Trimmed(const std::wstring& text) {
  std::wstring copy(text);
  Trim(copy);
  return copy;
}

wchar_t* CopyToBuffer(const std::wstring& text, wchar_t* buffer, unsigned count) {
  if (buffer == nullptr) return nullptr;
  const std::size_t n = std::min<std::size_t>(count, text.size());
  std::copy(text.data(), text.data() + n, buffer);
  buffer[n] = L'\0';
  return buffer + n;
}

// ---- the system's conversions --------------------------------------------

wchar_t WinCharUpper(wchar_t c) { return MapCase(tt::kUpperPairs, tt::kUpperPairsSize, c); }

wchar_t WinCharLower(wchar_t c) { return MapCase(tt::kLowerPairs, tt::kLowerPairsSize, c); }

char WinWideToChar(wchar_t c, int id) {
  if (id != TEXT_ID_ANSI && id != TEXT_ID_OEM) return 0;
  if (!IsOneUnit(c)) return '?';
  const tt::CharByte* hit = nullptr;
  const auto key = static_cast<std::uint16_t>(c);
  if (id == TEXT_ID_ANSI)
    hit = FindPair(tt::kCp1251FromWide, tt::kCp1251FromWideSize, key);
  else if (id == TEXT_ID_OEM)
    hit = FindPair(tt::kCp866FromWide, tt::kCp866FromWideSize, key);
  else
    return 0;
  return hit != nullptr ? static_cast<char>(hit->byte) : '?';
}

bool WinIsTextUnicode(const void* data, int size) {
  if (data == nullptr || size < 2) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const int units = size / 2;
  int evidence = 0;
  for (int i = 0; i < units; ++i) {
    const unsigned lo = bytes[2 * i];
    const unsigned hi = bytes[2 * i + 1];
    const unsigned u = lo | (hi << 8);
    if (u == 0 || u == 0xFFFE) return false;
    if (u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units) break;  // a pair cut by the end of the sample
      const unsigned next = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++i;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (hi < 0x20 && hi != 0x09 && hi != 0x0A && hi != 0x0D) ++evidence;
  }
  return evidence * 2 >= units;
}

std::string Utf16ToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  UnitsToUtf8(text.data(), text.size(), out, utf8::eTLoneSurrogate::kReplace);
  return out;
}

// Strict: what the shared decoder accepts beyond well-formed UTF-8 (overlong
// forms, surrogates, a cut sequence) becomes U+FFFD for its first byte.
std::wstring Utf8ToUtf16(const std::string& in) {
  static const char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::wstring out;
  const auto* begin = reinterpret_cast<const unsigned char*>(in.data());
  utf8::sTByteRange bytes{begin, begin + in.size()};
  while (bytes.p < bytes.end) {
    const unsigned char* start = bytes.p;
    char32_t c = 0;
    const bool decoded = utf8::Decode(bytes, c) == utf8::eTDecoded::kChar;
    const std::size_t length = static_cast<std::size_t>(bytes.p - start);
    if (decoded && length <= 4 && c >= kShortest[length] && !utf8::IsHighSurrogate(c) &&
        !utf8::IsLowSurrogate(c)) {
      AppendUnits(c, out);
    } else {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      bytes.p = start + 1;
    }
  }
  return out;
}

}  // namespace kel
