// The service end to end: the built tarnval2 installed on a service database
// of its own, started and stopped through its command line, answering a
// request while it runs; the restart file as the control agent reads it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kel/core/console/console.h"
#include "kel/core/testing/fifo.h"
#include "kel/core/testing/unprivileged.h"
#include "kel/core/testing/unwritable.h"
#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "platform/scm/scm_store.h"
#include "platform/scm/testing/temp_service_root.h"
#include "server/app/testing/program_folder.h"
#include "server/config/log.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarn::testing::xTProgramFolder;

const std::string kBom = "\xEF\xBB\xBF";

std::string Text(const char* key) { return console::ToOem(tarn::LocalizedText(key)); }
// The part of a text before its first parameter.
std::string Lead(const char* key) {
  const std::string text = Text(key);
  return text.substr(0, text.find('%'));
}

SERVICE_STATUS Status() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, L"Tarnvale2", SERVICE_QUERY_STATUS);
  SERVICE_STATUS s{};
  if (service == nullptr || !QueryServiceStatus(service, &s)) s = SERVICE_STATUS{};
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return s;
}
DWORD State() { return Status().dwCurrentState; }

// Sends a control as the service manager's callers do; false when refused.
bool Control(DWORD code) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, L"Tarnvale2", SERVICE_ALL_ACCESS);
  SERVICE_STATUS s{};
  const bool ok = service != nullptr && ControlService(service, code, &s);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return ok && s.dwCurrentState == SERVICE_RUNNING;
}

class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = tarn::testing::FreePort();
    folder_.WriteIni(port_, tarn::testing::FreePort());
  }

  // Runs a switch; it must end with 0 within the command line's own wait.
  std::string Switch(const std::string& arg) {
    const auto run = folder_.RunProgram({arg}, 60s);
    EXPECT_EQ(run.code, 0) << arg << "\n" << run.output;
    return run.output;
  }
  std::string Rst() const { return folder_.Read("tarnval2.rst"); }
  // Hands the service database to a user without privileges, who may then
  // install and run services; that user.
  kel::testing::UnprivilegedId RunServicesAs() {
    const auto user = kel::testing::UnprivilegedUser();
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
      EXPECT_EQ(::chown(e.path().c_str(), user.uid, user.gid), 0);
    }
    EXPECT_EQ(::chown(root_.path().c_str(), user.uid, user.gid), 0);
    return user;
  }
  std::string AsUser(const std::string& arg, const kel::testing::UnprivilegedId& user) {
    const auto run = folder_.RunProgram({arg}, 60s, {}, user.uid);
    EXPECT_EQ(run.code, 0) << arg << "\n" << run.output;
    return run.output;
  }

  std::wstring Wide(const fs::path& path) const { return kel::Utf8ToUtf16(path.string()); }
  // What /s and /t say when the restart file holds nothing of the run:
  // "nts_reason_lost" names the log, which has the reason;
  // "nts_reason_unlogged" says that the log has not either.
  std::string ReasonNotRecorded(const char* key, const fs::path& log) const {
    return console::ToOem(kel::ReplaceParams(
        tarn::LocalizedText(key),
        {kel::MsgParam(L"FILE", Wide(folder_.path() / "tarnval2.rst")), kel::MsgParam(L"LOG", Wide(log))}));
  }

  // The database goes first, and with it every service process still
  // running, before the program's folder is removed.
  xTProgramFolder folder_{"tarnval2_service_app"};
  scm::testing::xTTempServiceRoot root_{"tarnval2_service"};
  int port_ = 0;
};

TEST_F(ServiceRun, InstallStartAnswerStopRemove) {
  EXPECT_NE(Switch("/i").find(Text("nts_install_ok")), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "tarnval2.rst"));

  std::string out = Switch("/s");
  ASSERT_NE(out.find(Text("nts_start_ok")), std::string::npos) << out;
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
  // A new restart file, byte for byte: mark, empty line, section, "run".
  EXPECT_EQ(Rst(), kBom + "\r\n[last_err]\r\nrun = \r\n");

  // The service really serves, from the folder / and a clean environment.
  const auto answer = folder_.Request(port_, (folder_.path() / "data").string(), "SELECT * FROM customers");
  EXPECT_EQ(answer.code, 0) << answer.output;
  EXPECT_EQ(answer.output, "ok\n");

  EXPECT_NE(Switch("/s").find(Text("nts_already_running")), std::string::npos);
  // "/stop" begins with "/s": it asks for a start.
  EXPECT_NE(Switch("/stop").find(Text("nts_already_running")), std::string::npos);

  // Any control request, also one that only asks for the state, empties
  // "control" (added below "run") and gets the state again.
  EXPECT_TRUE(Control(SERVICE_CONTROL_INTERROGATE));
  EXPECT_EQ(Rst(), kBom + "\r\n[last_err]\r\nrun = \r\ncontrol = \r\n");

  out = Switch("/t");
  EXPECT_NE(out.find(Text("nts_stop_ok")), std::string::npos) << out;
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(Status().dwWin32ExitCode, 0u);
  EXPECT_EQ(Rst(), kBom + "\r\n[last_err]\r\nrun = \r\ncontrol = \r\n");
  EXPECT_NE(Switch("/t").find(Text("nts_already_stopped")), std::string::npos);

  EXPECT_NE(Switch("/u").find(Text("nts_uninstall_ok")), std::string::npos);
  EXPECT_NE(Switch("/s").find(Text("nts_not_installed")), std::string::npos);
}

