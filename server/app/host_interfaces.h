// How the objects of the server program meet: the application object's face
// to the host (xIApp), the run-mode strategy the host reports to
// (xIAppStrategy), the host's face to its two servers (xIServiceHost) and the
// host information that the servers read and the database listener writes
// (xIInfo), with a plain implementation of it (xTInfo), and the heap check.
//
// Ownership: every object handed out here belongs to the one that hands it
// out and lives as long as it does (the configuration and log live with the
// application object, the statistics and the information with the host),
// except NewStrategy's result, which the caller deletes.
//
// Threads: the configuration is read-only while the servers run; the log,
// the statistics and xTInfo lock inside themselves, so any thread may use
// what these interfaces return.
#pragma once

#include <string>

#include "server/config/config.h"
#include "server/config/log.h"
#include "server/config/stat.h"

namespace kel {
class xIMutex;
}

namespace tarn {

enum eTRunMode : int { RUN_CONSOLE = 0, RUN_SERVICE = 1 };

class xIAppStrategy;

class xIApp {
 public:
  virtual const xTConfig& GetConfig() = 0;
  virtual xTLog& GetLog() = 0;
  // A new strategy for run mode 0 (console) or 1 (service), owned by the
  // caller; null for any other mode.
  virtual xIAppStrategy* NewStrategy(int run_mode) = 0;

 protected:
  // Never deleted through this interface.
  ~xIApp() = default;
};

// What the host reports while it runs (the console screen, the service
// manager).
class xIAppStrategy {
 public:
  virtual ~xIAppStrategy() = default;
  virtual void Init() = 0;
  virtual void BeginStart() = 0;
  virtual void EndStart() = 0;
  virtual void BeginStop() = 0;
  virtual void EndStop() = 0;
  virtual void Finish() = 0;
  virtual void Progress(const std::wstring& text) = 0;
  virtual void Ok(const std::wstring& detail) = 0;
  virtual void Fail(const std::wstring& detail) = 0;
  virtual void ShowStat(xIStat* stat) = 0;
};

class xIInfo {
 public:
  // The localised "mode_console" or "mode_service"; "?" for another mode.
  virtual std::wstring GetRunMode() const = 0;
  // The engine's version text; empty until a database listener stored it.
  virtual std::wstring GetVersionInfo() const = 0;
  virtual void SetVersionInfo(const std::wstring& text) = 0;
  virtual const xTConfig& GetConfig() const = 0;

 protected:
  ~xIInfo() = default;
};

// The host as its two servers see it.
class xIServiceHost {
 public:
  virtual xTLog& GetLog() = 0;
  virtual xIStat* GetStat() = 0;
  virtual const xIInfo& GetInfo() const = 0;
  virtual xIInfo& GetInfo() = 0;

 protected:
  ~xIServiceHost() = default;
};

// The host information of one run mode over one configuration, with the
// version text under a lock (the listener writes it on the host thread while
// the status server may read it). The configuration must outlive it.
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
  kel::xIMutex* version_lock_;
  std::wstring version_;
};

// Throws std::runtime_error("heap corrupted") when the process heap is found
// damaged. This platform offers no check of a running heap, so it returns;
// heap faults are found by the sanitizer build.
void CheckHeap();

}  // namespace tarn
