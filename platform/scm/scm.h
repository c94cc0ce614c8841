// Service manager, Win32-shaped.
//
// The server, the control agent and the setup support library were written
// against the Windows service control manager and keep its calls. This layer
// answers them from a service database on disk: the folder $TARN_SCM_ROOT,
// else /var/lib/tarnval2/scm, read again at every OpenSCManager. Each service
// has a folder there with its configuration (replaced atomically), its status
// record (replaced atomically under a lock of its own), a liveness lock that
// its process holds from the moment it is started, and the control socket of
// its dispatcher. Only root (the database's owner) may open the locks and the
// socket. docs/services.md describes the files.
//
// Starting a service runs its program path as stored, as one argument,
// without a shell, detached (new session, standard streams on /dev/null,
// working folder "/", a fixed environment). The program's dispatcher
// (StartServiceCtrlDispatcher) connects back over a descriptor that it
// inherits, and StartService returns once it has. Controls are delivered
// synchronously to the service's handler over the control socket.
//
// Texts: the W calls take and give wchar_t strings of UTF-16 units, the A
// calls Windows-1251 bytes. Service names compare case-insensitively (Latin,
// Latin-1 and Cyrillic letters); a name with '/' or '\' is refused, and so
// is a name or display name that UTF-8 cannot hold unchanged (an unpaired
// surrogate), which could never be found again.
//
// Rights: every right that changes a service or the database (create,
// start, stop, pause, interrogate, user controls, change, delete, full
// access) needs write access to the database folder; query rights, connect
// and enumerate are open to every user. Rights are checked when a handle is
// opened and again on every call.
//
// Errors: every call returns its Win32 failure result (FALSE or a null
// handle) and sets the thread's last error (platform/winerr) to the reason;
// nothing throws. Handles are process-local numbers, never reused; an
// unknown or closed handle gives ERROR_INVALID_HANDLE, a handle whose
// service has been removed since ERROR_SERVICE_MARKED_FOR_DELETE. Buffers
// that receive records must be aligned for them (ERROR_INVALID_PARAMETER).
// All calls are safe from any thread. The caller closes every handle with
// CloseServiceHandle. Service processes run as the user that started them;
// no account or password is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/winerr/winerr.h"
#include "kel/core/wintypes.h"

using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPBYTE = BYTE*;

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Service types.
enum : DWORD {
  SERVICE_KERNEL_DRIVER = 0x1,
  SERVICE_FILE_SYSTEM_DRIVER = 0x2,
  SERVICE_WIN32_OWN_PROCESS = 0x10,
  SERVICE_WIN32_SHARE_PROCESS = 0x20,
  SERVICE_WIN32 = 0x30,
  SERVICE_INTERACTIVE_PROCESS = 0x100,
};

// Start types and error control.
enum : DWORD {
  SERVICE_BOOT_START = 0,
  SERVICE_SYSTEM_START = 1,
  SERVICE_AUTO_START = 2,
  SERVICE_DEMAND_START = 3,
  SERVICE_DISABLED = 4,
  SERVICE_ERROR_IGNORE = 0,
  SERVICE_ERROR_NORMAL = 1,
  SERVICE_ERROR_SEVERE = 2,
  SERVICE_ERROR_CRITICAL = 3,
  SERVICE_NO_CHANGE = 0xFFFFFFFF,
};

// Current states, and the state filter of EnumServicesStatus.
enum : DWORD {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7,
  SERVICE_ACTIVE = 1,
  SERVICE_INACTIVE = 2,
  SERVICE_STATE_ALL = 3,
};

// Controls, and the controls a service accepts.
enum : DWORD {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_PAUSE = 2,
  SERVICE_CONTROL_CONTINUE = 3,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
  SERVICE_CONTROL_PARAMCHANGE = 6,
  SERVICE_CONTROL_NETBINDADD = 7,
  SERVICE_CONTROL_NETBINDREMOVE = 8,
  SERVICE_CONTROL_NETBINDENABLE = 9,
  SERVICE_CONTROL_NETBINDDISABLE = 10,
  SERVICE_ACCEPT_STOP = 0x1,
  SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2,
  SERVICE_ACCEPT_SHUTDOWN = 0x4,
  SERVICE_ACCEPT_PARAMCHANGE = 0x8,
  SERVICE_ACCEPT_NETBINDCHANGE = 0x10,
};

