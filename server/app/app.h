// The application object of tarnval2: owns the configuration, the server
// log and, while one runs, the host; acts on the command line.
//
// Command line (only the first argument counts, compared case-sensitively
// by prefix): /i install (automatic start when the argument holds an "a"
// anywhere: /ia, /install), /u uninstall, /s start the service, /t stop it,
// /c run in the console; anything else prints the usage; no argument runs
// as the service (or in the console when the service is not installed).
// Run gives 0 when the command returned (also when a service command
// failed and said so), 1 when a standard exception left it, 2 for any other.
//
// Threads: everything runs on the main thread, except OnTerminate, which
// the console's signal thread calls; the host pointer is guarded so that a
// console event and a host being replaced never meet.
#pragma once

#include <memory>

#include "kel/core/console/console.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "server/app/host_interfaces.h"
#include "server/config/config.h"
#include "server/config/log.h"

namespace tarn {

class xIContent;

class xTApp final : public xIApp, public console::xITermNotify {
 public:
  xTApp();
  ~xTApp();
  xTApp(const xTApp&) = delete;
  xTApp& operator=(const xTApp&) = delete;

  int Run(int argc, char** argv);

  const xTConfig& GetConfig() override { return config_; }
  xTLog& GetLog() override { return log_; }
  xIAppStrategy* NewStrategy(int run_mode) override;
  void OnTerminate() override;

  int GetColor() const { return color_; }

 private:
  void Dispatch(int argc, char** argv);
  void PrintOk(const std::wstring& text);
  void PrintError(const std::wstring& text);
  void Banner();
  void Usage();
  int WaitState(int pending_state, int seconds);
  void Install(bool automatic);
  void Uninstall();
  void StartService();
  void StopService();
  void ServiceRun();
  void ConsoleRun();
  // Replaces the host; a stop asked for while there was none reaches it.
  xIContent* NewHost(int run_mode);

  xTConfig config_;
  xTLog log_;
  int color_;
  kel::xTHolder<kel::xIMutex> host_lock_{kel::xIMutex::Factory(false)};
  xIContent* host_ = nullptr;
  bool stop_pending_ = false;
};

// Waits for one key press when the standard input is a terminal (raw mode,
// one byte); returns at once otherwise.
void WaitForKey();

}  // namespace tarn
