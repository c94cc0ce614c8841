// Finds the running program's folder through /proc/self/exe and hands it out
// as UTF-16 text.
#include "kel/dirkit2/dirkit2.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "kel/core/text/text.h"

namespace {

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
  return kel::Utf8ToUtf16(link);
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
