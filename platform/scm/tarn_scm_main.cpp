// tarn-scm: inspect the service database, and start the services that are
// set to start automatically ("boot", run by the tarn-scm-boot unit).
//
//   tarn-scm list          every service: name, state, start type, pid, display name;
//                          damaged service folders last, as DAMAGED
//   tarn-scm show NAME     one service's configuration and status record
//   tarn-scm boot          start every automatic service that is stopped
//   tarn-scm --help        this usage, on standard output
//
// The database is $TARN_SCM_ROOT, else /var/lib/tarnval2/scm. Exit codes:
// 0 done, 1 a service call failed (or the service is damaged), 2 wrong usage.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/scm/scm.h"
#include "platform/scm/scm_store.h"

namespace {

std::string Utf8(const std::wstring& s) { return scm::store::Utf16ToUtf8(s); }

const char* StateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "?";
  }
}

const char* StartText(DWORD start) {
  switch (start) {
    case SERVICE_AUTO_START: return "auto";
    case SERVICE_DEMAND_START: return "demand";
    case SERVICE_DISABLED: return "disabled";
    default: return "?";
  }
}

int Error(const std::string& what) {
  DWORD e = GetLastError();
  std::fprintf(stderr, "tarn-scm: %s: %s (%u)\n", what.c_str(), winerr::SystemErrorText(e).c_str(),
               static_cast<unsigned>(e));
  return 1;
}

// Every service, as EnumServicesStatus gives them.
bool Enumerate(SC_HANDLE manager, DWORD state, std::vector<std::wstring>* names) {
  DWORD needed = 0, count = 0, resume = 0;
  std::vector<ENUM_SERVICE_STATUSW> buf(1);
  for (;;) {
    BOOL ok = EnumServicesStatusW(manager, SERVICE_WIN32, state, buf.data(),
                                  static_cast<DWORD>(buf.size() * sizeof buf[0]), &needed, &count, &resume);
    if (!ok && GetLastError() != ERROR_MORE_DATA) return false;
    for (DWORD i = 0; i < count; ++i) names->push_back(buf[i].lpServiceName);
    if (ok) return true;
    buf.resize(needed / sizeof buf[0] + 2);
  }
}

struct Info {
  bool ok = false;
  std::wstring name;  // as installed
  std::wstring display, path;
  DWORD start = 0, error_control = 0;
  SERVICE_STATUS status{};
};

Info Read(SC_HANDLE manager, const std::wstring& name) {
  Info info;
  SC_HANDLE s = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (!s) return info;
  DWORD needed = 0;
  QueryServiceConfigW(s, nullptr, 0, &needed);
  std::vector<QUERY_SERVICE_CONFIGW> buf(needed / sizeof(QUERY_SERVICE_CONFIGW) + 1);
  auto* cfg = buf.data();
  if (QueryServiceConfigW(s, cfg, static_cast<DWORD>(buf.size() * sizeof buf[0]), &needed) &&
      QueryServiceStatus(s, &info.status)) {
    info.ok = true;
    // The name as installed: the configuration holds it, the handle does not.
    auto c = scm::store::Database(scm::RootFolder()).ReadConfig(scm::store::KeyOf(name));
    info.name = c ? c->name : name;
    info.display = cfg->lpDisplayName;
    info.path = cfg->lpBinaryPathName;
    info.start = cfg->dwStartType;
    info.error_control = cfg->dwErrorControl;
  }
  CloseServiceHandle(s);
  return info;
}

pid_t PidOf(const std::wstring& name) {
  scm::store::Database db(scm::RootFolder());
  std::string key = scm::store::KeyOf(name);
  return db.IsAlive(key) ? db.ReadStatusRaw(key).pid : 0;
}

