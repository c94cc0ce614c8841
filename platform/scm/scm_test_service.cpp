// A tiny service program for the service manager's tests.
//
// Started under the name "svc_noconnect" it never calls the dispatcher,
// under "svc_exit" it ends at once, under "svc_closefd" it closes the
// manager's descriptor and lives on. Otherwise it runs the dispatcher, and its
// first start argument picks the service's behaviour (see ServiceMain); under
// a name "mode_<mode>" that mode is the one without an argument (for callers
// that start with none, as the server's command line does).
// Before that it writes what it was given (working folder, descriptors,
// signal state, environment) to <root>/report-<program name>.txt, and
// every control it receives is appended to <root>/controls.txt; the
// service main's arguments go to <root>/args.txt.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/scm/scm.h"
#include "platform/scm/scm_store.h"

extern char** environ;

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING,
                        SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0};
std::atomic<bool> g_stop{false};
std::wstring g_mode;
std::wstring g_default_mode = L"normal";

// "latepending" and "laterunning": the main and the handler take turns.
std::mutex g_turn_mu;
std::condition_variable g_turn_cv;
int g_turn = 0;

void PassTurn(int to) {
  std::lock_guard<std::mutex> lock(g_turn_mu);
  g_turn = to;
  g_turn_cv.notify_all();
}

void AwaitTurn(int turn) {
  std::unique_lock<std::mutex> lock(g_turn_mu);
  g_turn_cv.wait_for(lock, std::chrono::seconds(20), [turn] { return g_turn == turn; });
}

std::string Root() {
  const char* r = std::getenv("TARN_SCM_ROOT");
  return r ? r : "/tmp";
}

void Report(DWORD state, DWORD controls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) {
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = controls;
  SetServiceStatus(g_handle, &g_status);
}

// A report after STOPPED; what SetServiceStatus answered goes to late.txt.
void LateReport(DWORD state) {
  g_status.dwCurrentState = state;
  BOOL ok = SetServiceStatus(g_handle, &g_status);
  std::ofstream(Root() + "/late.txt") << (ok ? 0u : static_cast<unsigned>(GetLastError()));
}

void Handler(DWORD control) {
  std::ofstream(Root() + "/controls.txt", std::ios::app) << control << "\n";
  if (control == SERVICE_CONTROL_STOP && g_mode == L"latepending") {
    // The main reports STOPPED with its codes, then this STOP_PENDING comes.
    PassTurn(1);
    AwaitTurn(2);
    LateReport(SERVICE_STOP_PENDING);
    PassTurn(3);
    return;
  }
  if (control == SERVICE_CONTROL_STOP && g_mode == L"laterunning") {
    // STOPPED from the handler, then the main goes on to report RUNNING.
    g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = 8;
    Report(SERVICE_STOPPED, 0);
    PassTurn(1);
    return;
  }
  if (g_mode == L"slowhandler" && control == SERVICE_CONTROL_INTERROGATE)
    std::this_thread::sleep_for(std::chrono::seconds(2));
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING, g_status.dwControlsAccepted);
      if (g_mode != L"stuckstop") g_stop = true;
      break;
    case 200:  // stuckstop: finish the stop
      g_stop = true;
      break;
    case 201:  // stuckstop: back to running
      Report(SERVICE_RUNNING);
      break;
    default:
      SetServiceStatus(g_handle, &g_status);
  }
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Modes: "normal" runs until stopped; "slowstart" stays START_PENDING until
// stopped; "failstart" stops during its start with a service-specific error;
// "quitstart" stops during its start with exit code 0; "abortstart" is
// killed during its start;
// "noreport" returns from main while RUNNING; "stuckstop" stays STOP_PENDING
// until control 200; "noshutdown" does not accept SHUTDOWN; "slowhandler"
// takes 2 s to answer INTERROGATE; "latepending" and "laterunning" report
// again after STOPPED (see Handler).
void ServiceMain(DWORD argc, LPWSTR* argv) {
  g_mode = argc > 1 ? argv[1] : g_default_mode;
  {
    std::ofstream args(Root() + "/args.txt");
    for (DWORD i = 0; i < argc; ++i) args << (i ? " " : "") << scm::store::Utf16ToUtf8(argv[i]);
  }
  g_handle = RegisterServiceCtrlHandlerW(argv[0], Handler);
  if (!g_handle) return;
  Report(SERVICE_START_PENDING);
  if (g_mode == L"abortstart") raise(SIGKILL);
  if (g_mode == L"quitstart") {
    Report(SERVICE_STOPPED, 0);
    return;
  }
  if (g_mode == L"failstart") {
    g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = 7;
    Report(SERVICE_STOPPED, 0);
    return;
  }
  if (g_mode != L"slowstart")
    Report(SERVICE_RUNNING, g_mode == L"noshutdown" ? SERVICE_ACCEPT_STOP
                                                    : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  if (g_mode == L"noreport") return;
  if (g_mode == L"latepending") {
    AwaitTurn(1);
    g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = 9;
    Report(SERVICE_STOPPED, 0);
    PassTurn(2);
    AwaitTurn(3);
    return;
  }
  if (g_mode == L"laterunning") {
    AwaitTurn(1);
    LateReport(SERVICE_RUNNING);
    return;
  }
  for (int i = 0; i < 3000 && !g_stop; ++i) Sleep(10);  // bounded: 30 s at most
  Report(SERVICE_STOPPED, 0);
}

void WriteReport(const char* program) {
  std::string base = program;
  base = base.substr(base.find_last_of('/') + 1);
  std::ofstream out(Root() + "/report-" + base + ".txt");
  char cwd[PATH_MAX] = {};
  out << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      char target[PATH_MAX] = {};
      std::string link = "/proc/self/fd/" + n;
      ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0) out << "fd" << n << "=" << std::string(target, static_cast<size_t>(len)) << "\n";
    }
    closedir(d);
  }
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  out << "blocked_usr2=" << sigismember(&mask, SIGUSR2) << "\n";
  struct sigaction sa;
  sigaction(SIGUSR1, nullptr, &sa);
  out << "ignored_usr1=" << (sa.sa_handler == SIG_IGN ? 1 : 0) << "\n";
  out << "pid=" << getpid() << "\nppid=" << getppid() << "\nsid=" << getsid(0) << "\n";
  for (char** e = environ; *e; ++e) out << "env " << *e << "\n";
}

}  // namespace

int main(int, char** argv) {
  WriteReport(argv[0]);
  std::string base = argv[0];
  base = base.substr(base.find_last_of('/') + 1);
  if (base == "svc_noconnect") {
    Sleep(20000);
    return 0;
  }
  if (base == "svc_exit") return 3;
  if (base == "svc_closefd") {
    close(3);
    Sleep(20000);
    return 0;
  }
  if (base.rfind("mode_", 0) == 0) g_default_mode = scm::store::Utf8ToUtf16(base.substr(5));
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L"test"), ServiceMain},
                                  {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 10;
}
