// The foundation's registry key holder (kel::xTRegKey) and the reader that
// gives kel::ProcessorDescriptionText the processor key of this layer. They
// live here, above the foundation, because they make registry calls; the
// foundation only declares the reader's shape (kel/core/sysinfo/sysinfo.h).
//
// Threads: a key holder belongs to one thread at a time; the reader may run
// on any thread. Nothing here throws.
#pragma once

#include <vector>

#include "kel/core/sysinfo/sysinfo.h"
#include "platform/registry/registry.h"

namespace kel {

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

}  // namespace kel

namespace registry {

// Reads HKEY_LOCAL_MACHINE "HARDWARE\DESCRIPTION\System\CentralProcessor\0"
// into `key`; false when the key cannot be opened. The key is closed again
// in every case.
bool ReadProcessorKey(kel::sTProcessorKey& key);

// Makes ReadProcessorKey the reader of kel::ProcessorDescriptionText; the
// program does this once at its start.
void InstallProcessorKeyReader();

}  // namespace registry
