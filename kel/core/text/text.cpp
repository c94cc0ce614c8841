// Conversions between wide and narrow text over the built-in tables.
#include "kel/core/text/text.h"

#include <algorithm>
#include <cstring>

#include "kel/core/text/text_tables.h"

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

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A wchar_t is 32 bits here, so a wide literal can hold a whole character
// beyond U+FFFF (or a negative value); such a value is no UTF-16 unit and must
// not be cut to its low 16 bits, which would turn it into another character.
bool IsOneUnit(wchar_t wc) { return static_cast<std::uint32_t>(wc) <= 0xFFFF; }

// The next code point of NUL-terminated UTF-8 at p, or 0 at the end or on a
// malformed sequence. Four-byte characters come back whole; an invalid one of
// four or more bytes gives '_' and consumes its lead and all following bytes
// with the top bit set.
char32_t NextCodePoint(const unsigned char*& p) {
  for (;;) {
    const unsigned char b = p[0];
    if (b == 0) return 0;
    if (b < 0x80) {
      ++p;
      return b;
    }
    if (b < 0xC0) return 0;
    if (b < 0xE0) {
      if (!IsContinuation(p[1])) return 0;
      char32_t c = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      p += 2;
      return c;
    }
    if (b < 0xF0) {
      if (!IsContinuation(p[1]) || !IsContinuation(p[2])) return 0;
      const unsigned char s = p[1];
      const unsigned char t = p[2];
      p += 3;
      if (b == 0xEF && s == 0xBB && t == 0xBF) continue;  // byte-order mark
      return ((b & 0x0Fu) << 12) | ((s & 0x3Fu) << 6) | (t & 0x3Fu);
    }
    if (b <= 0xF4 && IsContinuation(p[1]) && IsContinuation(p[2]) && IsContinuation(p[3])) {
      char32_t c = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                   (p[3] & 0x3Fu);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        p += 4;
        return c;
      }
    }
    ++p;
    while ((*p & 0x80) != 0) ++p;
    return U'_';
  }
}

void Utf8ToWide(const char* text, std::wstring& out) {
  auto p = reinterpret_cast<const unsigned char*>(text);
  for (char32_t c = NextCodePoint(p); c != 0; c = NextCodePoint(p)) {
    if (c > 0xFFFF) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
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
    for (std::size_t i = 0; i < length; ++i) Utf8AppendChar(text[i], out);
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
  if (!IsOneUnit(wc)) {
    // A whole character in one wchar_t: its four-byte form, or U+FFFD for a
    // value that is no character at all.
    const auto cp = static_cast<std::uint32_t>(wc);
    if (cp > 0x10FFFF) {
      out.append("\xEF\xBF\xBD");
      return;
    }
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    return;
  }
  const auto c = static_cast<std::uint32_t>(wc);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    const std::size_t n = out.size();
    if (c >= 0xDC00 && c <= 0xDFFF && n >= 3 && static_cast<unsigned char>(out[n - 3]) == 0xED &&
        (static_cast<unsigned char>(out[n - 2]) & 0xF0) == 0xA0 &&
        IsContinuation(static_cast<unsigned char>(out[n - 1]))) {
      // A high surrogate stands just before: write the pair as one character.
      const std::uint32_t high = 0xD000 | ((static_cast<unsigned char>(out[n - 2]) & 0x3Fu) << 6) |
                                 (static_cast<unsigned char>(out[n - 1]) & 0x3Fu);
      const std::uint32_t cp = 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00);
      out.resize(n - 3);
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      return;
    }
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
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

namespace {

void AppendCodePoint(unsigned cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Utf16ToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (std::wstring::size_type i = 0; i < text.size(); ++i) {
    unsigned c = static_cast<unsigned>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      unsigned low = static_cast<unsigned>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendCodePoint(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), out);
        ++i;
        continue;
      }
    }
    // A wchar_t is wider than a unit here: a whole character in one is
    // written whole rather than cut to 16 bits.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    AppendCodePoint(c, out);
  }
  return out;
}

std::wstring Utf8ToUtf16(const std::string& in) {
  std::wstring out;
  std::string::size_type i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    unsigned cp = 0xFFFD;
    std::string::size_type len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xF4) {
      std::string::size_type want = b < 0xE0 ? 2 : (b < 0xF0 ? 3 : 4);
      if (i + want <= in.size()) {
        unsigned v = b & (0x3F >> (want - 1));
        bool ok = true;
        for (std::string::size_type k = 1; k < want && ok; ++k) {
          unsigned char c = static_cast<unsigned char>(in[i + k]);
          ok = (c & 0xC0) == 0x80;
          v = (v << 6) | (c & 0x3F);
        }
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= kMin[want] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
          cp = v;
          len = want;
        }
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace kel
