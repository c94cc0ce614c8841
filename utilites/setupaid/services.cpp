// CtrlService: one command on one service of the service manager.
#include <memory>
#include <string>

#include "platform/scm/scm.h"
#include "utilites/setupaid/service_handle.h"
#include "utilites/setupaid/setupaid.h"
#include "utilites/setupaid/win_text.h"

extern "C" int CtrlService(const char* service, const char* command) {
  using setupaid::xTServiceHandle;
  if (!service || !command) return 0;
  xTServiceHandle manager(OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CONNECT));
  if (!manager) return 0;
  // A service that cannot be opened with all rights counts as missing.
  xTServiceHandle handle(OpenServiceA(manager.get(), service, SERVICE_ALL_ACCESS));
  if (!handle) return 0;
  using setupaid::EqualNoCase;
  if (EqualNoCase(command, "is_exist")) return 1;
  if (EqualNoCase(command, "is_run")) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handle.get(), &status)) return 0;
    return status.dwCurrentState != SERVICE_STOPPED ? 1 : 0;
  }
  if (EqualNoCase(command, "start")) return StartServiceA(handle.get(), 0, nullptr) ? 1 : 0;
  if (EqualNoCase(command, "stop")) {
    SERVICE_STATUS status{};
    return ControlService(handle.get(), SERVICE_CONTROL_STOP, &status) ? 1 : 0;
  }
  return 0;
}
