// Processor and operating-system texts.
#include "kel/core/sysinfo/sysinfo.h"

#include <sys/utsname.h>

#include <mutex>
#include <utility>

#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"

namespace kel {

namespace {

std::mutex g_reader_lock;
xTProcessorKeyReader g_reader;

// The processor type the system information would report for this machine.
unsigned long SystemProcessorType() {
  utsname name;
  if (uname(&name) != 0) return 0;
  std::string machine = name.machine;
  if (machine == "i386") return 386;
  if (machine == "i486") return 486;
  if (machine == "i586" || machine == "i686" || machine == "x86_64") return 586;
  return 0;
}

}  // namespace

void SetProcessorKeyReader(xTProcessorKeyReader reader) {
  std::lock_guard<std::mutex> guard(g_reader_lock);
  g_reader = std::move(reader);
}

std::wstring ProcessorDescriptionText() {
  xTProcessorKeyReader reader;
  {
    std::lock_guard<std::mutex> guard(g_reader_lock);
    reader = g_reader;
  }
  sTProcessorKey key;
  if (!reader || !reader(key)) return ProcessorTypeText_impl(SystemProcessorType());
  return ProcessorKeyText_impl(key);
}

std::wstring ProcessorKeyText_impl(const sTProcessorKey& key) {
  if (key.has_name) return key.name;
  return key.vendor + L" " + NumText(key.mhz) + L" MHz (" + key.identifier + L")";
}

std::wstring ProcessorTypeText_impl(unsigned long processor_type) {
  switch (processor_type) {
    case 386:
      return L"386";
    case 486:
      return L"486";
    case 586:
      return L"Pentium or higher";
    default:
      return L"???";
  }
}

std::wstring OSNameText_impl(const OSVERSIONINFOW& info) {
  switch (info.dwPlatformId) {
    case 0:
      return L"Win32s";
    case 1: {
      std::wstring name = L"Windows ";
      if (info.dwMinorVersion == 0) name += L"95";
      if (info.dwMinorVersion == 10) name += L"98";
      if (info.dwMinorVersion == 90) name += L"ME";
      return name;
    }
    case 2: {
      std::wstring name = L"Windows ";
      unsigned long major = info.dwMajorVersion, minor = info.dwMinorVersion;
      if (major == 3 || major == 4) {
        name += L"NT";
      } else if (major == 5 && minor == 0) {
        name += L"2000";
      } else if (major == 5 && minor == 1) {
        name += L"XP";
      } else if (major == 6 && minor == 0) {
        name += L"Vista";
      } else if (major == 6 && minor == 1) {
        name += L"7";
      } else if (major == 6 && minor == 2) {
        name += L"8";
      }
      std::wstring pack = info.szCSDVersion.substr(0, info.szCSDVersion.find(L'\0'));
      if (!pack.empty()) name += L" " + pack;
      return name;
    }
    default:
      return std::wstring();
  }
}

std::wstring OSVersionText_impl(const OSVERSIONINFOW& info) {
  if (info.dwPlatformId == 2) {
    return NumText(info.dwMajorVersion) + L"." + NumText(info.dwMinorVersion) + L"." +
           NumText(info.dwBuildNumber);
  }
  if (info.dwPlatformId == 1) {
    unsigned long build = info.dwBuildNumber & 0xFFFFFFFFul;
    return NumText(build >> 24) + L"." + NumText((build >> 16) & 0xFF) + L"." + NumText(build & 0xFFFF);
  }
  return std::wstring();
}

std::wstring OSDescriptionText_impl(const OSVERSIONINFOW& info) {
  return OSNameText_impl(info) + L" " + OSVersionText_impl(info);
}

std::wstring OSDescriptionText() {
  utsname name;
  if (uname(&name) != 0) return L" ";
  return Utf8ToUtf16(name.sysname) + L" " + Utf8ToUtf16(name.release);
}

}  // namespace kel
