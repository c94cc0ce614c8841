// How the objects of the server program meet: the application object's face
// to the host (xIApp), the run-mode strategy the host reports to
// (xIAppStrategy), the host's face to its two servers (xIServiceHost), the
// host information that the servers read and the database listener writes
// (xIInfo), the host as the service wrapper runs it (xIContent), and the heap
// check. Declarations only: the servers and the service wrapper include this
// header alone and never the host's own (content.h); the host information
// that the host keeps is in host_info.h.
//
// Ownership: every object handed out here belongs to the one that hands it
// out and lives as long as it does (the configuration and log live with the
// application object, the statistics and the information with the host),
// except NewStrategy's and xIContent::Factory's results, which the caller
// deletes.
//
// Threads: the configuration is read-only while the servers run; the log,
// the statistics and the host information lock inside themselves, so any
// thread may use what these interfaces return.
#pragma once

#include <string>

#include "server/config/config.h"
#include "server/config/log.h"
#include "server/config/stat.h"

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

// The server host: runs the server once the command line has decided to, in
// the console or as the service (content.h describes the run). Run on one
// thread (the host thread); Stop from any thread, which ends the run within
// one pass of the host.
class xIContent {
 public:
  // A host for run mode 0 (console) or 1 (service); the caller owns it.
  static xIContent* Factory(xIApp* app, int run_mode);

  virtual ~xIContent() = default;
  virtual int Run() = 0;
  virtual void Stop() = 0;
};

// Throws std::runtime_error("heap corrupted") when the process heap is found
// damaged. This platform offers no check of a running heap, so it returns;
// heap faults are found by the sanitizer build.
inline void CheckHeap() {}

}  // namespace tarn
