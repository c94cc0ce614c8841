// A small service program for the agent's tests of the service wrapper.
//
// Run under a name that ends in "_fail" it writes a restart file beside
// itself, as the server does after a failed start (UTF-8 with a mark, CR LF,
// an empty first line), and stops at once. Under a name that ends in "_hang"
// it takes a stop and does not answer it for 120 s, far longer than the
// service manager waits, as a hung service does (it runs 150 s at most).
// Under a name that ends in "_slow" it stays starting until a file
// "<program>.go" appears (40 s at most). Otherwise it runs until it is told
// to stop (30 s at most).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/scm/scm.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING,
                        SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0};
std::atomic<bool> g_stop{false};
std::string g_program;

void Report(DWORD state) {
  g_status.dwCurrentState = state;
  SetServiceStatus(g_handle, &g_status);
}

bool EndsWith(const std::string& text, const std::string& end);

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING);
    if (EndsWith(g_program, "_hang")) std::this_thread::sleep_for(std::chrono::seconds(120));
    g_stop = true;
  } else {
    SetServiceStatus(g_handle, &g_status);
  }
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void ServiceMain(DWORD, LPWSTR* argv) {
  g_handle = RegisterServiceCtrlHandlerW(argv[0], Handler);
  if (!g_handle) return;
  Report(SERVICE_START_PENDING);
  if (EndsWith(g_program, "_fail")) {
    std::ofstream(g_program + ".rst", std::ios::binary)
        << "\xEF\xBB\xBF\r\n[last_err]\r\nrun=\xD0\x9D\xD0\xB5\xD1\x82 \xD0\xB1\xD0\xB0\xD0\xB7\xD1\x8B"
           " data\r\n";
    g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = 1;
    Report(SERVICE_STOPPED);
    return;
  }
  if (EndsWith(g_program, "_slow")) {
    for (int i = 0; i < 4000 && !g_stop && access((g_program + ".go").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Report(SERVICE_RUNNING);
  // A hung service outlives the agent's wait on its stop.
  const int ticks = EndsWith(g_program, "_hang") ? 15000 : 3000;
  for (int i = 0; i < ticks && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_status.dwControlsAccepted = 0;
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int, char** argv) {
  g_program = argv[0];
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L"agent_test"), ServiceMain},
                                  {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 10;
}
