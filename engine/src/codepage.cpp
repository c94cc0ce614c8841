// Code pages, case folding and the engine's reading of UTF-8.
#include "engine/src/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "engine/src/codepage_tables.inc"
#include "kel/core/text/utf8.h"

namespace engine {
namespace {

namespace tt = text_tables;
namespace utf8 = kel::utf8;

size_t AsciiRunEnd(std::string_view s, size_t pos) {
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

// What an undefined byte stands for (see codepage.h).
char16_t Undefined(unsigned char b) { return b < 0xA0 ? b : static_cast<char16_t>(0xF000 + b); }

// One well-formed character at `pos`: false (pos unmoved) for a byte that
// starts none. Overlong forms and surrogates count as characters here, as
// the engine has always read them; Encode checks those itself.
// Flattened: the decoder is inlined here, on every text's path.
[[gnu::flatten]] bool DecodeAt(std::string_view s, size_t& pos, char32_t& c) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  utf8::sTByteRange in{begin + pos, begin + s.size()};
  if (utf8::Decode(in, c) != utf8::eTDecoded::kChar) return false;
  pos = static_cast<size_t>(in.p - begin);
  return true;
}

// ---- the pages ----

std::array<char16_t, 128> HighHalf(const char16_t (&table)[128]) {
  std::array<char16_t, 128> t{};
  std::copy(table, table + 128, t.begin());
  return t;
}

const CodePage* BuiltIn(uint32_t number) {
  static const CodePage k1251(1251, HighHalf(tt::kCp1251));
  static const CodePage k866(866, HighHalf(tt::kCp866));
  static const CodePage k1252(1252, HighHalf(tt::kCp1252));
  switch (number) {
    case 1251: return &k1251;
    case 866: return &k866;
    case 1252: return &k1252;
    default: return nullptr;
  }
}

// One byte through iconv: 1 with its character, 0 when the page leaves it
// undefined, -1 when it starts a longer sequence (a multi-byte page).
int DecodeByte(iconv_t cd, unsigned char byte, char16_t* c) {
  char in = static_cast<char>(byte);
  char outbuf[8];
  char* ip = &in;
  size_t il = 1;
  char* op = outbuf;
  size_t ol = sizeof outbuf;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  if (r == static_cast<size_t>(-1)) return errno == EINVAL ? -1 : 0;
  if (sizeof outbuf - ol != 2) return 0;
  *c = static_cast<char16_t>(static_cast<unsigned char>(outbuf[0]) |
                             (static_cast<unsigned char>(outbuf[1]) << 8));
  return 1;
}

// Builds the upper half of a single-byte page from iconv, one byte at a
// time, so that an undefined byte only marks itself. Pages whose lower half
// is not ASCII (EBCDIC) or whose bytes start longer sequences (932, 936, ...)
// are not taken: reading their text byte by byte would garble it.
bool TableFromIconv(uint32_t number, std::array<char16_t, 128>* out) {
  std::string name = "CP" + std::to_string(number);
  iconv_t cd = iconv_open("UTF-16LE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  bool ok = true;
  for (int b = '0'; ok && b <= 'z'; ++b) {
    char16_t c = 0;
    if (std::isalnum(b) && (DecodeByte(cd, static_cast<unsigned char>(b), &c) != 1 || c != b)) ok = false;
  }
  for (int i = 0; ok && i < 128; ++i) {
    const auto b = static_cast<unsigned char>(0x80 + i);
    char16_t c = 0;
    int r = DecodeByte(cd, b, &c);
    if (r < 0) ok = false;
    (*out)[i] = r == 1 ? c : Undefined(b);
  }
  iconv_close(cd);
  return ok;
}

// ---- case ----

constexpr char32_t MapCase(const tt::CasePair* begin, const tt::CasePair* end, char32_t c) {
  if (c > 0xFFFF) return c;
  const tt::CasePair* it =
      std::lower_bound(begin, end, c, [](const tt::CasePair& p, char32_t k) { return p.from < k; });
  return it != end && it->from == c ? it->to : c;
}

// The first 0x500 characters (Latin, Greek, Cyrillic) by index, made by the
// compiler; the rest by search.
struct FoldTable {
  static constexpr char32_t kDirect = 0x500;
  char16_t upper[kDirect];
  char16_t lower[kDirect];
};

constexpr FoldTable MakeFolds() {
  FoldTable t{};
  for (char32_t c = 0; c < FoldTable::kDirect; ++c) {
    t.upper[c] = static_cast<char16_t>(MapCase(std::begin(tt::kUpper), std::end(tt::kUpper), c));
    t.lower[c] = static_cast<char16_t>(MapCase(std::begin(tt::kLower), std::end(tt::kLower), c));
  }
  return t;
}
constexpr FoldTable kFolds = MakeFolds();

char32_t Upper(char32_t c) {
  if (c < FoldTable::kDirect) return kFolds.upper[c];
  return MapCase(std::begin(tt::kUpper), std::end(tt::kUpper), c);
}

char32_t Lower(char32_t c) {
  if (c < FoldTable::kDirect) return kFolds.lower[c];
  return MapCase(std::begin(tt::kLower), std::end(tt::kLower), c);
}

template <typename F>
std::string MapChars(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      out += static_cast<char>(f(static_cast<unsigned char>(s[pos++])));
      continue;
    }
    char32_t c = 0;
    if (!DecodeAt(s, pos, c)) {  // not UTF-8: keep the byte
      out += s[pos++];
      continue;
    }
    const char32_t m = f(c);
    if (m == c)
      out.append(s.substr(start, pos - start));
    else
      utf8::Append(m, out);
  }
  return out;
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  size_t pos = 0;
  while (pos < s.size()) out += NextCodePoint(s, pos);
  return out;
}

}  // namespace

