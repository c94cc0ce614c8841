// Processor and operating-system texts.
#include "kel/core/sysinfo/sysinfo.h"

#include <sys/utsname.h>

#include <cstring>

#include "kel/core/path/path.h"
#include "kel/core/text/text_utils.h"

namespace kel {

namespace {

constexpr const wchar_t* kProcessorKey = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

// Characters up to the first NUL or the end of the data.
std::wstring SzText(const std::vector<char>& data) {
  std::size_t units = data.size() / sizeof(wchar_t);
  std::wstring text(units, L'\0');
  if (units > 0) std::memcpy(text.data(), data.data(), units * sizeof(wchar_t));
  return text.substr(0, text.find(L'\0'));
}

std::wstring TextValue(const xTRegKey& key, const wchar_t* name) {
  std::vector<char> data;
  return key.QueryValue(name, REG_SZ, data) ? SzText(data) : std::wstring();
}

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

xTRegKey::~xTRegKey() {
  if (key_ != nullptr) RegCloseKey(key_);
}

LONG xTRegKey::Open(HKEY parent, const wchar_t* sub_key) {
  if (key_ != nullptr) {
    RegCloseKey(key_);
    key_ = nullptr;
  }
  return RegOpenKeyExW(parent, sub_key, 0, KEY_QUERY_VALUE, &key_);
}

bool xTRegKey::QueryValue(const wchar_t* name, unsigned long expected_type, std::vector<char>& data) const {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != expected_type) return false;
  data.assign(size, '\0');
  if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  data.resize(size);
  return true;
}

std::wstring ProcessorDescriptionText() {
  xTRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kProcessorKey) != ERROR_SUCCESS) {
    return ProcessorTypeText_impl(SystemProcessorType());
  }
  std::vector<char> data;
  if (key.QueryValue(L"ProcessorNameString", REG_SZ, data)) return SzText(data);
  unsigned long mhz = 0;
  if (key.QueryValue(L"~MHz", REG_DWORD, data) && data.size() >= sizeof(DWORD)) {
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    mhz = value;
  }
  return TextValue(key, L"VendorIdentifier") + L" " + NumText(mhz) + L" MHz (" +
         TextValue(key, L"Identifier") + L")";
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