// Access rights.
enum : DWORD {
  DELETE = 0x10000,
  READ_CONTROL = 0x20000,
  WRITE_DAC = 0x40000,
  WRITE_OWNER = 0x80000,
  STANDARD_RIGHTS_REQUIRED = 0xF0000,
  GENERIC_ALL = 0x10000000,
  GENERIC_EXECUTE = 0x20000000,
  GENERIC_WRITE = 0x40000000,
  GENERIC_READ = 0x80000000,
  SC_MANAGER_CONNECT = 0x1,
  SC_MANAGER_CREATE_SERVICE = 0x2,
  SC_MANAGER_ENUMERATE_SERVICE = 0x4,
  SC_MANAGER_LOCK = 0x8,
  SC_MANAGER_QUERY_LOCK_STATUS = 0x10,
  SC_MANAGER_MODIFY_BOOT_CONFIG = 0x20,
  SC_MANAGER_ALL_ACCESS = 0xF003F,
  SERVICE_QUERY_CONFIG = 0x1,
  SERVICE_CHANGE_CONFIG = 0x2,
  SERVICE_QUERY_STATUS = 0x4,
  SERVICE_ENUMERATE_DEPENDENTS = 0x8,
  SERVICE_START = 0x10,
  SERVICE_STOP = 0x20,
  SERVICE_PAUSE_CONTINUE = 0x40,
  SERVICE_INTERROGATE = 0x80,
  SERVICE_USER_DEFINED_CONTROL = 0x100,
  SERVICE_ALL_ACCESS = 0xF01FF,
};

inline constexpr const wchar_t* SERVICES_ACTIVE_DATABASEW = L"ServicesActive";
inline constexpr const char* SERVICES_ACTIVE_DATABASEA = "ServicesActive";

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;

struct ENUM_SERVICE_STATUSW {
  LPWSTR lpServiceName;
  LPWSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};
using LPENUM_SERVICE_STATUSW = ENUM_SERVICE_STATUSW*;

struct ENUM_SERVICE_STATUSA {
  LPSTR lpServiceName;
  LPSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};
using LPENUM_SERVICE_STATUSA = ENUM_SERVICE_STATUSA*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// --- The manager's side ------------------------------------------------------

// Opens the local service database. `machine` must be null or empty
// (ERROR_INVALID_PARAMETER otherwise), `database` null or "ServicesActive"
// (ERROR_INVALID_NAME). Write rights without write access: ERROR_ACCESS_DENIED.
// The A calls of this layer are those the setup support library makes.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);

// Opens a service of the database. ERROR_SERVICE_DOES_NOT_EXIST when there
// is none of that name, ERROR_INVALID_NAME for a name that is empty, too
// long or holds '/' or '\'. A damaged service folder (its configuration
// missing or unreadable) opens too: every call on that handle but
// DeleteService fails with ERROR_INVALID_DATA.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);

// Installs a service (SC_MANAGER_CREATE_SERVICE). Only own-process services;
// `dependencies` must be null or empty, `start_name` null or "LocalSystem";
// the password is ignored and never stored. A null display name is the
// service name. ERROR_SERVICE_EXISTS, ERROR_DUPLICATE_SERVICE_NAME (the name
// or display name is another service's display name or name),
// ERROR_SERVICE_MARKED_FOR_DELETE.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCWSTR binary_path, LPCWSTR load_order_group, LPDWORD tag_id,
                         LPCWSTR dependencies, LPCWSTR start_name, LPCWSTR password);

// Removes a stopped service at once; a running one is marked and removed
// when its process ends (ERROR_SERVICE_MARKED_FOR_DELETE until then). A
// damaged folder is removed at once, unless a process holds it
// (ERROR_SERVICE_ALREADY_RUNNING).
BOOL DeleteService(SC_HANDLE service);