// ---- CodePage ----

CodePage::CodePage(uint32_t number, const std::array<char16_t, 128>& high) : number_(number) {
  std::map<char16_t, uint8_t> back;
  for (int i = 0; i < 128; ++i) {
    std::string u;
    utf8::Append(high[i], u);
    std::copy(u.begin(), u.end(), utf8_[i].begin());
    utf8_size_[i] = static_cast<uint8_t>(u.size());
  }
  // A character that a byte defines writes as that byte, even where an
  // undefined byte stands for the same character.
  for (bool defined : {true, false})
    for (int i = 0; i < 128; ++i) {
      const auto b = static_cast<uint8_t>(0x80 + i);
      if ((high[i] != Undefined(b)) == defined) back.emplace(high[i], b);
    }
  for (const auto& [c, b] : back) {
    if (c < back_direct_.size())
      back_direct_[c] = b;
    else
      back_.emplace_back(c, b);
  }
}

std::shared_ptr<const CodePage> CodePage::Get(uint32_t number) {
  // The built-in pages are statics: an owner-less pointer to them.
  if (const CodePage* page = BuiltIn(number)) return std::shared_ptr<const CodePage>(std::shared_ptr<void>(), page);
  static std::mutex mu;
  static std::map<uint32_t, std::shared_ptr<const CodePage>> pages;
  std::lock_guard<std::mutex> lock(mu);
  auto it = pages.find(number);
  if (it != pages.end()) return it->second;
  std::array<char16_t, 128> high{};
  std::shared_ptr<const CodePage> page;
  if (number != kCodePageUtf8 && TableFromIconv(number, &high)) page = std::make_shared<CodePage>(number, high);
  pages[number] = page;
  return page;
}

int CodePage::ByteFor(char32_t c) const {
  if (c < 0x80) return static_cast<int>(c);
  if (c < back_direct_.size()) return back_direct_[c] ? back_direct_[c] : -1;
  if (c > 0xFFFF) return -1;
  auto it = std::lower_bound(back_.begin(), back_.end(), c,
                             [](const std::pair<char16_t, uint8_t>& p, char32_t k) { return p.first < k; });
  return it != back_.end() && it->first == c ? it->second : -1;
}

std::string CodePage::Decode(std::string_view bytes) const {
  // Sized first, then filled: table text is mostly ASCII runs.
  size_t size = bytes.size();
  for (char ch : bytes)
    if (static_cast<unsigned char>(ch) >= 0x80) size += utf8_size_[static_cast<unsigned char>(ch) - 0x80] - 1u;
  std::string out(size, '\0');
  char* o = out.data();
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      *o++ = ch;
    } else {
      const auto& u = utf8_[b - 0x80];
      for (uint8_t k = 0; k < utf8_size_[b - 0x80]; ++k) *o++ = u[k];
    }
  }
  return out;
}

