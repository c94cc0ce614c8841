// Last-error value and system error texts for the platform layers.
//
// The platform layers (registry, service manager, drive mapping) stand in for
// Win32 calls, and their callers read failures the Win32 way: a call returns
// a failure result and GetLastError() tells why. The value is per thread.
// Only the platform layers set it; everything else only reads it.
//
// SystemErrorText gives the system's description of a Win32 code, the text
// that a message box or a log shows; an unknown code gives an empty text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kel/core/wintypes.h"

// Win32 error numbers that the platform layers produce.
enum : DWORD {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_DATA = 13,
  ERROR_BAD_NETPATH = 53,
  ERROR_BAD_NET_NAME = 67,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_ALREADY_ASSIGNED = 85,
  ERROR_BAD_DEVICE = 1200,
  ERROR_NOT_CONNECTED = 2250,
  ERROR_DEVICE_ALREADY_REMEMBERED = 1202,
  ERROR_NO_NET_OR_BAD_PATH = 1203,
  ERROR_EXTENDED_ERROR = 1208,
  ERROR_BAD_PROVIDER = 1204,
  ERROR_DEPENDENT_SERVICES_RUNNING = 1051,
  ERROR_INVALID_SERVICE_CONTROL = 1052,
  ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
  ERROR_SERVICE_NO_THREAD = 1054,
  ERROR_SERVICE_DATABASE_LOCKED = 1055,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_INVALID_SERVICE_ACCOUNT = 1057,
  ERROR_SERVICE_DISABLED = 1058,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
  ERROR_SERVICE_NOT_ACTIVE = 1062,
  ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
  ERROR_EXCEPTION_IN_SERVICE = 1064,
  ERROR_SERVICE_SPECIFIC_ERROR = 1066,
  ERROR_PROCESS_ABORTED = 1067,
  ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
  ERROR_SERVICE_EXISTS = 1073,
  ERROR_DUPLICATE_SERVICE_NAME = 1078,
};

DWORD GetLastError();
void SetLastError(DWORD code);

namespace winerr {

// The system's description of a Win32 error code, as one line without a
// line break; empty when the code has no description.
std::string SystemErrorText(DWORD code);

// The description as FormatMessage gives it: the text followed by CR LF,
// in UTF-16 units; empty when the code has no description.
std::wstring FormatSystemMessage(DWORD code);

// Every code that has a description, in ascending order. The language
// packages are checked against this table.
const std::vector<std::pair<DWORD, const char*>>& ErrorTable();

}  // namespace winerr