int List(SC_HANDLE manager) {
  std::vector<std::wstring> names;
  if (!Enumerate(manager, SERVICE_STATE_ALL, &names)) return Error("listing services");
  std::printf("%-24s %-16s %-8s %-8s %s\n", "NAME", "STATE", "START", "PID", "DISPLAY NAME");
  for (const auto& n : names) {
    Info i = Read(manager, n);
    if (!i.ok) continue;  // removed meanwhile
    std::printf("%-24s %-16s %-8s %-8d %s\n", Utf8(n).c_str(), StateText(i.status.dwCurrentState),
                StartText(i.start), static_cast<int>(PidOf(n)), Utf8(i.display).c_str());
  }
  // Folders without a readable configuration of their own are no service,
  // but they hold their name until DeleteService removes them.
  scm::store::Database db(scm::RootFolder());
  for (const auto& key : db.Keys()) {
    if (db.IsDamaged(key))
      std::printf("%-24s %-16s %-8s %-8s %s\n", key.c_str(), "DAMAGED", "-", "-",
                  "(configuration missing or unreadable)");
  }
  return 0;
}

int Show(SC_HANDLE manager, const std::wstring& name) {
  SC_HANDLE probe = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  if (!probe) return Error("opening " + Utf8(name));
  CloseServiceHandle(probe);
  std::string key = scm::store::KeyOf(name);
  if (scm::store::Database(scm::RootFolder()).IsDamaged(key)) {
    std::printf("folder:             %s\n", key.c_str());
    std::printf("state:              DAMAGED (configuration missing or unreadable; DeleteService removes it)\n");
    return 1;
  }
  Info i = Read(manager, name);
  if (!i.ok) return Error("reading " + Utf8(name));
  const SERVICE_STATUS& s = i.status;
  std::printf("name:               %s\n", Utf8(i.name).c_str());
  std::printf("display name:       %s\n", Utf8(i.display).c_str());
  std::printf("program:            %s\n", Utf8(i.path).c_str());
  std::printf("start type:         %s (%u)\n", StartText(i.start), static_cast<unsigned>(i.start));
  std::printf("error control:      %u\n", static_cast<unsigned>(i.error_control));
  std::printf("state:              %s (%u)\n", StateText(s.dwCurrentState), static_cast<unsigned>(s.dwCurrentState));
  std::printf("controls accepted:  0x%x\n", static_cast<unsigned>(s.dwControlsAccepted));
  std::printf("exit code:          %u %s\n", static_cast<unsigned>(s.dwWin32ExitCode),
              s.dwWin32ExitCode ? winerr::SystemErrorText(s.dwWin32ExitCode).c_str() : "");
  std::printf("specific exit code: %u\n", static_cast<unsigned>(s.dwServiceSpecificExitCode));
  std::printf("pid:                %d\n", static_cast<int>(PidOf(name)));
  return 0;
}

int Boot(SC_HANDLE manager) {
  std::vector<std::wstring> names;
  if (!Enumerate(manager, SERVICE_INACTIVE, &names)) return Error("listing services");
  int rc = 0;
  for (const auto& n : names) {
    // The start type first, with the rights every user has: only the
    // services that are to be started need the right to start them.
    Info i = Read(manager, n);
    if (!i.ok || i.start != SERVICE_AUTO_START) continue;
    SC_HANDLE s = OpenServiceW(manager, n.c_str(), SERVICE_START);
    if (!s) {
      rc = Error("opening " + Utf8(n));
      continue;
    }
    if (StartServiceW(s, 0, nullptr)) std::printf("started %s\n", Utf8(n).c_str());
    else rc = Error("starting " + Utf8(n));
    CloseServiceHandle(s);
  }
  return rc;
}

int Usage(FILE* to, int rc) {
  std::fprintf(to,
               "usage: tarn-scm list | show NAME | boot | --help\n"
               "  the service database is $TARN_SCM_ROOT, else /var/lib/tarnval2/scm\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr, 2);
  std::string cmd = argv[1];
  if ((cmd == "--help" || cmd == "-h") && argc == 2) return Usage(stdout, 0);
  if (!((cmd == "list" && argc == 2) || (cmd == "show" && argc == 3) || (cmd == "boot" && argc == 2)))
    return Usage(stderr, 2);
  DWORD access = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, access);
  if (!manager) return Error("opening the service database " + scm::RootFolder());
  int rc = cmd == "list"   ? List(manager)
           : cmd == "show" ? Show(manager, scm::store::Utf8ToUtf16(argv[2]))
                           : Boot(manager);
  CloseServiceHandle(manager);
  return rc;
}
