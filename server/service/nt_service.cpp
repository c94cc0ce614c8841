// The service wrapper on the service manager layer, and the restart file.
#include "server/service/nt_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "kel/core/ini/ini_file.h"
#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/core/text/text.h"
#include "kel/kel_thread2/kel_thread2.h"
#include "platform/scm/scm.h"
#include "server/config/errors.h"
#include "server/config/log.h"

namespace tarn {
namespace {

// This is the name the manager knows the service by; Dispatch repeats it in its own writable
// array, so the two must change together.
constexpr const wchar_t* kServiceName = L"Tarnvale2";

// Serialises the status record, its reports and the restart-file writes.
kel::xIMutex* WrapperLock() {
  // A function-local static, so the lock exists before the first call from any thread, including
  // the restart-file writers outside the class.
  static kel::xTHolder<kel::xIMutex> lock(kel::xIMutex::Factory(false));
  return lock.Get();
}

// An open handle that is closed on every way out; closing keeps the last
// error of the call that failed.
class xTScHandle {
 public:
  explicit xTScHandle(SC_HANDLE h) : h_(h) {}
  ~xTScHandle() {
    if (h_ == nullptr) return;
    const DWORD saved = GetLastError();
    CloseServiceHandle(h_);
    SetLastError(saved);
  }
  xTScHandle(const xTScHandle&) = delete;
  xTScHandle& operator=(const xTScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Full access is needed to create, delete, start or stop; a user without it gets false and the
// access error from this open.
SC_HANDLE OpenManager() { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

// Asking whether the service is there and how it runs needs no more than a
// connection: a user without the right to change services must still be
// told the truth ("access denied", not "not installed").
SC_HANDLE OpenManagerToQuery() { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT); }

void ServiceMain(DWORD argc, LPWSTR* argv);
void ServiceCtrlHandler(DWORD code);

// Its state is shared by the command-line thread, the service thread (Main) and the dispatcher's
// thread (Control); host_, log_, handle_ and status_ are read and written only under WrapperLock.
class xTNTService final : public xINTService {
 public:
  // Starts as a stopped own-process service that accepts stop and shutdown; later only the state,
  // the exit codes, the checkpoint and the hint change.
  xTNTService() {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status_.dwWin32ExitCode = 0;
    status_.dwServiceSpecificExitCode = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
  }

  void SetLog(xTLog* log) override {
    kel::xTLockGuard guard(WrapperLock());
    log_ = log;
  }

  bool IsInstalled() override {
    xTScHandle manager(OpenManagerToQuery());
    if (!manager) return false;
    xTScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_CONFIG));
    return static_cast<bool>(service);
  }

  bool Install(bool automatic) override {
    xTScHandle manager(OpenManager());
    if (!manager) return false;
    const std::wstring display = LocalizedText("nts_display_name");
    const std::wstring path = ProgramPath();
    xTScHandle service(CreateServiceW(
        manager.get(), kServiceName, display.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    return static_cast<bool>(service);
  }

  bool Uninstall() override {
    xTScHandle manager(OpenManager());
    if (!manager) return false;
    xTScHandle service(OpenServiceW(manager.get(), kServiceName, DELETE));
    return service && DeleteService(service.get());
  }

  bool Start() override {
    xTScHandle manager(OpenManager());
    if (!manager) return false;
    xTScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_START));
    return service && StartServiceW(service.get(), 0, nullptr);
  }

  bool Stop() override {
    xTScHandle manager(OpenManager());
    if (!manager) return false;
    xTScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_STOP));
    if (!service) return false;
    SERVICE_STATUS out{};
    return ControlService(service.get(), SERVICE_CONTROL_STOP, &out);
  }

  eTServiceState GetState() override {
    SERVICE_STATUS s{};
    if (!Query(s)) return SERVICE_STATE_STOPPED;
    switch (s.dwCurrentState) {
      case SERVICE_START_PENDING: return SERVICE_STATE_START_PENDING;
      case SERVICE_STOP_PENDING: return SERVICE_STATE_STOP_PENDING;
      case SERVICE_RUNNING: return SERVICE_STATE_RUNNING;
      default: return SERVICE_STATE_STOPPED;
    }
  }

  long GetExitCode() override {
    SERVICE_STATUS s{};
    if (!Query(s)) return -1;
    return static_cast<long>(s.dwWin32ExitCode);
  }

  std::wstring GetErrorText(int which) override {
    switch (which) {
      case 0: return LastErrorText();
      case 1: return ReadRunError();
      case 2: return ReadControlError();
      default: return {};
    }
  }

