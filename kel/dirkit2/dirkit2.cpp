// Finds the running program's folder through /proc/self/exe and hands it out
// as UTF-16 text.
#include "kel/dirkit2/dirkit2.h"

#include <unistd.h>

#include <string>

namespace {

// UTF-8 bytes to UTF-16 units; a malformed byte becomes U+FFFD so that an
// odd file name still yields a folder of the right shape.
std::wstring Utf8ToUtf16(const std::string& in) {
  std::wstring out;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    unsigned cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xF4) {
      len = b < 0xE0 ? 2 : (b < 0xF0 ? 3 : 4);
      if (i + len > in.size()) {
        len = 1;
      } else {
        unsigned v = b & (0x3F >> (len - 1));
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
          unsigned char c = static_cast<unsigned char>(in[i + k]);
          if ((c & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed too.
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= kMin[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
          cp = v;
        } else {
          len = 1;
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

std::wstring ProgramFolder() {
  std::string link(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", link.data(), link.size());
    if (n < 0) return std::wstring();
    if (static_cast<std::size_t>(n) < link.size()) {
      link.resize(static_cast<std::size_t>(n));
      break;
    }
    link.resize(link.size() * 2);
  }
  std::size_t slash = link.rfind('/');
  if (slash == std::string::npos) return std::wstring();
  // The root folder keeps its one separator.
  link.resize(slash == 0 ? 1 : slash);
  return Utf8ToUtf16(link);
}

}  // namespace

extern "C" std::size_t auxGetDirApp(wchar_t* buffer, std::size_t size) {
  std::wstring folder = ProgramFolder();
  if (buffer != nullptr && size > 0) {
    std::size_t n = folder.size() < size - 1 ? folder.size() : size - 1;
    folder.copy(buffer, n);
    buffer[n] = L'\0';
  }
  return folder.size();
}
