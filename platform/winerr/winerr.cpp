#include "platform/winerr/winerr.h"

#include <algorithm>

namespace {

thread_local DWORD t_last_error = 0;

// Sorted by code; SystemErrorText searches it by halves.
const std::vector<std::pair<DWORD, const char*>> kErrors = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {13, "The data is invalid."},
    {53, "The network path was not found."},
    {67, "The network name cannot be found."},
    {85, "The local device name is already in use."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {183, "Cannot create a file when that file already exists."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {1051, "A stop control has been sent to a service that other running services are dependent on."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1054, "A thread could not be created for the service."},
    {1055, "The service database is locked."},
    {1056, "An instance of the service is already running."},
    {1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1064, "An exception occurred in the service when handling the control request."},
    {1066, "The service has returned a service-specific error code."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1078, "The name is already in use as either a service name or a service display name."},
    {1200, "The specified device name is invalid."},
    {1202, "The local device name has a remembered connection to another network resource."},
    {1203, "The network path was either typed incorrectly, does not exist, or the network provider is not currently available."},
    {1204, "The specified network provider name is invalid."},
    {1208, "An extended error has occurred."},
    {2250, "This network connection does not exist."},
};

}  // namespace

DWORD GetLastError() { return t_last_error; }

void SetLastError(DWORD code) { t_last_error = code; }

namespace winerr {

std::string SystemErrorText(DWORD code) {
  auto it = std::lower_bound(kErrors.begin(), kErrors.end(), code,
                             [](const auto& e, DWORD c) { return e.first < c; });
  if (it == kErrors.end() || it->first != code) return {};
  return it->second;
}

std::wstring FormatSystemMessage(DWORD code) {
  std::string text = SystemErrorText(code);
  if (text.empty()) return {};
  // The texts are ASCII, so widening is unit for unit.
  std::wstring out(text.begin(), text.end());
  out += L"\r\n";
  return out;
}

const std::vector<std::pair<DWORD, const char*>>& ErrorTable() { return kErrors; }

}  // namespace winerr