  bool Dispatch(xIContent* host) override {
    {
      // host_ is set before the dispatcher starts because ServiceMain reads it on another thread;
      // Main returns at once if it finds it null.
      kel::xTLockGuard guard(WrapperLock());
      host_ = host;
    }
    // The table takes a non-const name, hence a static writable array that holds the same name as
    // kServiceName.
    static wchar_t name[] = L"Tarnvale2";
    const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    const bool ran = StartServiceCtrlDispatcherW(table);
    kel::xTLockGuard guard(WrapperLock());
    host_ = nullptr;
    return ran;
  }

  void Report(int kind) override {
    kel::xTLockGuard guard(WrapperLock());
    // host_ is set only while Dispatch runs and Main has not ended, so a Report with no service
    // run changes nothing.
    if (host_ == nullptr || kind != 1) return;
    status_.dwWin32ExitCode = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
    status_.dwCurrentState = SERVICE_RUNNING;
    SetServiceStatus(handle_, &status_);
  }

  // The service run, on the thread that the service manager started.
  void Main() {
    xIContent* host = nullptr;
    {
      kel::xTLockGuard guard(WrapperLock());
      host = host_;
      if (host == nullptr) return;
      status_.dwCurrentState = SERVICE_START_PENDING;
      // SetServiceStatus needs this handle, so the handler is registered before any status is
      // reported; on failure Main returns without running the host.
      handle_ = RegisterServiceCtrlHandlerW(kServiceName, ServiceCtrlHandler);
      if (handle_ == nullptr) return;
      SetServiceStatus(handle_, &status_);
      // The previous run's error is cleared first, so the restart file's "run" is empty while this
      // run goes on and after a normal end.
      NoteSave(WriteRunError(std::wstring()));
      status_.dwWin32ExitCode = 0;
      status_.dwCheckPoint = 0;
      status_.dwWaitHint = 0;
    }
    std::wstring err;
    DWORD exit_code = 0, specific = 0;
    // The host runs outside the lock, so Control can take the lock to stop it meanwhile.
    try {
      host->Run();
    } catch (const std::exception& e) {
      // An exception whose what() is empty leaves err empty, so nothing is written or logged,
      // though the exit codes still report a failure.
      exit_code = ERROR_SERVICE_SPECIFIC_ERROR;
      specific = 1;
      err = kel::ToWide(e.what());
    } catch (...) {
      exit_code = ERROR_SERVICE_SPECIFIC_ERROR;
      specific = 2;
      err = LocalizedText("unknown_err");
    }
    kel::xTLockGuard guard(WrapperLock());
    if (!err.empty()) {
      NoteSave(WriteRunError(err));
      if (log_ != nullptr) LogKey(*log_, LOG_ERROR, 1, "nts_run_error", {kel::MsgParam(L"ERR", err)});
    }
    status_.dwWin32ExitCode = exit_code;
    status_.dwServiceSpecificExitCode = specific;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
    status_.dwCurrentState = SERVICE_STOPPED;
    SetServiceStatus(handle_, &status_);
    host_ = nullptr;
  }

  // A control request, on the dispatcher's thread.
  void Control(DWORD code) {
    // The whole handler runs under the lock, host_->Stop() included, so it cannot interleave with
    // Main's start or end steps.
    kel::xTLockGuard guard(WrapperLock());
    std::wstring err;
    NoteSave(WriteControlError(std::wstring()));
    if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
      status_.dwCurrentState = SERVICE_STOP_PENDING;
      SetServiceStatus(handle_, &status_);
      try {
        if (host_ != nullptr) host_->Stop();
      } catch (const std::exception& e) {
        err = kel::ToWide(e.what());
      } catch (...) {
        err = LocalizedText("unknown_err");
      }
      if (!err.empty()) NoteSave(WriteControlError(err));
    }
    if (!err.empty() && log_ != nullptr) {
      LogKey(*log_, LOG_ERROR, 1, "nts_control_error", {kel::MsgParam(L"ERR", err)});
    }
    // Any other code, such as an interrogate, only re-reports the current status; for a stop this
    // repeats STOP_PENDING, and Main reports STOPPED once the host run returns.
    SetServiceStatus(handle_, &status_);
  }

 private:
  // This is static and takes no lock: it asks the manager, not this process's status_, so it works
  // from the command line while the service runs in another process.
  static bool Query(SERVICE_STATUS& status) {
    xTScHandle manager(OpenManagerToQuery());
    if (!manager) return false;
    xTScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    return service && QueryServiceStatus(service.get(), &status);
  }

  // A restart file that could not be written loses its text; the log says so.
  void NoteSave(bool saved) {
    if (saved || log_ == nullptr) return;
    LogKey(*log_, LOG_WARNING, 3, "rst_save_fail", kel::MsgParams(L"FILE", RestartFilePath()));
  }

  xIContent* host_ = nullptr;
  xTLog* log_ = nullptr;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  SERVICE_STATUS status_{};
};

