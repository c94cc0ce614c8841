// The server as the service "Tarnvale2", and its restart file.
//
// One wrapper for the process (GetNTService) does everything that involves
// the service manager (platform/scm): install, uninstall, start, stop and
// state for the command line; and, when the service manager started the
// program, it runs the host as the service: START_PENDING (STOP and SHUTDOWN
// accepted), RUNNING after every start cycle, STOP_PENDING on STOP or
// SHUTDOWN, STOPPED with exit code 0, or 1066 and a specific code 1
// (standard exception) or 2 (any other) when the host run failed.
//
// The restart file "tarnval2.rst" beside the program, section [last_err]:
// "run" is the error that ended the last service run (empty while it runs
// and after a normal end), "control" the error of the last control request.
// The command line's /s and /t and the control agent read it; both trust it
// only where the file was written after their request, and never for a stop
// that ended with exit code 0 (kel/core/service/run_end.h). Each write is
// a whole read-change-save of the file under the wrapper's lock, and the
// file is replaced whole or not at all.
//
// Errors: the manager operations return false and leave the failing call's
// error as the thread's last error (LastErrorText). Threads: the service
// thread runs the host; the control handler runs on the dispatcher's thread
// (the main thread); both go through the wrapper's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kel/core/service/run_end.h"
#include "server/app/host_interfaces.h"
#include "server/config/log.h"

namespace tarn {

enum eTServiceState : int {
  SERVICE_STATE_STOPPED = 0,  // also unknown, paused, or the query failed
  SERVICE_STATE_RUNNING = 1,
  SERVICE_STATE_STOP_PENDING = 2,
  SERVICE_STATE_START_PENDING = 3,
};

class xINTService {
 public:
  virtual void SetLog(xTLog* log) = 0;
  virtual bool IsInstalled() = 0;
  // Installs with automatic start, or start on demand.
  virtual bool Install(bool automatic) = 0;
  virtual bool Uninstall() = 0;
  // Asks the service manager to start or stop the service; does not wait.
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  virtual eTServiceState GetState() = 0;
  // The Win32 exit code of the service's status record (0 after a stop,
  // 1066 after a run that failed); -1 when it cannot be read.
  virtual long GetExitCode() = 0;
  // 0 the last error's text, 1 the restart file's "run", 2 its "control".
  virtual std::wstring GetErrorText(int which) = 0;
  // Runs `host` as the service; returns once the service has stopped, or
  // false at once when the service manager did not start this process.
  virtual bool Dispatch(xIContent* host) = 0;
  // Kind 1 reports RUNNING while a service run goes on; other kinds nothing.
  virtual void Report(int kind) = 0;

 protected:
  ~xINTService() = default;
};

// The one wrapper of the process.
xINTService* GetNTService();

// The service strategy: shows nothing, reports RUNNING after each start cycle.
class xTServiceStrategy final : public xIAppStrategy {
 public:
  explicit xTServiceStrategy(xIApp* app) : app_(app) {}
  void Init() override {}
  void BeginStart() override {}
  void EndStart() override { GetNTService()->Report(1); }
  void BeginStop() override {}
  void EndStop() override {}
  void Finish() override { GetNTService()->Report(0); }
  void Progress(const std::wstring&) override {}
  void Ok(const std::wstring&) override {}
  void Fail(const std::wstring&) override {}
  void ShowStat(xIStat*) override {}

 private:
  [[maybe_unused]] xIApp* app_;
};

// "tarnval2.rst" in the program's folder, as the system spells the path.
std::wstring RestartFilePath();
// The restart file's stamp; nothing when there is none (or it cannot be
// looked at).
std::optional<kel::sTFileStamp> RestartFileStamp();
std::wstring ReadRunError();
std::wstring ReadControlError();

// What the command line notes right before it asks for a start or a stop:
// the restart file and the log (`log_file`) as they are.
struct sTRequestMark {
  std::optional<kel::sTFileStamp> restart_file;
  sTLogMark log;
};
sTRequestMark MarkBeforeRequest(const std::wstring& log_file);
// The error that ended the service run after `request`: empty for a stop
// that ended well (exit code 0); the restart file's "run" when the service
// wrote it after the request; otherwise a text that says that the reason
// could not be recorded in the file, and names the log when the run's error
// entry reached it after the request, or says that the log could not be
// written either.
std::wstring EndedRunError(kel::eTServiceRequest request, const sTRequestMark& before,
                           const std::wstring& log_file);
// True when the file holds the text; a failed save loses it (the caller logs that).
bool WriteRunError(const std::wstring& text);
bool WriteControlError(const std::wstring& text);

// The full path of the running program (from /proc/self/exe), never cut.
std::wstring ProgramPath();

}  // namespace tarn
