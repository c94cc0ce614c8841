// A host for a listener run inside a test or a benchmark: its own log,
// statistics and information, over a configuration written to a temporary
// application folder of its own (removed with the host). Only one lives at
// a time: it points MakeAppPath at its folder until it goes.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "localization/test_files.h"
#include "server/app/host_info.h"
#include "server/config/config.h"
#include "server/config/log.h"
#include "server/config/stat.h"

namespace tarn {

class xTLocalHost final : public xIServiceHost {
 public:
  explicit xTLocalHost(const std::string& ini) {
    app_.Write("tarnval2.ini", ini);
    SetAppFolder(app_.wpath());
    config_ = std::make_unique<xTConfig>();
    log_ = std::make_unique<xTLog>(app_.wpath() + L"/server.log", 5);
    stat_.reset(xIStat::Factory());
    info_ = std::make_unique<xTInfo>(0, *config_);
  }
  ~xTLocalHost() { SetAppFolder(L""); }

  xTLog& GetLog() override { return *log_; }
  xIStat* GetStat() override { return stat_.get(); }
  const xIInfo& GetInfo() const override { return *info_; }
  xIInfo& GetInfo() override { return *info_; }
  const xTConfig& Config() const { return *config_; }
  std::string LogText() const {
    std::ifstream in(app_.path() + "/server.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  int Count(const std::string& text) const {
    const std::string log = LogText();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

 private:
  vox_test::TempFolder app_;
  std::unique_ptr<xTConfig> config_;
  std::unique_ptr<xTLog> log_;
  std::unique_ptr<xIStat> stat_;
  std::unique_ptr<xTInfo> info_;
};

}  // namespace tarn