xTNTService& Wrapper() {
  static xTNTService* const wrapper = new xTNTService();  // lives until the process ends
  return *wrapper;
}

// This is the entry point given to the dispatcher. Main runs between Attach and Detach of the
// library's thread record, and any exception is dropped so none leaves this function; Detach is
// then skipped.
void ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  try {
    kel::xIThread::Attach();
    Wrapper().Main();
    kel::xIThread::Detach();
  } catch (...) {
  }
}

// The handler registered by Main. Exceptions are dropped here too, and errors of host_->Stop()
// have already been recorded by Control.
void ServiceCtrlHandler(DWORD code) {
  try {
    Wrapper().Control(code);
  } catch (...) {
  }
}

std::wstring ReadKey(const char* key) {
  kel::xTIniFile ini(RestartFilePath());
  return ini.get_string("last_err", key, std::wstring());
}

bool WriteKey(const char* key, const std::wstring& text) {
  kel::xTLockGuard guard(WrapperLock());
  kel::xTIniFile ini(RestartFilePath());
  ini.set_string("last_err", key, text);
  return ini.save();
}

// A path as the administrator would type it here.
std::wstring LocalPath(const std::wstring& path) {
  std::wstring local;
  return kel::PathToLocal(path, local) ? local : path;
}

}  // namespace

xINTService* GetNTService() { return &Wrapper(); }

std::wstring RestartFilePath() {
  std::wstring path;
  kel::PathCombine(kel::GetDirApp(), L"tarnval2.rst", path);
  return LocalPath(path);
}

std::optional<kel::sTFileStamp> RestartFileStamp() {
  std::string name;
  struct stat info;
  if (!kel::PathToFileName(RestartFilePath(), name) || ::stat(name.c_str(), &info) != 0) return {};
  return kel::FileStampOf(info);
}

std::wstring ReadRunError() { return ReadKey("run"); }

sTRequestMark MarkBeforeRequest(const std::wstring& log_file) {
  return {RestartFileStamp(), MarkLogEnd(log_file)};
}

std::wstring EndedRunError(kel::eTServiceRequest request, const sTRequestMark& before,
                           const std::wstring& log_file) {
  kel::sTRunEndFacts facts;
  facts.request = request;
  facts.exit_code = Wrapper().GetExitCode();
  facts.before = before.restart_file;
  // The service has stopped: the file is as it left it.
  facts.after = RestartFileStamp();
  const std::wstring run = ReadRunError();
  facts.has_text = !run.empty();
  // JudgeRunEnd decides from the exit code, the two stamps and whether "run" has text; only
  // kNoReason falls through to build a message.
  switch (kel::JudgeRunEnd(facts)) {
    case kel::eTRunEnd::kStopped: return std::wstring();
    case kel::eTRunEnd::kReason: return run;
    case kel::eTRunEnd::kNoReason: break;
  }
  // The log is named only where it holds this run's error.
  const std::wstring text = LogHasEntryAfter(log_file, before.log, LOG_ERROR, "nts_run_error")
                                ? LocalizedText("nts_reason_lost")
                                : LocalizedText("nts_reason_unlogged");
  // Both texts may use the FILE and LOG parameters; the log path gets the same local spelling as
  // the restart file's path.
  return kel::ReplaceParams(text, {kel::MsgParam(L"FILE", RestartFilePath()),
                                   kel::MsgParam(L"LOG", LocalPath(log_file))});
}
std::wstring ReadControlError() { return ReadKey("control"); }
bool WriteRunError(const std::wstring& text) { return WriteKey("run", text); }
bool WriteControlError(const std::wstring& text) { return WriteKey("control", text); }

std::wstring ProgramPath() {
  std::vector<char> buffer(256);
  for (;;) {
    // readlink writes no terminating zero and returns the number of bytes it put into the buffer.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // A result that fills the buffer may be cut: a 300-byte path gives n = 256 with 256 bytes of
    // room, so the buffer grows to 512 and the next call returns 300.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return kel::Utf8ToUtf16(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    buffer.resize(buffer.size() * 2);  // it may have been cut: try again with more room
  }
}

}  // namespace tarn