TEST_F(ServiceRun, AListenerThatCannotStartShowsTheRunError) {
  tarn::testing::xTPortHolder holder(port_);  // as another program would
  Switch("/ia");
  std::string out = Switch("/s");
  const std::string failure = Text("cant_start_db_server");
  EXPECT_NE(out.find(Lead("nts_start_error") + failure), std::string::npos) << out;
  // Stopped with the service's own exit code: a standard exception.
  const SERVICE_STATUS stopped = Status();
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1u);
  EXPECT_EQ(Rst(), kBom + "\r\n[last_err]\r\nrun = " + failure + "\r\n");
  EXPECT_NE(folder_.Read("tarnval2.log").find(failure), std::string::npos);

  // With the port free again the next start empties "run" and runs.
  holder.Release();
  out = Switch("/s");
  EXPECT_NE(out.find(Text("nts_start_ok")), std::string::npos) << out;
  EXPECT_EQ(Rst(), kBom + "\r\n[last_err]\r\nrun = \r\n");
  EXPECT_NE(Switch("/t").find(Text("nts_stop_ok")), std::string::npos);
}

TEST_F(ServiceRun, AKilledServiceReadsAsStoppedAndStartsAgain) {
  Switch("/i");
  ASSERT_NE(Switch("/s").find(Text("nts_start_ok")), std::string::npos);
  const pid_t pid = scm::store::Database(root_.path()).ReadStatusRaw("tarnvale2").pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  bool stopped = false;
  for (int i = 0; i < 500 && !stopped; ++i) {  // 10 s at most
    stopped = State() == SERVICE_STOPPED;
    if (!stopped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stopped);
  EXPECT_NE(Switch("/t").find(Text("nts_already_stopped")), std::string::npos);
  EXPECT_NE(Switch("/s").find(Text("nts_start_ok")), std::string::npos);
  EXPECT_EQ(folder_.Request(port_, (folder_.path() / "data").string(), "SELECT * FROM orders").code, 0);
  EXPECT_NE(Switch("/t").find(Text("nts_stop_ok")), std::string::npos);
}

// A service whose restart file cannot be replaced (its folder is closed to
// the service's user, the file itself is not) keeps the old file as it was,
// byte for byte, and runs all the same.
// The service as a user without privileges, whose restart file lies in a
// folder of root's: the file is the user's, so it is written in place.
TEST_F(ServiceRun, AWritableRestartFileInAClosedFolderIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  const auto user = RunServicesAs();
  const std::string old = kBom + "\r\n[last_err]\r\nrun = old error\r\ncontrol = old control\r\n";
  folder_.Write("tarnval2.rst", old);
  ASSERT_EQ(::chown((folder_.path() / "tarnval2.rst").c_str(), user.uid, user.gid), 0);
  ASSERT_NE(AsUser("/i", user).find(Text("nts_install_ok")), std::string::npos);
  ASSERT_NE(AsUser("/s", user).find(Text("nts_start_ok")), std::string::npos);
  EXPECT_EQ(Rst(), kBom + "\r\n[last_err]\r\nrun = \r\ncontrol = old control\r\n");
  EXPECT_EQ(folder_.Request(port_, (folder_.path() / "data").string(), "SELECT * FROM customers").code, 0);
  const std::string stop = AsUser("/t", user);
  EXPECT_EQ(stop.find("old error"), std::string::npos) << stop;
  EXPECT_EQ(Rst(), kBom + "\r\n[last_err]\r\nrun = \r\ncontrol = \r\n");
  for (const auto& e : std::filesystem::directory_iterator(folder_.path())) {
    EXPECT_EQ(e.path().filename().string().find("tarnval2.rst."), std::string::npos) << "beside it: " << e.path();
  }
}

// A restart file that the service may not write at all stays whole, and
// the server log says that its text was lost. The command line then goes by
// the service's exit code and the file's time, never by the old text: a
// start that failed says that its reason is only in the log, a stop that
// ended well says so.
TEST_F(ServiceRun, ARestartFileThatCannotBeWrittenStaysWholeAndIsLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  const auto user = RunServicesAs();
  const std::string old = kBom + "\r\n[last_err]\r\nrun = old error\r\ncontrol = old control\r\n";
  folder_.Write("tarnval2.rst", old);  // root's, 0644
  folder_.Write("tarnval2.log", "");
  ASSERT_EQ(::chown((folder_.path() / "tarnval2.log").c_str(), user.uid, user.gid), 0);
  ASSERT_NE(AsUser("/i", user).find(Text("nts_install_ok")), std::string::npos);
  {
    tarn::testing::xTPortHolder holder(port_);
    const std::string out = AsUser("/s", user);
    const std::string lost = ReasonNotRecorded("nts_reason_lost", folder_.path() / "tarnval2.log");
    EXPECT_NE(out.find(Lead("nts_start_error") + lost), std::string::npos) << out;
    EXPECT_EQ(out.find("old error"), std::string::npos) << out;
    EXPECT_EQ(Status().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  }
  ASSERT_NE(AsUser("/s", user).find(Text("nts_start_ok")), std::string::npos);
  EXPECT_EQ(Rst(), old);
  EXPECT_EQ(folder_.Request(port_, (folder_.path() / "data").string(), "SELECT * FROM customers").code, 0);
  const std::string stop = AsUser("/t", user);
  EXPECT_NE(stop.find(Text("nts_stop_ok")), std::string::npos) << stop;
  EXPECT_EQ(stop.find("old error"), std::string::npos) << stop;
  EXPECT_EQ(Rst(), old);
  // The log names the file as the system spells its path.
  const std::string log = folder_.Read("tarnval2.log");
  const std::string lost = kel::ToNarrow(kel::ReplaceParams(
      tarn::LocalizedText("rst_save_fail"), kel::MsgParams(L"FILE", Wide(folder_.path() / "tarnval2.rst"))));
  EXPECT_NE(log.find(lost), std::string::npos) << log;
  EXPECT_NE(log.find(tarn::LocalizedTextNarrow("cant_start_db_server")), std::string::npos) << log;
}

// Runs that end without writing the restart file, which still holds an
// earlier run's text: the service killed during its start, stopped during
// its start with exit code 0, killed during its stop. The command line
// never shows the old text; the runs logged nothing, so it names no log.
TEST_F(ServiceRun, ARunThatWroteNoRestartFileNeverShowsAnOldText) {
  const std::string old = kBom + "\r\n[last_err]\r\nrun = old error\r\n";
  struct Case {
    const char* mode;  // of the test service that stands in for the server
    const char* command;
    const char* error_key;
  };
  const Case cases[] = {
      {"abortstart", "/s", "nts_start_error"},
      {"quitstart", "/s", "nts_start_error"},
      {"stuckstop", "/t", "nts_stop_error"},
  };
  for (const Case& c : cases) {
    folder_.Write("tarnval2.rst", old);
    const fs::path program = folder_.path() / (std::string("mode_") + c.mode);
    fs::create_symlink(TARN_TEST_SCM_SERVICE, program);
    SC_HANDLE service = root_.Install(L"Tarnvale2", Wide(program), SERVICE_DEMAND_START);
    ASSERT_NE(service, nullptr) << GetLastError();
    std::string out;
    if (std::string(c.command) == "/t") {
      ASSERT_NE(Switch("/s").find(Text("nts_start_ok")), std::string::npos) << c.mode;
      auto stop = folder_.StartProgram({"/t"}, "stop.txt");
      // Killed once the stop was taken: the command prints its first dot of
      // the wait after the call returned.
      ASSERT_TRUE(stop.WaitForOutput(Text("nts_stopping") + "\n.", 30s)) << stop.Output();
      const pid_t pid = scm::store::Database(root_.path()).ReadStatusRaw("tarnvale2").pid;
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      EXPECT_EQ(stop.Wait(60s), 0);
      out = stop.Output();
    } else {
      out = Switch(c.command);
    }
    EXPECT_EQ(out.find("old error"), std::string::npos) << c.mode << "\n" << out;
    EXPECT_NE(out.find(Lead(c.error_key) + ReasonNotRecorded("nts_reason_unlogged", folder_.path() / "tarnval2.log")),
              std::string::npos)
        << c.mode << "\n" << out;
    EXPECT_NE(Status().dwWin32ExitCode, 1066u) << c.mode;
    EXPECT_EQ(Rst(), old) << c.mode;
    root_.Uninstall(service);
  }
}

// A full disk: the restart file may not be written (here it may not be
// changed at all), and the log has no room, made new or grown. The command
// line then names no log; an earlier run's error in the log does not count.
TEST_F(ServiceRun, AReasonThatReachedNeitherFileSaysSo) {
  const fs::path full = folder_.path() / "full";
  fs::create_directory(full);
  const fs::path log = full / "tarnval2.log";
  folder_.WriteIni(port_, tarn::testing::FreePort(), "[Common]\r\nLogFile = " + log.string() + "\r\n");
  const std::string old = kBom + "\r\n[last_err]\r\nrun = old error\r\n";
  folder_.Write("tarnval2.rst", old);
  const kel::testing::xTImmutableFile fixed((folder_.path() / "tarnval2.rst").string());
  if (!fixed.ok()) GTEST_SKIP() << fixed.why();
  Switch("/i");
  // A log whose last page is full: the tmpfs has no room for one more byte.
  std::string earlier = "01.01.2024\t10:00:00:00\tERROR\t" + tarn::LocalizedTextNarrow("nts_run_error") + "\r\n";
  earlier += std::string(4096 - earlier.size() - 2, '-') + "\r\n";
  for (const bool log_there : {false, true}) {
    kel::testing::xTFullFolder disk(full.string(), log_there ? std::vector<std::pair<std::string, std::string>>{
                                                                    {"tarnval2.log", earlier}}
                                                              : std::vector<std::pair<std::string, std::string>>{});
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    tarn::testing::xTPortHolder holder(port_);
    const std::string out = Switch("/s");
    EXPECT_EQ(out.find("old error"), std::string::npos) << out;
    EXPECT_NE(out.find(Lead("nts_start_error") + ReasonNotRecorded("nts_reason_unlogged", log)), std::string::npos)
        << (log_there ? "a log from before" : "no log yet") << "\n" << out;
    EXPECT_EQ(Status().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(fs::exists(log), log_there);
    if (log_there) {
      EXPECT_EQ(fs::file_size(log), earlier.size());
    }
  }
  EXPECT_EQ(Rst(), old);
}

// Anything that is not a regular file at the name of the restart file or of
// the log (a FIFO here, which any user who may write the folder can make)
// never holds a start or a stop: the service runs without that file.
TEST_F(ServiceRun, AFifoInPlaceOfItsFilesHoldsNoStartAndNoStop) {
  Switch("/i");
  for (const char* name : {"tarnval2.rst", "tarnval2.log"}) {
    fs::remove(folder_.path() / name);
    const kel::testing::xTFifo fifo((folder_.path() / name).string());
    std::string out = Switch("/s");
    EXPECT_NE(out.find(Text("nts_start_ok")), std::string::npos) << name << "\n" << out;
    EXPECT_EQ(folder_.Request(port_, (folder_.path() / "data").string(), "SELECT * FROM customers").code, 0)
        << name;
    out = Switch("/t");
    EXPECT_NE(out.find(Text("nts_stop_ok")), std::string::npos) << name << "\n" << out;
    struct stat info;
    ASSERT_EQ(::lstat(fifo.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << name;
  }
}

// The service runs the program's whole path, however long and whatever it
// holds, as one path.
TEST_F(ServiceRun, AProgramOnALongPathWithBlanksRunsAsInstalled) {
  namespace fs = std::filesystem;
  std::string name;  // a folder name holds at most 255 bytes: four of them
  while (name.size() < 150) name += "папка с пробелом ";
  const fs::path deep = folder_.path() / name / name / name / name / "bin";
  fs::create_directories(deep);
  for (const char* part : {"tarnval2", "tarnval2.ini"}) fs::copy_file(folder_.path() / part, deep / part);
  fs::copy(folder_.path() / "locale", deep / "locale", fs::copy_options::recursive);
  const std::string program = (deep / "tarnval2").string();
  ASSERT_GT(program.size(), 600u);

  auto run = folder_.Run({program, "/i"}, 60s);
  ASSERT_NE(run.output.find(Text("nts_install_ok")), std::string::npos) << run.output;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, L"Tarnvale2", SERVICE_QUERY_CONFIG);
  alignas(QUERY_SERVICE_CONFIGW) char buffer[16384];
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  ASSERT_TRUE(service != nullptr && QueryServiceConfigW(service, config, sizeof buffer, &needed));
  EXPECT_EQ(kel::Utf16ToUtf8(config->lpBinaryPathName), program);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);

  run = folder_.Run({program, "/s"}, 60s);
  EXPECT_NE(run.output.find(Text("nts_start_ok")), std::string::npos) << run.output;
  EXPECT_TRUE(fs::exists(deep / "tarnval2.rst"));  // beside the program that ran
  EXPECT_EQ(folder_.Request(port_, (folder_.path() / "data").string(), "SELECT * FROM customers").code, 0);
  run = folder_.Run({program, "/t"}, 60s);
  EXPECT_NE(run.output.find(Text("nts_stop_ok")), std::string::npos) << run.output;
}

}  // namespace
