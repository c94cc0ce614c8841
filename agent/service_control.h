// The agent's view of one service: start, stop, status, start type, names.
//
// sc::xIServiceControl::Factory opens the service with full access through
// the service manager (platform/scm), or throws sc::service_error with the
// system code (5 no access, 1060 not installed) and leaves nothing open.
// Every later call that fails throws sc::service_error with the code the
// service manager gave; State() answers from the last status that Control or
// QueryStatus fetched and never fails. The caller owns what Factory returns.
//
// Threads: one thread uses an object at a time.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "kel/core/wintypes.h"

namespace sc {

class service_error : public std::runtime_error {
 public:
  explicit service_error(int code);
  int code() const { return code_; }
  // The system's text for the code, with its closing line break; empty when
  // the system has none.
  std::wstring message() const;

 private:
  int code_;
};

class xIServiceControl {
 public:
  virtual ~xIServiceControl() = default;
  virtual BOOL Start(DWORD argc, const wchar_t** argv) = 0;
  virtual BOOL Control(DWORD control) = 0;
  virtual BOOL QueryStatus() = 0;
  virtual DWORD State() = 0;
  virtual std::wstring DisplayName() = 0;
  // The program path exactly as the service manager stores it.
  virtual std::wstring BinaryPath() = 0;
  virtual DWORD StartType() = 0;
  virtual BOOL SetStartType(DWORD start_type) = 0;
  // The Win32 exit code of the last status that Control or QueryStatus
  // fetched (0 after a run that ended well); like State(), it makes no call
  // and never fails.
  virtual DWORD ExitCode() = 0;

  static xIServiceControl* Factory(const wchar_t* service_name);
};

// Test seam: while set, Factory asks this function instead of the service
// manager. An empty function puts the service manager back.
using xTServiceFactory = std::function<xIServiceControl*(const wchar_t* service_name)>;
void SetServiceFactory(xTServiceFactory factory);

}  // namespace sc
