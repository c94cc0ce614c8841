// The host information that the host keeps (xTInfo): one run mode over one
// configuration, with the engine's version text under a lock, since the
// listener writes it on the host thread while the status server may read it.
// The configuration must outlive it. The test hosts of the servers keep one
// too (server/app/testing/local_host.h).
#pragma once

#include <string>

#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "server/app/host_interfaces.h"

namespace tarn {

class xTInfo final : public xIInfo {
 public:
  xTInfo(int run_mode, const xTConfig& config);
  ~xTInfo();
  xTInfo(const xTInfo&) = delete;
  xTInfo& operator=(const xTInfo&) = delete;

  std::wstring GetRunMode() const override;
  std::wstring GetVersionInfo() const override;
  void SetVersionInfo(const std::wstring& text) override;
  const xTConfig& GetConfig() const override { return config_; }

 private:
  int run_mode_;
  const xTConfig& config_;
  kel::xTHolder<kel::xIMutex> version_lock_;
  std::wstring version_;
};

}  // namespace tarn
