// Code page tables and UTF-8 conversion for Paradox text.
#include "engine/src/paradox/px_codepage.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <map>
#include <mutex>
#include <unordered_map>

#include "engine/src/codepage.h"

namespace engine::paradox {
namespace {

constexpr char16_t kUndef = 0xFFFD;

// The engine's own tables for 1251, 866 and 1252, so that both formats read
// those pages alike. The engine keeps a byte that its page leaves undefined
// as the C1 control of the same number; here such a byte is undefined.
std::array<char16_t, 128> EngineTable(uint32_t number) {
  std::array<char16_t, 128> t{};
  for (int i = 0; i < 128; ++i) {
    const unsigned char b = static_cast<unsigned char>(0x80 + i);
    const std::string utf8 = ToUtf8(std::string(1, static_cast<char>(b)), number);
    size_t pos = 0;
    const char32_t c = NextCodePoint(utf8, pos);
    t[i] = (b < 0xA0 && c == b) ? kUndef : static_cast<char16_t>(c);
  }
  return t;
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
    char16_t c = kUndef;
    int r = DecodeByte(cd, static_cast<unsigned char>(0x80 + i), &c);
    if (r < 0) ok = false;
    (*out)[i] = r == 1 ? c : kUndef;
  }
  iconv_close(cd);
  return ok;
}

// Next code point of UTF-8 text; false on a malformed sequence.
bool NextUtf8(const std::string& s, size_t* pos, char32_t* c) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t p = *pos;
  unsigned char b0 = b(p);
  int extra;
  char32_t v;
  if (b0 < 0x80) {
    *c = b0;
    *pos = p + 1;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    v = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    v = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    v = b0 & 0x07;
  } else {
    return false;
  }
  if (p + extra >= s.size()) return false;
  for (int i = 1; i <= extra; ++i) {
    unsigned char bi = b(p + i);
    if ((bi & 0xC0) != 0x80) return false;
    v = (v << 6) | (bi & 0x3F);
  }
  static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  if (v < kMin[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *c = v;
  *pos = p + 1 + extra;
  return true;
}

}  // namespace

CodePage::CodePage(uint32_t number, const std::array<char16_t, 128>& upper)
    : number_(number), upper_(upper) {}

std::shared_ptr<const CodePage> CodePage::Get(uint32_t number) {
  static std::mutex mu;
  static std::map<uint32_t, std::shared_ptr<const CodePage>> pages;
  std::lock_guard<std::mutex> lock(mu);
  auto it = pages.find(number);
  if (it != pages.end()) return it->second;
  std::array<char16_t, 128> upper{};
  std::shared_ptr<const CodePage> page;
  if (number == 1251 || number == 866 || number == 1252) {
    upper = EngineTable(number);
  } else if (!TableFromIconv(number, &upper)) {
    pages[number] = nullptr;
    return nullptr;
  }
  page = std::make_shared<CodePage>(number, upper);
  pages[number] = page;
  return page;
}

std::string CodePage::Decode(const std::string& bytes) const {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      AppendUtf8(out, upper_[b - 0x80]);
    }
  }
  return out;
}

bool CodePage::Encode(const std::string& utf8, std::string* out, std::string* why) const {
  out->clear();
  out->reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c;
    if (!NextUtf8(utf8, &pos, &c)) {
      *why = "text is not valid UTF-8";
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      continue;
    }
    int found = -1;
    if (c != kUndef) {
      for (int i = 0; i < 128; ++i) {
        if (upper_[i] == c) {
          found = i;
          break;
        }
      }
    }
    if (found < 0) {
      char buf[64];
      snprintf(buf, sizeof buf, "character U+%04X is not in code page %u",
               static_cast<unsigned>(c), number_);
      *why = buf;
      return false;
    }
    out->push_back(static_cast<char>(0x80 + found));
  }
  return true;
}

}  // namespace engine::paradox
