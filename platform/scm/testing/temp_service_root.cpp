#include "platform/scm/testing/temp_service_root.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/scm/scm_store.h"

namespace scm::testing {

using namespace std::chrono_literals;

xTTempFolder::xTTempFolder(const std::string& prefix, const char* variable, unsigned mode) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = tmpl;
  chmod(path_.c_str(), mode);
  if (!variable) return;
  variable_ = variable;
  if (const char* old = std::getenv(variable)) {
    had_value_ = true;
    old_value_ = old;
  }
  setenv(variable, path_.c_str(), 1);
}

xTTempFolder::~xTTempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (variable_.empty()) return;
  if (had_value_)
    setenv(variable_.c_str(), old_value_.c_str(), 1);
  else
    unsetenv(variable_.c_str());
}

// Readable by all, as the real database is: tests that run checks as an
// ordinary user must reach it.
xTTempServiceRoot::xTTempServiceRoot(const std::string& prefix) : folder_(prefix, "TARN_SCM_ROOT", 0755) {}

xTTempServiceRoot::~xTTempServiceRoot() {
  // No service process may outlive its test.
  EndServiceProcesses(path());
  for (SC_HANDLE h : installed_) CloseServiceHandle(h);
  if (manager_) CloseServiceHandle(manager_);
}

SC_HANDLE xTTempServiceRoot::Manager() {
  if (!manager_) manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  return manager_;
}

SC_HANDLE xTTempServiceRoot::Install(const std::wstring& name, const std::wstring& program, DWORD start,
                                     const wchar_t* display) {
  SC_HANDLE m = Manager();
  if (!m) return nullptr;
  SC_HANDLE h = CreateServiceW(m, name.c_str(), display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                               SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (h) installed_.push_back(h);
  return h;
}

void xTTempServiceRoot::Uninstall(SC_HANDLE service) {
  DeleteService(service);
  CloseServiceHandle(service);
  std::erase(installed_, service);
}

bool xTTempServiceRoot::WaitState(SC_HANDLE service, DWORD state, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    SERVICE_STATUS s{};
    if (QueryServiceStatus(service, &s) && s.dwCurrentState == state) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void xTTempServiceRoot::EndServiceProcesses(const std::string& root, std::chrono::milliseconds grace) {
  scm::store::Database db(root);
  for (const auto& key : db.Keys()) {
    const auto kill_after = std::chrono::steady_clock::now() + grace;
    const auto give_up = kill_after + 3s;
    while (db.IsAlive(key) && std::chrono::steady_clock::now() < give_up) {
      pid_t pid = db.ReadStatusRaw(key).pid;
      if (pid > 0 && std::chrono::steady_clock::now() >= kill_after) kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
  }
}

}  // namespace scm::testing