bool CodePage::Encode(std::string_view utf8, std::string* out, std::string* why) const {
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  out->clear();
  out->reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t start = pos;
    pos = AsciiRunEnd(utf8, pos);
    out->append(utf8.data() + start, pos - start);
    if (pos == utf8.size()) break;
    char32_t c = 0;
    const size_t first = pos;
    if (!DecodeAt(utf8, pos, c) || c < kShortest[pos - first] || utf8::IsHighSurrogate(c) ||
        utf8::IsLowSurrogate(c)) {
      *why = "text is not valid UTF-8";
      return false;
    }
    const int b = ByteFor(c);
    if (b < 0) {
      char buf[64];
      snprintf(buf, sizeof buf, "character U+%04X is not in code page %u", static_cast<unsigned>(c), number_);
      *why = buf;
      return false;
    }
    out->push_back(static_cast<char>(b));
  }
  return true;
}

std::string CodePage::EncodeOrMark(std::string_view utf8, bool* lossy) const {
  if (lossy) *lossy = false;
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t start = pos;
    pos = AsciiRunEnd(utf8, pos);
    out.append(utf8.data() + start, pos - start);
    if (pos == utf8.size()) break;
    const int b = ByteFor(NextCodePoint(utf8, pos));
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('?');
      if (lossy) *lossy = true;
    }
  }
  return out;
}

// ---- conversions ----

bool CodePageKnown(uint32_t cp) { return cp == kCodePageUtf8 || BuiltIn(cp) != nullptr; }

std::string ToUtf8(std::string_view bytes, uint32_t cp) {
  const CodePage* page = BuiltIn(cp);
  return page ? page->Decode(bytes) : std::string(bytes);
}

std::string FromUtf8(std::string_view utf8, uint32_t cp, bool* lossy) {
  const CodePage* page = BuiltIn(cp);
  if (page) return page->EncodeOrMark(utf8, lossy);
  if (lossy) *lossy = false;
  return std::string(utf8);
}

// ---- UTF-8 ----

char32_t NextCodePoint(std::string_view s, size_t& pos) {
  if (static_cast<unsigned char>(s[pos]) < 0x80) return static_cast<unsigned char>(s[pos++]);
  char32_t c = 0;
  if (DecodeAt(s, pos, c)) return c;
  return static_cast<unsigned char>(s[pos++]);  // the byte stands for itself
}

void AppendUtf8(std::string& out, char32_t c) { utf8::Append(c, out); }

size_t Utf8Length(std::string_view s) {
  size_t n = 0, pos = 0;
  while (pos < s.size()) {
    NextCodePoint(s, pos);
    ++n;
  }
  return n;
}

std::string Utf8Prefix(std::string_view s, size_t chars) {
  size_t pos = 0;
  for (size_t n = 0; n < chars && pos < s.size(); ++n) NextCodePoint(s, pos);
  return std::string(s.substr(0, pos));
}

// ---- case ----

std::string FoldUpper(std::string_view s) { return MapChars(s, Upper); }
std::string FoldLower(std::string_view s) { return MapChars(s, Lower); }

int CompareNoCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = Upper(NextCodePoint(a, i)), cb = Upper(NextCodePoint(b, j));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

bool LikeMatch(std::string_view pattern, std::string_view text, char32_t escape) {
  // Greedy match that backtracks only to the last '%': linear in practice,
  // never exponential.
  const std::u32string p = Decode(pattern), t = Decode(text);
  const size_t none = std::u32string::npos;
  size_t pi = 0, ti = 0, star = none, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star = ++pi;
      mark = ti;
      continue;
    }
    if (pi < p.size()) {
      bool escaped = escape && p[pi] == escape && pi + 1 < p.size();
      char32_t pc = escaped ? p[pi + 1] : p[pi];
      if ((!escaped && pc == '_') || Upper(pc) == Upper(t[ti])) {
        pi += escaped ? 2 : 1;
        ++ti;
        continue;
      }
    }
    if (star == none) return false;
    pi = star;
    ti = ++mark;
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

}  // namespace engine