// Starts the service and returns once its dispatcher has connected.
// ERROR_SERVICE_ALREADY_RUNNING unless STOPPED, ERROR_SERVICE_DISABLED,
// ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_FILE_NOT_FOUND (program missing),
// ERROR_ACCESS_DENIED (program not executable), ERROR_SERVICE_REQUEST_TIMEOUT
// (the dispatcher did not connect in time; the process is ended),
// ERROR_PROCESS_ABORTED (the process ended, or closed the descriptor, before
// its dispatcher connected; what is left of it is ended).
// The arguments reach the service main after its name.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);

// Delivers a control and returns after the service's handler has returned,
// with the status the service reported by then. ERROR_SERVICE_NOT_ACTIVE
// (stopped), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (not now, e.g. STOP while
// STOP_PENDING), ERROR_INVALID_SERVICE_CONTROL (not accepted at all),
// ERROR_SERVICE_REQUEST_TIMEOUT (the handler did not answer in time),
// ERROR_INVALID_PARAMETER (SHUTDOWN or an unknown code). *status is filled
// on success and on the first three failures.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);

// The status as the service reported it; a service whose process has died
// in any state but STOPPED reads as STOPPED with ERROR_PROCESS_ABORTED.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);

// The configuration: the record at the start of `config`, its texts after
// it. ERROR_INSUFFICIENT_BUFFER and *bytes_needed when `size` is too small.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD size,
                         LPDWORD bytes_needed);

// Changes what is not SERVICE_NO_CHANGE or null; same checks as CreateService.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCWSTR binary_path, LPCWSTR load_order_group,
                          LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR start_name,
                          LPCWSTR password, LPCWSTR display_name);

// The display name; *size is in characters: in, the buffer's room; out, the
// length without the terminator. ERROR_INSUFFICIENT_BUFFER when it does not
// fit (with the length needed in *size).
BOOL GetServiceDisplayNameW(SC_HANDLE manager, LPCWSTR name, LPWSTR buffer, LPDWORD size);

// Lists services (SC_MANAGER_ENUMERATE_SERVICE) by name: records at the start
// of `buffer`, pointing at their texts in the same buffer. When not all fit:
// ERROR_MORE_DATA, the records that fit, and in *bytes_needed the bytes for
// the rest; *resume (when given) says where the next call goes on (0 = start).
BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD service_type, DWORD state,
                         LPENUM_SERVICE_STATUSW buffer, DWORD size, LPDWORD bytes_needed,
                         LPDWORD services_returned, LPDWORD resume);
BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD state,
                         LPENUM_SERVICE_STATUSA buffer, DWORD size, LPDWORD bytes_needed,
                         LPDWORD services_returned, LPDWORD resume);

BOOL CloseServiceHandle(SC_HANDLE handle);

// --- The service's side ------------------------------------------------------

// Runs the service: the first entry's main on a thread of its own, controls
// on the calling thread, SIGTERM as SHUTDOWN (through the console layer's
// signal thread). Returns TRUE once STOPPED has been reported and the main
// has returned; a main that returns without reporting STOPPED gets STOPPED
// recorded. FALSE at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when
// the process was not started by the service manager. One dispatcher per
// process.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);

// Registers the control handler of the running service (the name is not
// checked: one service per process). The handler runs on the dispatcher's
// thread. ERROR_SERVICE_DOES_NOT_EXIST outside a running dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler);

// Records the service's status (ERROR_INVALID_DATA for a state outside 1-7,
// ERROR_INVALID_HANDLE outside a running dispatcher). Any transition is
// accepted until STOPPED; every report after STOPPED is refused with
// ERROR_INVALID_HANDLE, since no control is served after it.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

namespace scm {

// Seams: how long StartService waits for the dispatcher to connect and
// ControlService for the handler's answer (both 30 s unless set). Process-
// wide; meant to be set before the first call.
void SetWaitTimes(std::chrono::milliseconds connect, std::chrono::milliseconds control);

// The database folder that OpenSCManager uses now.
std::string RootFolder();

}  // namespace scm
