// Code page tables and UTF-8 conversion for Paradox text.
#include "engine/src/paradox/px_codepage.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <map>
#include <mutex>
#include <unordered_map>

namespace engine::paradox {
namespace {

constexpr char16_t kUndef = 0xFFFD;

constexpr std::array<char16_t, 128> kCp1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    kUndef, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

constexpr std::array<char16_t, 128> kCp866 = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 80
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 88
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 90
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 98
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // A0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // E0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // E8
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,  // F8
};

std::array<char16_t, 128> Cp1252() {
  static constexpr char16_t k80[32] = {
      0x20AC, kUndef, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, kUndef, 0x017D, kUndef,
      kUndef, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, kUndef, 0x017E, 0x0178};
  std::array<char16_t, 128> t{};
  for (int i = 0; i < 32; ++i) t[i] = k80[i];
  for (int i = 32; i < 128; ++i) t[i] = static_cast<char16_t>(0x80 + i);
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

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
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
  if (number == 1251) {
    upper = kCp1251;
  } else if (number == 866) {
    upper = kCp866;
  } else if (number == 1252) {
    upper = Cp1252();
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
      AppendUtf8(upper_[b - 0x80], &out);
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

std::string FoldCaseUtf8(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c;
    size_t start = pos;
    if (!NextUtf8(utf8, &pos, &c)) {
      out.push_back(utf8[start]);
      pos = start + 1;
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      c += 0x20;
    } else if (c >= 0x0410 && c <= 0x042F) {
      c += 0x20;
    } else if (c >= 0x0400 && c <= 0x040F) {
      c += 0x50;
    } else if (c == 0x0490) {
      c = 0x0491;
    }
    AppendUtf8(c, &out);
  }
  return out;
}

}  // namespace engine::paradox
