// One-line descriptions of the processor and the operating system, for the
// console banner and the status page.
//
// The processor text comes from the registry's description of the first
// processor (served from /proc/cpuinfo by the registry layer), with a coarse
// fall-back from the processor type when that key cannot be opened. The
// operating-system text is built from version information given as data, so
// every platform's form can be produced; on Linux OSDescriptionText describes
// the running kernel in the same shape: name (uname sysname), one blank,
// version (uname release).
//
// Both descriptions always return a text and never throw; they hold no
// state and may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace kel {

// The fields of the system's version information that the texts read.
struct OSVERSIONINFOW {
  unsigned long dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  unsigned long dwMajorVersion = 0;
  unsigned long dwMinorVersion = 0;
  unsigned long dwBuildNumber = 0;
  unsigned long dwPlatformId = 0;
  std::wstring szCSDVersion;  // service pack text
};

// One open registry key (null when none), closed by the destructor.
class xTRegKey {
 public:
  xTRegKey() = default;
  ~xTRegKey();
  xTRegKey(const xTRegKey&) = delete;
  xTRegKey& operator=(const xTRegKey&) = delete;

  // Opens `sub_key` under `parent` for reading values; the key held before
  // is closed first. Returns the registry's result code.
  LONG Open(HKEY parent, const wchar_t* sub_key);
  HKEY Get() const { return key_; }
  // The value's bytes when it exists and has `expected_type`.
  bool QueryValue(const wchar_t* name, unsigned long expected_type, std::vector<char>& data) const;

 private:
  HKEY key_ = nullptr;
};

std::wstring ProcessorDescriptionText();
std::wstring OSDescriptionText();

// Parts of the texts, on given data.
std::wstring OSNameText_impl(const OSVERSIONINFOW& info);
std::wstring OSVersionText_impl(const OSVERSIONINFOW& info);
// Name, one blank, version.
std::wstring OSDescriptionText_impl(const OSVERSIONINFOW& info);
// The fall-back processor text by processor type: 386, 486, 586, other.
std::wstring ProcessorTypeText_impl(unsigned long processor_type);

}  // namespace kel
