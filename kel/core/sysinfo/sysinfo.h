// One-line descriptions of the processor and the operating system, for the
// console banner and the status page.
//
// The processor text comes from the registry's description of the first
// processor (served from /proc/cpuinfo by the registry layer), with a coarse
// fall-back from the processor type when that key cannot be opened. The
// foundation sits below the registry layer, so it reads the key through a
// reader hook that the registry layer fills (registry::
// InstallProcessorKeyReader); without a reader the key counts as closed. The
// operating-system text is built from version information given as data, so
// every platform's form can be produced; on Linux OSDescriptionText describes
// the running kernel in the same shape: name (uname sysname), one blank,
// version (uname release).
//
// Both descriptions always return a text and never throw; they hold no
// state and may be called from any thread.
#pragma once

#include <functional>
#include <string>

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

// The values of the first processor's registry description that the
// processor text reads; a value that is missing or of another type stays
// empty (no name, mhz 0).
struct sTProcessorKey {
  bool has_name = false;
  std::wstring name;        // "ProcessorNameString"
  std::wstring vendor;      // "VendorIdentifier"
  unsigned long mhz = 0;    // "~MHz"
  std::wstring identifier;  // "Identifier"
};

// Fills `key` from the processor key; false when the key cannot be opened.
using xTProcessorKeyReader = std::function<bool(sTProcessorKey& key)>;

// Installs the reader that ProcessorDescriptionText asks; an empty one
// removes it. Safe from any thread.
void SetProcessorKeyReader(xTProcessorKeyReader reader);

std::wstring ProcessorDescriptionText();
std::wstring OSDescriptionText();

// Parts of the texts, on given data.
// The text of a processor key that opened.
std::wstring ProcessorKeyText_impl(const sTProcessorKey& key);
std::wstring OSNameText_impl(const OSVERSIONINFOW& info);
std::wstring OSVersionText_impl(const OSVERSIONINFOW& info);
// Name, one blank, version.
std::wstring OSDescriptionText_impl(const OSVERSIONINFOW& info);
// The fall-back processor text by processor type: 386, 486, 586, other.
std::wstring ProcessorTypeText_impl(unsigned long processor_type);

}  // namespace kel
