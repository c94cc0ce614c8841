// The host information; see host_info.h.
#include "server/app/host_info.h"

namespace tarn {

// Stores only a reference to the configuration, so `GetConfig` hands back the caller's own object.
xTInfo::xTInfo(int run_mode, const xTConfig& config)
    : run_mode_(run_mode), config_(config), version_lock_(kel::xIMutex::Factory(false)) {}

xTInfo::~xTInfo() = default;

std::wstring xTInfo::GetRunMode() const {
  switch (run_mode_) {
    case RUN_CONSOLE:
      return LocalizedText("mode_console");
    case RUN_SERVICE:
      return LocalizedText("mode_service");
    // Any mode other than 0 or 1 lands here; mode 2, for example, gives "?".
    default:
      return L"?";
  }
}

// Takes the same lock as `SetVersionInfo`, so a reader on another thread gets the old or the new
// text whole, never a partial copy.
std::wstring xTInfo::GetVersionInfo() const {
  kel::xTLockGuard guard(version_lock_.Get());
  return version_;
}

void xTInfo::SetVersionInfo(const std::wstring& text) {
  kel::xTLockGuard guard(version_lock_.Get());
  version_ = text;
}

}  // namespace tarn
