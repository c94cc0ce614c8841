// Finds the running program's folder through /proc/self/exe and hands it out
// as UTF-16 text. The foundation builds on this library, so it decodes the
// name itself rather than through the foundation's text code.
#include "kel/dirkit2/dirkit2.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// UTF-8 to UTF-16 units; a byte that starts no well-formed, shortest
// sequence of a scalar value becomes U+FFFD, as everywhere in the system.
std::wstring Utf16Of(const std::string& in) {
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char lead = p[i];
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                          : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool sound = length != 0 && i + length <= n;
    for (std::size_t k = 1; sound && k < length; ++k) {
      sound = (p[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    static const char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (sound) sound = c >= kShortest[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    if (!sound) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
    i += length;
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
  return Utf16Of(link);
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

extern "C" void* auxProcessSlot(void) {
  static std::atomic<void*> slot{nullptr};
  return &slot;
}
