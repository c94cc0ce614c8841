// Test helpers: a temporary folder named by an environment variable, and a
// service database of its own for each test.
//
// xTTempFolder makes a fresh folder /tmp/<prefix>.XXXXXX with the given mode
// and, when a variable is named, sets it to the folder's path for as long as
// it lives; at its end the folder is removed and the variable is what it was.
//
// xTTempServiceRoot makes a fresh folder /tmp/<prefix>.XXXXXX (mode 0755)
// and points $TARN_SCM_ROOT at it for as long as it lives, so that the
// service manager calls of the test, and the service programs they start,
// use it and nothing else. Its end leaves nothing behind: every service
// process still running in it is killed, the handles it gave are closed, the
// folder is removed and $TARN_SCM_ROOT is what it was before.
//
// One at a time in a process (the variable is process-wide); not safe from
// several threads. The constructor throws std::system_error when the folder
// cannot be made.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/scm/scm.h"

namespace scm::testing {

class xTTempFolder {
 public:
  // `variable` may be null: then no variable is set.
  xTTempFolder(const std::string& prefix, const char* variable, unsigned mode);
  ~xTTempFolder();
  xTTempFolder(const xTTempFolder&) = delete;
  xTTempFolder& operator=(const xTTempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string variable_;
  bool had_value_ = false;
  std::string old_value_;
};

class xTTempServiceRoot {
 public:
  explicit xTTempServiceRoot(const std::string& prefix = "scm_root");
  ~xTTempServiceRoot();
  xTTempServiceRoot(const xTTempServiceRoot&) = delete;
  xTTempServiceRoot& operator=(const xTTempServiceRoot&) = delete;

  const std::string& path() const { return folder_.path(); }

  // The manager with all access, opened on first use and kept; null (the
  // code in GetLastError) when it cannot be opened.
  SC_HANDLE Manager();

  // Installs `program` (a command line: path and arguments) as an
  // own-process service. The handle has all access and is closed at the
  // end; null with the code in GetLastError when the install fails.
  SC_HANDLE Install(const std::wstring& name, const std::wstring& program,
                    DWORD start = SERVICE_DEMAND_START, const wchar_t* display = nullptr);
  // The handles Install gave and Uninstall did not take back, in order.
  const std::vector<SC_HANDLE>& Installed() const { return installed_; }
  // Deletes the service of a handle Install gave and closes the handle.
  void Uninstall(SC_HANDLE service);

  // Whether the service reaches `state` within `limit` (polled).
  static bool WaitState(SC_HANDLE service, DWORD state,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Ends the process of every service of the database at `root` that still
  // runs: it is given `grace` to end by itself, then killed; bounded.
  static void EndServiceProcesses(const std::string& root,
                                  std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  xTTempFolder folder_;
  SC_HANDLE manager_ = nullptr;
  std::vector<SC_HANDLE> installed_;
};

}  // namespace scm::testing
