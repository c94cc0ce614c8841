// The service manager on a temporary database, with the tiny service program
// scm_test_service (built beside this test) as the service.
#include "platform/scm/scm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/core/testing/unprivileged.h"
#include "platform/scm/scm_store.h"
#include "platform/scm/testing/temp_service_root.h"

using namespace std::chrono_literals;

namespace {

// Returns the folder of the running test binary, which is where scm_test_service and tarn-scm are
// built. If readlink fails, the text and so the result are empty.
std::string ProgramFolder() {
  char buf[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.find_last_of('/'));
}

// A missing file gives an empty string, so tests can compare contents without checking first that
// the file exists.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = db_.path();
    // The first limit bounds a start and the second a control; ServiceThatNeverConnectsIsEnded and
    // ControlThatTakesTooLongTimesOut each lower one of them.
    scm::SetWaitTimes(5000ms, 3000ms);
    service_ = ProgramFolder() + "/scm_test_service";
    mgr_ = db_.Manager();
    // A null manager fails setup at once, so no test runs without a database.
    ASSERT_NE(mgr_, nullptr) << GetLastError();
  }
  // The database's end then kills what still runs and closes its own handles.
  void TearDown() override {
    for (SC_HANDLE h : handles_) CloseServiceHandle(h);
  }

  SC_HANDLE Install(const std::wstring& name, const std::string& path = "",
                    DWORD start = SERVICE_DEMAND_START, const wchar_t* display = nullptr) {
    // An empty path means the test service program. The UTF-8 path is widened because the layer
    // takes wide texts.
    return db_.Install(name, scm::store::Utf8ToUtf16(path.empty() ? service_ : path), start, display);
  }

  // A link to the test service under another program name.
  std::string Link(const std::string& name) {
    // The link is made in the temporary root. Cases below choose a behaviour of the test service
    // only by the name it was started under.
    std::string p = root_ + "/" + name;
    symlink(service_.c_str(), p.c_str());
    return p;
  }

  static BOOL Start(SC_HANDLE h, std::vector<const wchar_t*> args = {}) {
    // With no arguments a null array is passed rather than the data of an empty vector.
    return StartServiceW(h, static_cast<DWORD>(args.size()), args.empty() ? nullptr : args.data());
  }

  static SERVICE_STATUS Query(SC_HANDLE h) {
    SERVICE_STATUS s{};
    EXPECT_TRUE(QueryServiceStatus(h, &s)) << GetLastError();
    return s;
  }

  static bool WaitState(SC_HANDLE h, DWORD state, std::chrono::milliseconds limit = 5000ms) {
    return scm::testing::xTTempServiceRoot::WaitState(h, state, limit);
  }

  // Right after StartService the service may not have reported yet; this
  // waits until it takes STOP.
  static bool WaitAcceptsStop(SC_HANDLE h) {
    // 500 tries 10 ms apart bound the wait to about five seconds plus the time of the queries.
    for (int i = 0; i < 500; ++i) {
      SERVICE_STATUS s{};
      if (QueryServiceStatus(h, &s) && (s.dwControlsAccepted & SERVICE_ACCEPT_STOP)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  pid_t PidOf(const std::wstring& name) {
    // Reads the stored record without the dead-process correction, so the pid it gives is the one
    // last recorded.
    return scm::store::Database(root_).ReadStatusRaw(scm::store::KeyOf(name)).pid;
  }

  // Each test gets a fresh temporary database; root_ caches its path for building file paths.
  scm::testing::xTTempServiceRoot db_{"scm_test"};
  std::string root_;
  std::string service_;
  SC_HANDLE mgr_ = nullptr;
  std::vector<SC_HANDLE> handles_;  // other handles to close at the end
};

TEST_F(ScmTest, InstallQueryAndChangeConfiguration) {
  SC_HANDLE h = Install(L"Tarnvale2", "", SERVICE_AUTO_START, L"Тарнвейл 2");
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(Query(h).dwCurrentState, SERVICE_STOPPED);

  DWORD needed = 0;
  // A null buffer of size 0 only asks for the size needed.
  EXPECT_FALSE(QueryServiceConfigW(h, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
  // The buffer is made of QUERY_SERVICE_CONFIGW elements, so the texts packed after the struct
  // stay aligned; the extra element covers the rounding down of the division.
  std::vector<QUERY_SERVICE_CONFIGW> buf(needed / sizeof(QUERY_SERVICE_CONFIGW) + 1);
  DWORD again = 0;
  // One byte short still fails and reports the same need, so the size is exact and not an
  // estimate.
  EXPECT_FALSE(QueryServiceConfigW(h, buf.data(), needed - 1, &again));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(again, needed);
  ASSERT_TRUE(QueryServiceConfigW(h, buf.data(), needed, &again));
  const QUERY_SERVICE_CONFIGW& c = buf[0];
  EXPECT_EQ(c.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(c.dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(c.dwErrorControl, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(std::wstring(c.lpBinaryPathName), scm::store::Utf8ToUtf16(service_));
  EXPECT_EQ(std::wstring(c.lpDisplayName), L"Тарнвейл 2");
  // No account was given at install, and the start name still reads LocalSystem.
  EXPECT_EQ(std::wstring(c.lpServiceStartName), L"LocalSystem");
  auto* lo = reinterpret_cast<char*>(buf.data());
  // Every text pointer must fall after the fixed struct and inside the bytes the caller gave,
  // never somewhere else.
  for (wchar_t* p : {c.lpBinaryPathName, c.lpDisplayName, c.lpDependencies}) {
    EXPECT_GE(reinterpret_cast<char*>(p), lo + sizeof(QUERY_SERVICE_CONFIGW));
    EXPECT_LT(reinterpret_cast<char*>(p), lo + needed);
  }

  // Display name: the size is in characters, without the terminator.
  wchar_t name[64] = {};
  DWORD size = 10;  // "Тарнвейл 2" has 10: no room for the terminator
  // The service name is looked up without regard to case.
  EXPECT_FALSE(GetServiceDisplayNameW(mgr_, L"tarnVALE2", name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // On failure, size is the length without the terminator, here 10, so the caller must add one.
  EXPECT_EQ(size, 10u);
  size = 11;
  ASSERT_TRUE(GetServiceDisplayNameW(mgr_, L"TARNVALE2", name, &size));
  // On success, size is the length copied, again without the terminator.
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::wstring(name), L"Тарнвейл 2");

  // Only what is not SERVICE_NO_CHANGE or null changes.
  ASSERT_TRUE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(QueryServiceConfigW(h, buf.data(), needed, &again));
  EXPECT_EQ(buf[0].dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(std::wstring(buf[0].lpDisplayName), L"Тарнвейл 2");
  EXPECT_EQ(std::wstring(buf[0].lpBinaryPathName), scm::store::Utf8ToUtf16(service_));
  // SERVICE_BOOT_START is refused with ERROR_INVALID_PARAMETER, and the stored config stays as it
  // was.
  EXPECT_FALSE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_BOOT_START, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_NE(Install(L"Other"), nullptr);
  // A display name may not equal another service's name either, compared without case: "OTHER" is
  // the name of the service Other.
  EXPECT_FALSE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, L"OTHER"));
  EXPECT_EQ(GetLastError(), ERROR_DUPLICATE_SERVICE_NAME);
  // A display name that is new and unique, in Cyrillic, is stored whole.
  ASSERT_TRUE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, L"Новое имя"));
  size = 64;
  ASSERT_TRUE(GetServiceDisplayNameW(mgr_, L"Tarnvale2", name, &size));
  EXPECT_EQ(std::wstring(name), L"Новое имя");
}

TEST_F(ScmTest, InstallErrors) {
  ASSERT_NE(Install(L"One", "", SERVICE_DEMAND_START, L"First"), nullptr);
  struct Case {
    const wchar_t* name;
    const wchar_t* display;
    DWORD error;
  } cases[] = {
      {L"ONE", nullptr, ERROR_SERVICE_EXISTS},         // names compare case-insensitively
      {L"a/b", nullptr, ERROR_INVALID_NAME},           //
      {L"a\\b", nullptr, ERROR_INVALID_NAME},          //
      {L"", nullptr, ERROR_INVALID_NAME},              //
      {L"..", nullptr, ERROR_INVALID_NAME},            //
      {L"First", nullptr, ERROR_DUPLICATE_SERVICE_NAME},  // another's display name
      {L"Two", L"one", ERROR_DUPLICATE_SERVICE_NAME},     // another's name
      // Texts that UTF-8 cannot hold would be stored changed: a name that
      // could never be opened again.
      {L"Lone\xD800", nullptr, ERROR_INVALID_NAME},        //
      {L"\xDC00Low", nullptr, ERROR_INVALID_NAME},         //
      {L"Swapped\xDE00\xD83D", nullptr, ERROR_INVALID_NAME},  //
      {L"Four", L"Display\xD800", ERROR_INVALID_NAME},     //
  };
  for (const auto& c : cases) {
    // Each refused install returns null and sets exactly the code of its case; the name is printed
    // in UTF-8 for the failure message.
    EXPECT_EQ(Install(c.name, "", SERVICE_DEMAND_START, c.display), nullptr) << scm::store::Utf16ToUtf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << scm::store::Utf16ToUtf8(c.name);
  }
  // A character beyond U+FFFF, as a surrogate pair, is a name like any other.
  const std::wstring pair = L"Smile\xD83D\xDE00";
  // The name with a surrogate pair is stored whole, so it opens again under the same text.
  ASSERT_NE(Install(pair), nullptr) << GetLastError();
  SC_HANDLE again = OpenServiceW(mgr_, pair.c_str(), SERVICE_QUERY_STATUS);
  EXPECT_NE(again, nullptr) << GetLastError();
  CloseServiceHandle(again);
  EXPECT_EQ(OpenServiceW(mgr_, L"Missing", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // "x/.." holds a '/', so it is refused as invalid rather than not found: names are checked
  // before they are looked up.
  EXPECT_EQ(OpenServiceW(mgr_, L"x/..", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  std::wstring path = scm::store::Utf8ToUtf16(service_);
  // Any account other than null is refused with ERROR_INVALID_SERVICE_ACCOUNT.
  EXPECT_EQ(CreateServiceW(mgr_, L"Three", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                           L"someone", nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_ACCOUNT);
  // A shared-process service type is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(CreateServiceW(mgr_, L"Three", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_SHARE_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ScmTest, NamesOfTheLongestLengthWork) {
  // 256 characters take up to 768 bytes in UTF-8, more than a folder name.
  for (wchar_t letter : {L'x', L'Ж'}) {
    // 256 'x' make 256 bytes and 256 'Ж' make 512 bytes in UTF-8. Both are over 200, so both keys
    // are hashed.
    std::wstring name(256, letter);
    SC_HANDLE h = Install(name);
    ASSERT_NE(h, nullptr) << GetLastError();
    // The other case folds to the same text, so it yields the same hashed key.
    std::wstring other_case(256, letter == L'x' ? L'X' : L'ж');
    SC_HANDLE again = OpenServiceW(mgr_, other_case.c_str(), SERVICE_QUERY_STATUS);
    ASSERT_NE(again, nullptr) << GetLastError();
    CloseServiceHandle(again);
    // Starting and stopping show that the control socket and liveness lock work under a hashed
    // folder name.
    ASSERT_TRUE(Start(h)) << GetLastError();
    ASSERT_TRUE(WaitAcceptsStop(h));
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  }
  // 255 'x' shares its first 200 bytes with the 256-'x' name, but the hash of the whole differs,
  // so no service is found.
  std::wstring shorter(255, L'x');
  EXPECT_EQ(OpenServiceW(mgr_, shorter.c_str(), SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ScmTest, BadHandles) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  SERVICE_STATUS s{};
  EXPECT_FALSE(QueryServiceStatus(nullptr, &s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(QueryServiceStatus(mgr_, &s));  // a manager handle is no service handle
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD needed = 0, count = 0;
  // A service handle given where a manager handle is needed fails the same way.
  EXPECT_FALSE(EnumServicesStatusW(h, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SC_HANDLE other = OpenServiceW(mgr_, L"svc", SERVICE_QUERY_STATUS);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(CloseServiceHandle(other));
  // A second close of the same handle fails.
  EXPECT_FALSE(CloseServiceHandle(other));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(QueryServiceStatus(other, &s));  // closed handles stay invalid
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ScmTest, RightsOfAHandle) {
  ASSERT_NE(Install(L"Svc"), nullptr);
  // The handle has only SERVICE_QUERY_STATUS. Each call needing another right is refused with
  // ERROR_ACCESS_DENIED, though the service exists.
  SC_HANDLE q = OpenServiceW(mgr_, L"Svc", SERVICE_QUERY_STATUS);
  ASSERT_NE(q, nullptr);
  handles_.push_back(q);
  SERVICE_STATUS s{};
  DWORD needed = 0;
  EXPECT_FALSE(Start(q));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ControlService(q, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteService(q));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(QueryServiceConfigW(q, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(QueryServiceStatus(q, &s));
  SC_HANDLE connect_only = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(connect_only, nullptr);
  DWORD count = 0;
  // A manager opened with SC_MANAGER_CONNECT alone may not enumerate.
  EXPECT_FALSE(EnumServicesStatusW(connect_only, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count,
                                   nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(connect_only);
  // Only the local machine is accepted, and any database name other than null is refused as
  // invalid.
  EXPECT_EQ(OpenSCManagerW(L"otherhost", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenSCManagerW(nullptr, L"Other", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(ScmTest, StartInterrogateStop) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Start(h, {L"normal", L"extra"})) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  // The test service writes its own name and then its start arguments to args.txt, so the name
  // comes first, as argv[0] would.
  EXPECT_EQ(ReadText(root_ + "/args.txt"), "Svc normal extra");
  EXPECT_FALSE(Start(h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &s)) << GetLastError();
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  // The test service accepts exactly STOP and SHUTDOWN.
  EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  // A control the service does not accept fails, but the current status is still filled in.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_PAUSE, &s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_SHUTDOWN, &s));  // only the system sends it
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Synchronous: the handler's STOP_PENDING report is in the answer.
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING);
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  EXPECT_EQ(Query(h).dwWin32ExitCode, 0u);
  std::memset(&s, 0, sizeof s);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);  // filled also on failure
  // controls.txt lists the controls the handler received, in order: 4 for the interrogate and 1
  // for the first stop. The refused PAUSE, SHUTDOWN and second STOP never reached it.
  EXPECT_EQ(ReadText(root_ + "/controls.txt"), "4\n1\n");

  // And it starts again.
  ASSERT_TRUE(Start(h)) << GetLastError();
  ASSERT_TRUE(WaitAcceptsStop(h));
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
}

TEST_F(ScmTest, ServiceProcessStartsClean) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  // What the caller has must not reach the service: a descriptor without
  // close-on-exec, a blocked and an ignored signal, its environment.
  std::string marker = root_ + "/marker";
  // Opened without O_CLOEXEC, so only the layer itself can keep this descriptor from the service.
  int fd = open(marker.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  // SIGUSR2 is blocked and SIGUSR1 ignored in the caller, to check that the service's process
  // resets both.
  pthread_sigmask(SIG_BLOCK, &usr2, &old);
  auto old_usr1 = signal(SIGUSR1, SIG_IGN);
  setenv("TARN_TEST_PRIVATE", "secret", 1);
  // TARN_REGISTRY is expected to reach the service, while TARN_TEST_PRIVATE is not.
  setenv("TARN_REGISTRY", "/etc/tarnval2/test-registry.ini", 1);
  BOOL started = Start(h);
  // The environment, signals and descriptor are restored before the assert, so a failed start does
  // not leave this test process changed.
  unsetenv("TARN_TEST_PRIVATE");
  unsetenv("TARN_REGISTRY");
  signal(SIGUSR1, old_usr1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(fd);
  ASSERT_TRUE(started) << GetLastError();

  // The test service writes this report, named after its program, at startup.
  std::string report = ReadText(root_ + "/report-scm_test_service.txt");
  EXPECT_NE(report.find("cwd=/\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd0=/dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd1=/dev/null\n"), std::string::npos) << report;
  // Descriptor 4 of the service is its liveness lock file, which it keeps open while it runs.
  EXPECT_NE(report.find("fd4=" + root_ + "/services/svc/live\n"), std::string::npos) << report;
  // The caller's marker path must not appear among the service's descriptors.
  EXPECT_EQ(report.find(marker), std::string::npos) << report;
  EXPECT_NE(report.find("blocked_usr2=0\n"), std::string::npos);
  EXPECT_NE(report.find("ignored_usr1=0\n"), std::string::npos);
  // The layer adds TARN_SCM_SERVICE and TARN_SCM_ROOT and sets PATH to the fixed list below.
  EXPECT_NE(report.find("env TARN_SCM_SERVICE=Svc\n"), std::string::npos) << report;
  EXPECT_NE(report.find("env TARN_SCM_ROOT=" + root_ + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("env TARN_REGISTRY=/etc/tarnval2/test-registry.ini\n"), std::string::npos) << report;
  EXPECT_NE(report.find("env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
            std::string::npos);
  EXPECT_EQ(report.find("TARN_TEST_PRIVATE"), std::string::npos) << report;
  // Detached by a double fork: not our child, in a session of its own that
  // it does not lead, so it can never take a terminal.
  auto number = [&report](const std::string& key) {
    // The search starts with a newline so that "pid" cannot match inside "ppid". The offset
    // key.size() + 2 skips the newline and the '='; a missing key gives -1.
    size_t at = report.find("\n" + key + "=");
    return at == std::string::npos ? -1L : std::stol(report.substr(at + key.size() + 2));
  };
  EXPECT_GT(number("pid"), 0) << report;
  EXPECT_NE(number("ppid"), static_cast<long>(getpid()));
  EXPECT_NE(number("sid"), static_cast<long>(getsid(0)));
  // The session id differs from the service's pid, so the service does not lead its session.
  EXPECT_NE(number("sid"), number("pid"));
  EXPECT_GT(number("sid"), 0);
  SERVICE_STATUS s{};
  ASSERT_TRUE(WaitAcceptsStop(h));
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
}

TEST_F(ScmTest, DatabaseDeepInTheFileSystem) {
  // The control socket's path no longer fits a socket address.
  std::string deep = root_ + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(deep);
  // Points a new manager at the deep root, whose services/deep/control path is too long for a
  // plain socket address.
  setenv("TARN_SCM_ROOT", deep.c_str(), 1);
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  std::wstring path = scm::store::Utf8ToUtf16(service_);
  SC_HANDLE h = CreateServiceW(m, L"Deep", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_TRUE(Start(h)) << GetLastError();
  EXPECT_TRUE(WaitState(h, SERVICE_RUNNING));
  SERVICE_STATUS s{};
  EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
  // This database is not the fixture's, so its service processes are ended here, within 2000 ms.
  scm::testing::xTTempServiceRoot::EndServiceProcesses(deep, 2000ms);
  CloseServiceHandle(h);
  CloseServiceHandle(m);
}

TEST_F(ScmTest, StopWhileStartingStoppingAndBack) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  SERVICE_STATUS s{};
  // STOP reaches a service that is still START_PENDING and accepts it.
  ASSERT_TRUE(Start(h, {L"slowstart"})) << GetLastError();
  ASSERT_TRUE(WaitAcceptsStop(h));
  EXPECT_EQ(Query(h).dwCurrentState, SERVICE_START_PENDING);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING);
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));

  // A second STOP while stopping is refused with the pending status.
  ASSERT_TRUE(Start(h, {L"stuckstop"})) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  std::memset(&s, 0, sizeof s);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING);
  // STOP_PENDING back to RUNNING is a transition like any other.
  ASSERT_TRUE(ControlService(h, 201, &s)) << GetLastError();
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  // Control 200, sent after a new STOP, is followed by STOPPED in this test.
  ASSERT_TRUE(ControlService(h, 200, &s));
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
}

TEST_F(ScmTest, StartFailures) {
  // Writes a file in the root with the given text and mode and returns its path.
  auto file = [this](const char* name, const char* text, mode_t mode) {
    std::string p = root_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  };
  struct Case {
    const wchar_t* name;
    std::string path;
    DWORD error;
    bool launched;  // refused after the process was made: the record says why
  } cases[] = {
      {L"Missing", root_ + "/nothing-here", ERROR_FILE_NOT_FOUND, false},
      {L"Plain", file("plain", "not a program\n", 0644), ERROR_ACCESS_DENIED, false},
      {L"Exits", Link("svc_exit"), ERROR_PROCESS_ABORTED, true},
      // These pass the checks before the start and are refused by exec:
      // its report must win over the end of the process.
      {L"Text", file("text", "not a program either\n", 0755), ERROR_ACCESS_DENIED, true},
      {L"Script", file("script", "#!/nonexistent/interpreter\n", 0755), ERROR_FILE_NOT_FOUND, true},
  };
  for (const auto& c : cases) {
    SC_HANDLE h = Install(c.name, c.path);
    ASSERT_NE(h, nullptr);
    // Five tries each show that a failed start leaves nothing behind: the same error, STOPPED, and
    // the same exit code each time.
    for (int attempt = 0; attempt < 5; ++attempt) {
      EXPECT_FALSE(Start(h));
      EXPECT_EQ(GetLastError(), c.error) << c.path << " attempt " << attempt;
      EXPECT_EQ(Query(h).dwCurrentState, SERVICE_STOPPED) << c.path;
      EXPECT_EQ(Query(h).dwWin32ExitCode, c.launched ? c.error : 0u) << c.path;
    }
  }

  // A disabled service is refused with ERROR_SERVICE_DISABLED.
  SC_HANDLE off = Install(L"Off", "", SERVICE_DISABLED);
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(Start(off));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);

  // A program that drops the descriptor but lives on is no service: it is
  // ended, so it holds no liveness lock and the next start is tried again.
  SC_HANDLE drop = Install(L"Drop", Link("svc_closefd"));
  ASSERT_NE(drop, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(Start(drop));
    EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED) << attempt;
  }
  // "drop" is the key of the name Drop; no process holds its liveness lock after the two failed
  // starts.
  EXPECT_FALSE(scm::store::Database(root_).IsAlive("drop"));
}

TEST_F(ScmTest, ServiceThatNeverConnectsIsEnded) {
  // A start wait of 700 ms makes the wait for the never-connecting service end quickly.
  scm::SetWaitTimes(700ms, 3000ms);
  SC_HANDLE h = Install(L"Mute", Link("svc_noconnect"));
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(Start(h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  SERVICE_STATUS s = Query(h);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_FALSE(scm::store::Database(root_).IsAlive("mute"));  // the process was ended
}

TEST_F(ScmTest, ServiceThatStopsDuringItsStart) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  // StartService succeeds once the dispatcher has connected. The service then reports STOPPED with
  // service-specific code 7.
  ASSERT_TRUE(Start(h, {L"failstart"})) << GetLastError();  // connected, whatever came after
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  SERVICE_STATUS s = Query(h);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(s.dwServiceSpecificExitCode, 7u);
}

TEST_F(ScmTest, MainReturningWithoutStoppedIsRecorded) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  // With noreport the service's main returns without reporting STOPPED; the record still ends
  // STOPPED.
  ASSERT_TRUE(Start(h, {L"noreport"})) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  // Polls up to about 2 s for the dispatcher's process to let go of the liveness lock.
  for (int i = 0; i < 200 && scm::store::Database(root_).IsAlive("svc"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(scm::store::Database(root_).IsAlive("svc"));  // the dispatcher returned
}

TEST_F(ScmTest, ReportsAfterStoppedAreRefused) {
  // Once STOPPED is recorded the dispatcher serves no more controls, so a
  // later report could leave a service that cannot be stopped, or bury the
  // exit codes of its stop. Either thread may be the one that reports late.
  struct Case {
    const wchar_t* mode;
    DWORD specific;  // the exit code the STOPPED report carried
  } cases[] = {{L"latepending", 9}, {L"laterunning", 8}};
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  for (const auto& c : cases) {
    const std::string mode = scm::store::Utf16ToUtf8(c.mode);
    // late.txt is removed so each case reads only its own late result.
    std::remove((root_ + "/late.txt").c_str());
    ASSERT_TRUE(Start(h, {c.mode})) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING)) << mode;
    SERVICE_STATUS s{};
    // The result is not checked here; the test checks what the late report got and what the record
    // keeps.
    ControlService(h, SERVICE_CONTROL_STOP, &s);
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED)) << mode;
    scm::store::Database db(root_);
    for (int i = 0; i < 500 && db.IsAlive("svc"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(db.IsAlive("svc")) << mode << ": the dispatcher returned";
    // The late SetServiceStatus must have failed with ERROR_INVALID_HANDLE.
    EXPECT_EQ(ReadText(root_ + "/late.txt"), std::to_string(ERROR_INVALID_HANDLE)) << mode;
    s = Query(h);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED) << mode;
    // The codes of the STOPPED report survive: the late report did not overwrite them.
    EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR) << mode;
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.specific) << mode;
  }
}

TEST_F(ScmTest, KilledServiceReadsAsStopped) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Start(h)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  pid_t pid = PidOf(L"Svc");
  ASSERT_GT(pid, 0);
  // SIGKILL leaves no holder of the liveness lock, so the next read corrects RUNNING to STOPPED
  // with ERROR_PROCESS_ABORTED.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  EXPECT_EQ(Query(h).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  SERVICE_STATUS s{};
  // The corrected record makes STOP fail as not active instead of trying a dead control socket.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(Start(h)) << GetLastError();  // and can be started again
  ASSERT_TRUE(WaitAcceptsStop(h));
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
}

TEST_F(ScmTest, ControlThatTakesTooLongTimesOut) {
  // A control wait of 300 ms is shorter than the slowhandler handler needs, so the interrogate
  // times out.
  scm::SetWaitTimes(5000ms, 300ms);
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Start(h, {L"slowhandler"})) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  SERVICE_STATUS s{};
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  // The status is filled even on timeout, with the recorded RUNNING state.
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  // The limit is raised again so that STOP can complete.
  scm::SetWaitTimes(5000ms, 5000ms);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
}

TEST_F(ScmTest, SigtermIsShutdown) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Start(h)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  // SIGTERM to the service process is delivered to the handler as SHUTDOWN, control 5 in
  // controls.txt. The service then stops with exit code 0.
  ASSERT_EQ(kill(PidOf(L"Svc"), SIGTERM), 0);
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  EXPECT_EQ(Query(h).dwWin32ExitCode, 0u);
  EXPECT_EQ(ReadText(root_ + "/controls.txt"), "5\n");

  // A service that does not accept SHUTDOWN just ends.
  ASSERT_TRUE(Start(h, {L"noshutdown"})) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  ASSERT_EQ(kill(PidOf(L"Svc"), SIGTERM), 0);
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  EXPECT_EQ(Query(h).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
}

TEST_F(ScmTest, DeleteWhileRunningWaitsForTheProcess) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Start(h)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  // A running service is only marked. The name stays taken, also in another case, and its config
  // can no longer change.
  ASSERT_TRUE(DeleteService(h)) << GetLastError();
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(Install(L"SVC"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  // The dispatcher's exit completes the deletion.
  SC_HANDLE gone = nullptr;
  // Polls up to about 5 s until the name no longer opens; the loop ends with gone null on success.
  for (int i = 0; i < 500; ++i) {
    gone = OpenServiceW(mgr_, L"Svc", SERVICE_QUERY_STATUS);
    if (!gone) break;
    CloseServiceHandle(gone);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The old handle still refers to the deleted service, even after the name is freed.
  EXPECT_FALSE(Start(h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // Once deletion is complete, the name is free for a new install.
  EXPECT_NE(Install(L"Svc"), nullptr) << GetLastError();
}

TEST_F(ScmTest, DeletionCompletesWhenTheProcessIsFoundDead) {
  // Two services marked while running, then killed: the next start or
  // query of each finds the process dead and completes the deletion.
  SC_HANDLE by_start = Install(L"One");
  SC_HANDLE by_query = Install(L"Two");
  ASSERT_TRUE(by_start && by_query);
  for (SC_HANDLE h : {by_start, by_query}) {
    ASSERT_TRUE(Start(h)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    ASSERT_TRUE(DeleteService(h));
    EXPECT_FALSE(Start(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  }
  scm::store::Database db(root_);
  for (const wchar_t* name : {L"One", L"Two"}) {
    // PidOf reads the raw record, so it still has the pid to kill after the service is marked.
    ASSERT_EQ(kill(PidOf(name), SIGKILL), 0);
    // Waits, up to about 3 s, until the killed process no longer holds its liveness lock.
    for (int i = 0; i < 300 && db.IsAlive(scm::store::KeyOf(name)); ++i) std::this_thread::sleep_for(10ms);
  }
  // A start on the marked service finds its process dead and completes the deletion, but still
  // reports ERROR_SERVICE_MARKED_FOR_DELETE.
  EXPECT_FALSE(Start(by_start));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS s{};
  // A query of the other service succeeds with the corrected record, and that read also completes
  // its deletion.
  EXPECT_TRUE(QueryServiceStatus(by_query, &s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  for (const wchar_t* name : {L"One", L"Two"}) {
    EXPECT_EQ(OpenServiceW(mgr_, name, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  }
}

TEST_F(ScmTest, DeleteStoppedAtOnce) {
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  // A stopped service is removed at once instead of only being marked.
  ASSERT_TRUE(DeleteService(h));
  EXPECT_EQ(OpenServiceW(mgr_, L"Svc", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS s{};
  // A handle to a removed service reports it as marked for deletion, not as missing.
  EXPECT_FALSE(QueryServiceStatus(h, &s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(scm::store::Database(root_).Keys().empty());
}

TEST_F(ScmTest, EnumerationAndBufferProbes) {
  ASSERT_NE(Install(L"beta", "", SERVICE_DEMAND_START, L"Бета"), nullptr);
  SC_HANDLE alpha = Install(L"Alpha");
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(Install(L"gamma"), nullptr);
  // The A form also looks names up without regard to case. This handle has only start and stop
  // rights and is closed in TearDown.
  SC_HANDLE a = OpenServiceA(mgr_, "ALPHA", SERVICE_START | SERVICE_STOP);
  ASSERT_NE(a, nullptr);
  handles_.push_back(a);
  LPCSTR args[] = {"normal"};
  ASSERT_TRUE(StartServiceA(a, 1, args)) << GetLastError();
  ASSERT_TRUE(WaitState(alpha, SERVICE_RUNNING));

  // count starts at 7 to show that a failing probe resets it to 0.
  DWORD needed = 0, count = 7, resume = 0;
  EXPECT_FALSE(EnumServicesStatusW(mgr_, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(count, 0u);
  // One extra element covers the rounding down of the division.
  std::vector<ENUM_SERVICE_STATUSW> buf(needed / sizeof(ENUM_SERVICE_STATUSW) + 1);
  ASSERT_TRUE(EnumServicesStatusW(mgr_, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(), needed, &needed, &count,
                                  nullptr));
  ASSERT_EQ(count, 3u);
  const char* lo = reinterpret_cast<const char*>(buf.data());
  std::vector<std::wstring> names;
  for (DWORD i = 0; i < count; ++i) {
    names.push_back(buf[i].lpServiceName);
    EXPECT_GE(reinterpret_cast<const char*>(buf[i].lpDisplayName), lo);  // inside the caller's buffer
    EXPECT_LT(reinterpret_cast<const char*>(buf[i].lpDisplayName), lo + buf.size() * sizeof buf[0]);
  }
  // The records come in this order, each name as it was installed.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
  EXPECT_EQ(std::wstring(buf[1].lpDisplayName), L"Бета");
  EXPECT_EQ(buf[0].ServiceStatus.dwCurrentState == SERVICE_STOPPED, false);

  // Room for one record: the rest follows with the resume handle.
  DWORD one = static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUSW) + 6 * sizeof(wchar_t) * 2);
  EXPECT_FALSE(EnumServicesStatusW(mgr_, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(), one, &needed, &count,
                                   &resume));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(count, 1u);
  // resume holds the index of the next record to return, here 1.
  EXPECT_EQ(resume, 1u);
  // Passing the same resume value returns the two remaining records, beta first.
  ASSERT_TRUE(EnumServicesStatusW(mgr_, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(), needed, &needed, &count,
                                  &resume));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::wstring(buf[0].lpServiceName), L"beta");

  // 4 is not an accepted state filter.
  EXPECT_FALSE(EnumServicesStatusW(mgr_, SERVICE_WIN32, 4, nullptr, 0, &needed, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A null needed pointer is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(EnumServicesStatusW(mgr_, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, nullptr, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The state filter, and the A form with Windows-1251 texts.
  ASSERT_TRUE(EnumServicesStatusW(mgr_, SERVICE_WIN32, SERVICE_ACTIVE, buf.data(),
                                  static_cast<DWORD>(buf.size() * sizeof buf[0]), &needed, &count, nullptr));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::wstring(buf[0].lpServiceName), L"Alpha");
  std::vector<ENUM_SERVICE_STATUSA> abuf(16);
  // SERVICE_INACTIVE returns the two stopped services, beta first.
  ASSERT_TRUE(EnumServicesStatusA(mgr_, SERVICE_WIN32, SERVICE_INACTIVE, abuf.data(),
                                  static_cast<DWORD>(abuf.size() * sizeof abuf[0]), &needed, &count, nullptr));
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(abuf[0].lpServiceName, "beta");
  EXPECT_STREQ(abuf[0].lpDisplayName, "\xC1\xE5\xF2\xE0");  // "Бета" in Windows-1251
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(a, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  ASSERT_TRUE(WaitState(alpha, SERVICE_STOPPED));
}

std::string RunTool(const std::string& tool, const std::string& args, int* rc) {
  std::string out;
  // Runs through the shell with stderr merged into the output. If popen fails, the output is empty
  // and *rc is left as it was.
  FILE* p = popen((tool + " " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST_F(ScmTest, BootCommandStartsAutomaticServices) {
  SC_HANDLE a = Install(L"AutoOne", "", SERVICE_AUTO_START);
  SC_HANDLE d = Install(L"ByHand", "", SERVICE_DEMAND_START);
  SC_HANDLE off = Install(L"Off", "", SERVICE_DISABLED);
  ASSERT_TRUE(a && d && off);
  std::string tool = ProgramFolder() + "/tarn-scm";
  int rc = -1;
  // boot starts only automatic services and prints "started" followed by the name.
  std::string out = RunTool(tool, "boot", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("started AutoOne"), std::string::npos) << out;
  // The automatic service may still be starting, so the test only checks that it is not stopped.
  EXPECT_EQ(Query(a).dwCurrentState == SERVICE_STOPPED, false);
  EXPECT_EQ(Query(d).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Query(off).dwCurrentState, SERVICE_STOPPED);
  out = RunTool(tool, "boot", &rc);  // running services are left alone
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("started"), std::string::npos) << out;

  out = RunTool(tool, "list", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("AutoOne"), std::string::npos) << out;
  EXPECT_NE(out.find("ByHand"), std::string::npos) << out;
  // show finds the service without regard to case but prints its name as installed.
  out = RunTool(tool, "show byhand", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("name:               ByHand\n"), std::string::npos) << out;  // as installed
  EXPECT_NE(out.find("start type:         demand"), std::string::npos) << out;
  // An unknown service gives exit code 1 and a "does not exist" message.
  out = RunTool(tool, "show Nobody", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("does not exist"), std::string::npos) << out;
  struct Usage {
    const char* args;
    int rc;
  } usages[] = {{"", 2}, {"show", 2}, {"list extra", 2}, {"--help", 0}, {"-h", 0}};
  for (const auto& u : usages) {
    EXPECT_EQ(RunTool(tool, u.args, &rc).find("usage"), 0u) << u.args;
    EXPECT_EQ(rc, u.rc) << u.args;
  }

  SERVICE_STATUS s{};
  // boot may return while the start is still pending, so the test waits for RUNNING before
  // stopping.
  ASSERT_TRUE(WaitState(a, SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(a, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  ASSERT_TRUE(WaitState(a, SERVICE_STOPPED));
}

// Runs `body` in a child process as nobody; its result, or -1 when the
// child could not become nobody.
template <typename Body>
int AsNobody(Body body) {
  std::string why;
  // The reason text of RunUnprivileged is dropped; only the number comes back.
  return kel::testing::RunUnprivileged(body, &why);
}

TEST_F(ScmTest, UnprivilegedUserGetsAccessDenied) {
  // Becoming nobody needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  // Only plain calls here: the result is the number of the first check
  // that failed.
  int first_failed = AsNobody([] {
    // A manager with full access is refused with ERROR_ACCESS_DENIED, while connect and enumerate
    // are allowed.
    if (OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) || GetLastError() != ERROR_ACCESS_DENIED) return 1;
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (!m) return 2;
    // Each right beyond querying is refused when the service is opened, not later when it is used.
    for (DWORD right : {DWORD{SERVICE_START}, DWORD{SERVICE_STOP}, DWORD{DELETE}, DWORD{SERVICE_CHANGE_CONFIG},
                        DWORD{SERVICE_ALL_ACCESS}}) {
      if (OpenServiceW(m, L"Svc", right) || GetLastError() != ERROR_ACCESS_DENIED) return 3;
    }
    if (CreateServiceW(m, L"Mine", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr) ||
        GetLastError() != ERROR_ACCESS_DENIED)
      return 4;
    // The query rights are granted, and the status reads STOPPED.
    SC_HANDLE s = OpenServiceW(m, L"Svc", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (!s) return 5;
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s, &st) || st.dwCurrentState != SERVICE_STOPPED) return 6;
    // A start through a handle without the right is refused.
    if (StartServiceW(s, 0, nullptr) || GetLastError() != ERROR_ACCESS_DENIED) return 7;
    DWORD needed = 0, count = 0;
    // ERROR_MORE_DATA on a null buffer shows that the enumeration got past the access checks.
    if (EnumServicesStatusW(m, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, nullptr) ||
        GetLastError() != ERROR_MORE_DATA)
      return 8;
    return 0;
  });
  EXPECT_EQ(first_failed, 0) << "first failed check";
}

TEST_F(ScmTest, OtherUsersCanNeitherHoldNorFakeTheLocks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  SC_HANDLE h = Install(L"Svc");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Start(h)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  pid_t pid = PidOf(L"Svc");
  ASSERT_GT(pid, 0);

  // Nothing is writable by others; locks and socket are root's alone.
  std::string dir = root_ + "/services/svc";
  // Mask 022: neither group nor others may write these folders and records.
  for (const std::string& p : {root_ + "/services", dir, dir + "/config", dir + "/status"}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 022, 0u) << p;
  }
  // Mask 077: group and others get no access at all to the locks and the control socket.
  for (const std::string& p : {root_ + "/.lock", dir + "/lock", dir + "/live", dir + "/control"}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 077, 0u) << p;
  }

  // A lock that another user could open, they could hold (flock ignores the
  // open mode): the manager would hang, or a dead service would look alive.
  auto query = [](SERVICE_STATUS* s) {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE q = m ? OpenServiceW(m, L"Svc", SERVICE_QUERY_STATUS) : nullptr;
    bool ok = q && QueryServiceStatus(q, s);
    if (q) CloseServiceHandle(q);
    if (m) CloseServiceHandle(m);
    return ok;
  };
  int first_failed = AsNobody([&] {
    // Each lock file must fail to open with EACCES, so nobody cannot take any of them.
    for (const std::string& p : {root_ + "/.lock", dir + "/lock", dir + "/live"})
      if (open(p.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 1;
    scm::store::SocketAddress addr;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    // nobody must not be able to connect to the control socket.
    if (fd < 0 || !addr.Set(dir, "control") || connect(fd, addr.addr(), addr.len()) == 0) return 2;
    SERVICE_STATUS s{};
    // nobody still reads the service as RUNNING: without access to the lock, it checks that the
    // recorded process exists.
    if (!query(&s) || s.dwCurrentState != SERVICE_RUNNING) return 3;
    return 0;
  });
  EXPECT_EQ(first_failed, 0);

  // Killed: another user, who cannot test the lock, still reads it as dead.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  scm::store::Database db(root_);
  // Waits until the killed process has let go of the liveness lock.
  for (int i = 0; i < 300 && db.IsAlive("svc"); ++i) std::this_thread::sleep_for(10ms);
  first_failed = AsNobody([&] {
    SERVICE_STATUS s{};
    if (!query(&s)) return 1;
    // nobody, unable to open the lock, finds the recorded process gone and reads STOPPED with
    // ERROR_PROCESS_ABORTED.
    if (s.dwCurrentState != SERVICE_STOPPED || s.dwWin32ExitCode != ERROR_PROCESS_ABORTED) return 2;
    return 0;
  });
  EXPECT_EQ(first_failed, 0);
  EXPECT_EQ(db.ReadStatusRaw("svc").status.dwCurrentState, SERVICE_RUNNING);  // nobody wrote it
  // The root's query corrects the record, since root may write.
  EXPECT_EQ(Query(h).dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ScmTest, BootAsAnotherUserTriesOnlyAutomaticServices) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  ASSERT_NE(Install(L"AutoOne", "", SERVICE_AUTO_START), nullptr);
  ASSERT_NE(Install(L"ByHand", "", SERVICE_DEMAND_START), nullptr);
  ASSERT_NE(Install(L"Off", "", SERVICE_DISABLED), nullptr);
  std::string tool = ProgramFolder() + "/tarn-scm";
  std::string out;
  int rc = -1;
  int first_failed = AsNobody([&] {
    out = RunTool(tool, "boot", &rc);
    // As nobody, boot exits with 1 and reports access denied for AutoOne. The demand and disabled
    // services are never tried.
    if (rc != 1) return 1;
    if (out.find("AutoOne: Access is denied.") == std::string::npos) return 2;
    if (out.find("ByHand") != std::string::npos || out.find("Off") != std::string::npos) return 3;
    return 0;
  });
  EXPECT_EQ(first_failed, 0);
}

TEST_F(ScmTest, DamagedServiceFoldersCanBeRemoved) {
  // What a crash, a full disk or a hand can leave: no configuration, one
  // that cannot be read, one of another service, a file, a link.
  std::string services = root_ + "/services";
  std::string outside = root_ + "/outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/keep") << "x";
  struct Case {
    const wchar_t* name;
    std::function<void(const std::string& dir)> damage;
  } cases[] = {
      {L"NoConfig", [](const std::string& dir) { std::remove((dir + "/config").c_str()); }},
      {L"Garbage", [](const std::string& dir) { std::ofstream(dir + "/config") << "\x01\x02 not a config"; }},
      {L"Moved", [&](const std::string& dir) { std::filesystem::rename(services + "/other", dir); }},
      {L"File", [](const std::string& dir) { std::ofstream(dir) << "stray"; }},
      {L"Link", [&](const std::string& dir) { std::filesystem::create_directory_symlink(outside, dir); }},
  };
  std::string tool = ProgramFolder() + "/tarn-scm";
  for (const auto& c : cases) {
    const std::string name = scm::store::Utf16ToUtf8(c.name);
    const std::string key = scm::store::KeyOf(c.name);
    std::string dir = services + "/" + key;
    SC_HANDLE made = Install(c.name);
    ASSERT_NE(made, nullptr) << name;
    // For Moved, Other is installed and this service's folder removed; the damage then renames
    // Other's folder into its place.
    if (name == "Moved") {
      ASSERT_NE(Install(L"Other"), nullptr);
      std::filesystem::remove_all(dir);
    } else if (name == "File" || name == "Link") {
      // File and Link need the place empty before the damage puts a file or a link there.
      std::filesystem::remove_all(dir);
    }
    c.damage(dir);

    // No service, but the name's place is taken.
    DWORD needed = 0, count = 0;
    std::vector<ENUM_SERVICE_STATUSW> buf(16);
    ASSERT_TRUE(EnumServicesStatusW(mgr_, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(),
                                    static_cast<DWORD>(buf.size() * sizeof buf[0]), &needed, &count, nullptr));
    // A damaged place is never listed as a service.
    for (DWORD i = 0; i < count; ++i) EXPECT_NE(std::wstring(buf[i].lpServiceName), c.name) << name;
    // The place is still taken, so installing the name again fails with ERROR_SERVICE_EXISTS.
    EXPECT_EQ(Install(c.name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS) << name;
    int rc = -1;
    std::string out = RunTool(tool, "list", &rc);
    EXPECT_EQ(rc, 0) << name;
    // list pads the key with spaces to 25 characters before DAMAGED; for example, the key
    // "noconfig" has 8 bytes and gets 17 spaces.
    EXPECT_NE(out.find(key + std::string(24 - key.size() + 1, ' ') + "DAMAGED"), std::string::npos)
        << name << "\n" << out;
    out = RunTool(tool, "show " + name, &rc);
    EXPECT_EQ(rc, 1) << name;
    EXPECT_NE(out.find("DAMAGED"), std::string::npos) << name << "\n" << out;

    // Only deletion works on it; then the name is free again.
    SC_HANDLE h = OpenServiceW(mgr_, c.name, SERVICE_ALL_ACCESS);
    ASSERT_NE(h, nullptr) << name << " " << GetLastError();
    handles_.push_back(h);
    SERVICE_STATUS s{};
    // Query and start both fail with ERROR_INVALID_DATA, since no readable config is there.
    EXPECT_FALSE(QueryServiceStatus(h, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << name;
    EXPECT_FALSE(Start(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << name;
    // There is no process, so deletion removes the place at once; a second delete reports it as
    // marked.
    ASSERT_TRUE(DeleteService(h)) << name << " " << GetLastError();
    EXPECT_FALSE(DeleteService(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE) << name;
    std::error_code ec;
    // symlink_status is used so that a leftover link counts as existing even if it no longer
    // points anywhere.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) << name;
    EXPECT_EQ(OpenServiceW(mgr_, c.name, SERVICE_QUERY_STATUS), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST) << name;
    EXPECT_NE(Install(c.name), nullptr) << name << " " << GetLastError();
  }
  EXPECT_EQ(ReadText(outside + "/keep"), "x");  // a link is removed, not followed
}

TEST(ScmInstall, TheBootUnitNamesTheInstalledCommand) {
  char tmpl[] = "/tmp/scm_install.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string prefix = tmpl;
  int rc = -1;
  // Installs the scm component of the build into a temporary prefix.
  std::string out = RunTool(std::string(TARN_CMAKE_COMMAND) + " --install " TARN_BUILD_DIR " --component scm",
                            "--prefix " + prefix, &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string unit = ReadText(prefix + "/lib/systemd/system/tarn-scm-boot.service");
  std::string program = prefix + "/bin/tarn-scm";
  // The unit must run the installed tool, under the chosen prefix, with the boot command.
  EXPECT_NE(unit.find("\nExecStart=" + program + " boot\n"), std::string::npos) << unit;
  EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
  out = RunTool(program, "--help", &rc);
  EXPECT_EQ(rc, 0) << out;
  std::filesystem::remove_all(prefix);
}

TEST_F(ScmTest, DispatcherOutsideTheManager) {
  // A lambda without captures converts to the function pointer the table needs.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L"x"), [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  // Outside the manager there is no socket to connect to.
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // A name in the environment proves nothing without the manager's socket.
  setenv("TARN_SCM_SERVICE", "Svc", 1);
  setenv("TARN_SCM_FD", "0", 1);
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  unsetenv("TARN_SCM_SERVICE");
  unsetenv("TARN_SCM_FD");
  // Without a running dispatcher there is no service to register a handler for.
  EXPECT_EQ(RegisterServiceCtrlHandlerW(L"x", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS s{};
  // A null status handle is refused with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(SetServiceStatus(nullptr, &s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ScmErrors, EveryCodeOfTheLayerHasItsText) {
  for (DWORD code : {2u, 5u, 6u, 13u, 87u, 122u, 123u, 234u, 1052u, 1053u, 1056u, 1057u, 1058u, 1060u, 1061u,
                     1062u, 1063u, 1066u, 1067u, 1072u, 1073u, 1078u}) {
    // Every code in the list must have a non-empty text.
    EXPECT_FALSE(winerr::SystemErrorText(code).empty()) << code;
  }
  // The timeout text is checked word for word.
  EXPECT_EQ(winerr::SystemErrorText(ERROR_SERVICE_REQUEST_TIMEOUT),
            "The service did not respond to the start or control request in a timely fashion.");
}

}  // namespace
