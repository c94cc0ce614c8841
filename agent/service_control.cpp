/*
 * Puts the platform's service manager calls behind xIServiceControl. Each failed call throws a
 * service_error carrying GetLastError's code. Factory uses a hook installed with SetServiceFactory
 * when there is one, and otherwise opens the named service. State and ExitCode read the status
 * block as Control or QueryStatus last filled it; before either call it is all zero.
 */
#include "agent/service_control.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/agent_files.h"
#include "platform/scm/scm.h"

namespace sc {
namespace {

// A function-local static, so the hook exists before its first use.
xTServiceFactory& FactoryHook() {
  static xTServiceFactory hook;
  return hook;
}

[[noreturn]] void ThrowLastError() { throw service_error(static_cast<int>(GetLastError())); }

class xTServiceControl : public xIServiceControl {
 public:
  // A null name is taken as an empty one. If the manager fails to open there is nothing to close.
  // If the service fails to open, its error code is read before CloseServiceHandle, which could
  // overwrite the last error.
  explicit xTServiceControl(const wchar_t* name) : name_(name ? name : L"") {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager_) ThrowLastError();
    service_ = OpenServiceW(manager_, name_.c_str(), SERVICE_ALL_ACCESS);
    if (!service_) {
      const DWORD code = GetLastError();
      CloseServiceHandle(manager_);
      throw service_error(static_cast<int>(code));
    }
  }
  // Runs only after full construction, so both handles are open.
  ~xTServiceControl() override {
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
  }
  xTServiceControl(const xTServiceControl&) = delete;
  xTServiceControl& operator=(const xTServiceControl&) = delete;

  BOOL Start(DWORD argc, const wchar_t** argv) override {
    return Checked(StartServiceW(service_, argc, argv));
  }
  BOOL Control(DWORD control) override {
    return Checked(ControlService(service_, control, &status_));
  }
  BOOL QueryStatus() override { return Checked(QueryServiceStatus(service_, &status_)); }
  DWORD State() override { return status_.dwCurrentState; }

  std::wstring DisplayName() override {
    // The buffer holds 1024 characters but 1023 is passed, which always leaves a terminating zero.
    // A longer name fails the call and throws.
    std::vector<wchar_t> buffer(1024, L'\0');
    DWORD size = 1023;
    Checked(GetServiceDisplayNameW(manager_, name_.c_str(), buffer.data(), &size));
    return std::wstring(buffer.data());
  }
  std::wstring BinaryPath() override {
    std::wstring path;
    WithConfig([&](const QUERY_SERVICE_CONFIGW& c) {
      if (c.lpBinaryPathName) path = c.lpBinaryPathName;
    });
    return path;
  }
  DWORD StartType() override {
    DWORD type = 0;
    WithConfig([&](const QUERY_SERVICE_CONFIGW& c) { type = c.dwStartType; });
    return type;
  }
  BOOL SetStartType(DWORD start_type) override {
    return Checked(ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr));
  }
  DWORD ExitCode() override { return status_.dwWin32ExitCode; }

 private:
  static BOOL Checked(BOOL result) {
    if (!result) ThrowLastError();
    return result;
  }

  // The configuration lives in the buffer for the one call of `use`.
  template <class F>
  void WithConfig(F use) {
    DWORD needed = 0;
    // If the zero-size query succeeds, `use` is never called: BinaryPath then returns empty and
    // StartType returns 0.
    if (QueryServiceConfigW(service_, nullptr, 0, &needed)) return;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) ThrowLastError();
    // Records with pointers need their own alignment; a vector of the record
    // type gives it.
    const std::size_t count =
        (needed + sizeof(QUERY_SERVICE_CONFIGW) - 1) / sizeof(QUERY_SERVICE_CONFIGW);
    std::vector<QUERY_SERVICE_CONFIGW> buffer(count == 0 ? 1 : count);
    const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(QUERY_SERVICE_CONFIGW));
    if (!QueryServiceConfigW(service_, buffer.data(), size, &needed)) ThrowLastError();
    use(buffer[0]);
  }

  std::wstring name_;
  SERVICE_STATUS status_{};
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

}  // namespace

// what() reads "System error <code>"; message() gives the system's own text for the same code.
service_error::service_error(int code)
    : std::runtime_error(kel::ReplaceParam("System error %ERR%",
                                           kel::MsgParam("ERR", static_cast<unsigned>(code)))),
      code_(code) {}

std::wstring service_error::message() const {
  return winerr::FormatSystemMessage(static_cast<DWORD>(code_));
}

xIServiceControl* xIServiceControl::Factory(const wchar_t* service_name) {
  // The hook replaces the real service completely. Either way, the result is a newly allocated
  // object.
  if (FactoryHook()) return FactoryHook()(service_name);
  return new xTServiceControl(service_name);
}

// Passing nullptr empties the hook, so Factory opens real services again.
void SetServiceFactory(xTServiceFactory factory) { FactoryHook() = std::move(factory); }

}  // namespace sc
