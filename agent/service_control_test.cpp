// The service wrapper against the service manager on a temporary database,
// with agent_test_service (built beside this test) as the service.
#include "agent/service_control.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent_files.h"
#include "kel/core/path/path.h"
#include "kel/core/text/text.h"
#include "platform/scm/scm.h"
#include "platform/scm/testing/temp_service_root.h"

using namespace std::chrono_literals;

namespace {

// The test service is copied from the folder GetDirApp gives, turned to UTF-8 for std::filesystem.
std::string ProgramFolder() { return kel::Utf16ToUtf8(kel::GetDirApp()); }

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = db_.path();
    scm::SetWaitTimes(10000ms, 5000ms);
    // Every test needs the temporary manager; when it cannot be opened, the test stops and prints
    // the system error.
    ASSERT_NE(db_.Manager(), nullptr) << GetLastError();
  }

  void Install(const std::wstring& name, const std::wstring& path, DWORD start,
               const wchar_t* display) {
    ASSERT_NE(db_.Install(name, path, start, display), nullptr) << GetLastError();
  }

  // A copy of the test service under `name` in the database folder.
  std::wstring Program(const std::string& name) {
    const std::string path = root_ + "/" + name;
    // copy_file with default options throws when the target exists, so each name can be copied
    // only once into a database.
    std::filesystem::copy_file(ProgramFolder() + "/agent_test_service", path);
    return kel::Utf8ToUtf16(path);
  }

  static bool WaitState(sc::xIServiceControl& s, DWORD state) {
    // State only reads the status fetched last, so each round refreshes it with QueryStatus before
    // comparing.
    for (int i = 0; i < 1000; ++i) {  // 10 s at most
      s.QueryStatus();
      if (s.State() == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  scm::testing::xTTempServiceRoot db_{"agent_sc_test"};
  std::string root_;
};

TEST_F(ServiceControlTest, OpenFailuresCarryTheSystemCode) {
  try {
    // Factory throws before it returns, so delete never sees an object; what() carries the code as
    // a number, and message() carries the system's text.
    delete sc::xIServiceControl::Factory(L"Tarnvale2");
    FAIL() << "opened a service that is not installed";
  } catch (const sc::service_error& e) {
    EXPECT_EQ(e.code(), 1060);
    EXPECT_STREQ(e.what(), "System error 1060");
    EXPECT_EQ(e.message(), L"The specified service does not exist as an installed service.\r\n");
  }
  EXPECT_EQ(sc::service_error(987654).message(), L"");
}

TEST_F(ServiceControlTest, StartQueryStopAndStartType) {
  Install(L"Tarnvale2", Program("agent_svc"), SERVICE_DEMAND_START, L"Тарнвейл 2.0");
  std::unique_ptr<sc::xIServiceControl> s(sc::xIServiceControl::Factory(L"Tarnvale2"));
  // No status has been fetched yet, so State gives 0.
  EXPECT_EQ(s->State(), 0u);
  EXPECT_EQ(s->DisplayName(), L"Тарнвейл 2.0");
  // The demand start the service was installed with reads back as 3; SetStartType(2) shows up in
  // the next StartType.
  EXPECT_EQ(s->StartType(), 3u);
  EXPECT_TRUE(s->SetStartType(2));
  EXPECT_EQ(s->StartType(), 2u);

  // Start returns before the service runs, hence the wait for SERVICE_RUNNING.
  EXPECT_TRUE(s->Start(0, nullptr));
  ASSERT_TRUE(WaitState(*s, SERVICE_RUNNING));
  try {
    s->Start(0, nullptr);
    ADD_FAILURE() << "second start succeeded";
  } catch (const sc::service_error& e) {
    EXPECT_EQ(e.code(), 1056);
  }
  EXPECT_TRUE(s->Control(SERVICE_CONTROL_STOP));
  // Control keeps the status the manager returned, so State is set without a QueryStatus.
  EXPECT_NE(s->State(), 0u);
  ASSERT_TRUE(WaitState(*s, SERVICE_STOPPED));
  // A failed control still leaves the status the manager gave.
  try {
    s->Control(SERVICE_CONTROL_STOP);
    ADD_FAILURE() << "stopped a stopped service";
  } catch (const sc::service_error& e) {
    EXPECT_EQ(e.code(), 1062);
    EXPECT_EQ(s->State(), static_cast<DWORD>(SERVICE_STOPPED));
  }
}

TEST_F(ServiceControlTest, BinaryPathIsKeptAsStored) {
  // A quoted path that holds a space and is followed by arguments must come back unchanged.
  const std::wstring quoted = L"\"" + kel::Utf8ToUtf16(root_) + L"/my service/tarnval2\" /x -y";
  Install(L"Tarnvale2", quoted, SERVICE_AUTO_START, nullptr);
  // The name is looked up in a different case from the one it was installed with and still opens.
  std::unique_ptr<sc::xIServiceControl> s(sc::xIServiceControl::Factory(L"tarnvale2"));
  EXPECT_EQ(s->BinaryPath(), quoted);
  // Installed without a display name, the service reports its own name as one.
  EXPECT_EQ(s->DisplayName(), L"Tarnvale2");
  EXPECT_EQ(s->StartType(), 2u);
  // Such a path leads to no restart file.
  EXPECT_EQ(kel::ReadLastError(s->BinaryPath()), L"");
}

TEST_F(ServiceControlTest, FailedRunLeavesItsTextBesideTheProgram) {
  Install(L"Tarnvale2", Program("agent_svc_fail"), SERVICE_DEMAND_START, nullptr);
  std::unique_ptr<sc::xIServiceControl> s(sc::xIServiceControl::Factory(L"Tarnvale2"));
  // Before the run, nothing is read for the stored path; after the failed run stops, the text it
  // left is read back.
  EXPECT_EQ(kel::ReadLastError(s->BinaryPath()), L"");
  s->Start(0, nullptr);
  ASSERT_TRUE(WaitState(*s, SERVICE_STOPPED));
  EXPECT_EQ(kel::ReadLastError(s->BinaryPath()), L"Нет базы data");
}

TEST_F(ServiceControlTest, OnlyRootGetsFullAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Install(L"Tarnvale2", Program("agent_svc"), SERVICE_DEMAND_START, nullptr);
  // The child drops to another group and then another user, since after setuid it could no longer
  // change its group. It ends with 0 only when Factory throws code 5. _exit skips the exit
  // handlers and destructors it inherited from the test.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = -1;
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      try {
        delete sc::xIServiceControl::Factory(L"Tarnvale2");
        code = 0;
      } catch (const sc::service_error& e) {
        code = e.code();
      }
    }
    _exit(code == 5 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no access was not error 5";
}

TEST_F(ServiceControlTest, FactorySeamReplacesTheManager) {
  int calls = 0;
  // The seam is called once. After it is cleared, Factory goes to this test's database, where the
  // service is not installed, so it throws without calling the lambda.
  sc::SetServiceFactory([&](const wchar_t*) -> sc::xIServiceControl* {
    ++calls;
    throw sc::service_error(5);
  });
  EXPECT_THROW(sc::xIServiceControl::Factory(L"Tarnvale2"), sc::service_error);
  sc::SetServiceFactory(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(sc::xIServiceControl::Factory(L"Tarnvale2"), sc::service_error);
  EXPECT_EQ(calls, 1);
}

}  // namespace
