// A service for the tests of the service control: its first start argument
// is the state it stays in ("running", "starting", "stopping", "paused")
// until it is stopped (a "stopping" one by control 200), or for 30 s at
// most.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/scm/scm.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
std::atomic<bool> g_stop{false};
std::wstring g_mode;

void Report(DWORD state) {
  g_status.dwCurrentState = state;
  SetServiceStatus(g_handle, &g_status);
}

void Handler(DWORD control) {
  // A "stopping" service stays STOP_PENDING until control 200.
  if (control == SERVICE_CONTROL_STOP && g_mode == L"stopping") {
    Report(SERVICE_STOP_PENDING);
    return;
  }
  if (control == SERVICE_CONTROL_STOP || control == 200) {
    g_stop = true;
    return;
  }
  SetServiceStatus(g_handle, &g_status);
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
  g_mode = argc > 1 ? argv[1] : L"running";
  g_handle = RegisterServiceCtrlHandlerW(argv[0], Handler);
  if (!g_handle) return;
  if (g_mode == L"running" || g_mode == L"stopping") Report(SERVICE_RUNNING);
  if (g_mode == L"paused") {
    g_status.dwControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    Report(SERVICE_PAUSED);
  }
  if (g_mode == L"starting") Report(SERVICE_START_PENDING);
  for (int i = 0; i < 3000 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_status.dwControlsAccepted = 0;
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L"test"), ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 10;
}
