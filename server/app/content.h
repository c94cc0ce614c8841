// The server host: runs the server once the command line has decided to,
// in the console or as the service.
//
// Run checks the socket layer, hands the [Security] settings to the socket
// library, maps the [DriveMapping] drives, and then runs the start cycle:
// the status server (when [HTTP] Enable is set), then the database
// listener, then the start time. Once a second it draws the statistics
// (console) and checks both servers; a failed status server is dropped, a
// failed database listener stops both servers and starts them again (auto
// restart, the counters kept). Stop, from any thread, ends the run within
// one pass. Every step goes to the run-mode strategy and the server log.
//
// Errors: Run throws srv_error when the socket layer did not start or the
// database listener cannot start (after stopping what had started); the
// caller shows or records it. The destructor never throws.
// Threads: Run on one thread (the host thread); Stop from any thread; the
// servers reach the host through xIServiceHost from their own threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/app/host_info.h"
#include "server/app/host_interfaces.h"

namespace kel {
class xIManualEvent;
}

namespace tarn {

class xIHTTPServer;
class xIDbServer;

// How the host makes its two servers; tests put fakes in.
struct sTServerFactories {
  std::function<xIHTTPServer*(xIServiceHost*, const xTConfig&)> http;
  std::function<xIDbServer*(xIServiceHost*, const xTConfig&)> db;
};
// The real servers' factories.
sTServerFactories DefaultServerFactories();

// The Ciphers value cut at every ';', empty pieces dropped, the rest as
// written: piece N serves security level N.
std::vector<std::wstring> SplitCiphers(const std::wstring& ciphers);

// Hands the configuration's TLS settings to the socket library.
void ApplySecurity(const xTConfig& config);

// The two network calls of the drive mapping; Win32 result codes.
int GetDriveConnection(const std::wstring& drive, std::wstring& location);
int AddDriveConnection(const std::wstring& drive, const std::wstring& location);

class xTContent final : public xIContent, public xIServiceHost, public xIInfo {
 public:
  xTContent(xIApp* app, int run_mode, sTServerFactories factories = DefaultServerFactories());
  ~xTContent() override;
  xTContent(const xTContent&) = delete;
  xTContent& operator=(const xTContent&) = delete;

  int Run() override;
  void Stop() override;

  xTLog& GetLog() override;
  xIStat* GetStat() override { return stat_.get(); }
  const xIInfo& GetInfo() const override { return *this; }
  xIInfo& GetInfo() override { return *this; }

  std::wstring GetRunMode() const override { return info_.GetRunMode(); }
  std::wstring GetVersionInfo() const override { return info_.GetVersionInfo(); }
  void SetVersionInfo(const std::wstring& text) override { info_.SetVersionInfo(text); }
  const xTConfig& GetConfig() const override { return info_.GetConfig(); }

  // The pass interval in milliseconds (tests shorten it).
  void SetPassInterval(int ms) { pass_interval_ = ms; }

 private:
  void CheckSockets();
  void MapDrives();
  void Start();
  void StartHttpServer();
  void StartDbServer();
  bool Poll();
  void Shutdown();
  void Log(int kind, int detail, const char* key, const kel::xTMsgParams& params = {});
  void LogText(int kind, int detail, const std::wstring& text);

  xIApp* app_;
  int run_mode_;
  xTInfo info_;
  std::unique_ptr<kel::xIManualEvent> stop_;
  int pass_interval_ = 1000;
  std::unique_ptr<xIStat> stat_;
  std::unique_ptr<xIAppStrategy> strategy_;
  sTServerFactories factories_;
  std::unique_ptr<xIHTTPServer> http_;
  std::unique_ptr<xIDbServer> db_;
};

}  // namespace tarn
