// The program's command line, run as a user runs it: the built tarnval2 in
// an application folder of its own, on a service database of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/core/console/console.h"
#include "kel/core/testing/unprivileged.h"
#include "kel/core/text/text.h"
#include "platform/scm/testing/temp_service_root.h"
#include "server/app/testing/program_folder.h"
#include "server/config/log.h"

namespace {

using namespace std::chrono_literals;
using tarn::testing::xTProgramFolder;

// A key's text as the program prints it; for texts with parameters, the
// part before the first one.
std::string Text(const char* key) {
  const std::string text = console::ToOem(tarn::LocalizedText(key));
  return text.substr(0, text.find('%'));
}

DWORD StartType() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, L"Tarnvale2", SERVICE_QUERY_CONFIG);
  alignas(QUERY_SERVICE_CONFIGW) char buffer[8192];
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  const bool ok = service != nullptr && QueryServiceConfigW(service, config, sizeof buffer, &needed);
  const DWORD start = ok ? config->dwStartType : 0;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return start;
}

struct sTCommand {
  std::vector<std::string> args;
  std::vector<const char*> shown;    // keys whose texts the output holds
  std::vector<const char*> missing;  // keys whose texts it must not hold
  DWORD start_type;                  // afterwards: 0 not installed, else 2 or 3
};

// One service database through the whole table: each row starts where the
// one before it left the service.
TEST(CommandLine, EachSwitchDoesWhatItSaysAndEndsWithZero) {
  scm::testing::xTTempServiceRoot root("tarnval2_cmdline");
  xTProgramFolder folder("tarnval2_cmdline_app");
  folder.WriteIni(tarn::testing::FreePort(), tarn::testing::FreePort());

  const std::vector<sTCommand> table = {
      // Anything that is no switch prints the banner and the usage.
      {{"/x"}, {"product_name", "usage_text"}, {"nts_starting"}, 0},
      {{"-c"}, {"product_name", "usage_text"}, {}, 0},
      {{""}, {"product_name", "usage_text"}, {}, 0},
      {{"/C"}, {"usage_text"}, {}, 0},        // case counts
      {{"x/i"}, {"usage_text"}, {}, 0},       // the switch stands first
      {{"/x", "/i"}, {"usage_text"}, {}, 0},  // only the first argument counts
      // Nothing installed yet.
      {{"/t"}, {"product_name", "nts_stopping", "nts_not_installed"}, {}, 0},
      {{"/s"}, {"nts_starting", "nts_not_installed"}, {}, 0},
      {{"/u"}, {"nts_not_installed"}, {"nts_uninstall_ok"}, 0},
      // "/i" alone: started on demand.
      {{"/i"}, {"product_name", "nts_install_ok"}, {}, SERVICE_DEMAND_START},
      {{"/i"}, {"nts_already_installed"}, {"nts_install_ok"}, SERVICE_DEMAND_START},
      {{"/ia"}, {"nts_already_installed"}, {}, SERVICE_DEMAND_START},
      {{"/t"}, {"nts_stopping", "nts_already_stopped"}, {}, SERVICE_DEMAND_START},
      // Started by hand while installed: not the service manager's start,
      // and no banner.
      {{}, {"nts_attach_error", "nts_not_attached"}, {"product_name", "usage_text"}, SERVICE_DEMAND_START},
      {{"/u"}, {"nts_uninstall_ok"}, {}, 0},
      {{"/u"}, {"nts_not_installed"}, {}, 0},
      // An "a" anywhere after "/i" asks for automatic start.
      {{"/ia"}, {"nts_install_ok"}, {}, SERVICE_AUTO_START},
      {{"/u"}, {"nts_uninstall_ok"}, {}, 0},
      {{"/install"}, {"nts_install_ok"}, {}, SERVICE_AUTO_START},
      {{"/uninstall"}, {"nts_uninstall_ok"}, {}, 0},
      {{"/iX"}, {"nts_install_ok"}, {}, SERVICE_DEMAND_START},
      {{"/u"}, {"nts_uninstall_ok"}, {}, 0},
  };
  for (const auto& row : table) {
    std::string shown_args;
    for (const auto& a : row.args) shown_args += "[" + a + "] ";
    SCOPED_TRACE("tarnval2 " + shown_args);
    const auto run = folder.RunProgram(row.args, 60s);
    EXPECT_EQ(run.code, 0) << run.output;
    for (const char* key : row.shown) EXPECT_NE(run.output.find(Text(key)), std::string::npos) << key << "\n" << run.output;
    for (const char* key : row.missing) EXPECT_EQ(run.output.find(Text(key)), std::string::npos) << key << "\n" << run.output;
    EXPECT_EQ(StartType(), row.start_type);
  }
}

// Without the right to change the service database the commands fail with
// the manager's reason, and still end with 0.
TEST(CommandLine, AFailedServiceCallShowsTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  scm::testing::xTTempServiceRoot root("tarnval2_cmdline");
  xTProgramFolder folder("tarnval2_cmdline_app");
  folder.WriteIni(tarn::testing::FreePort(), tarn::testing::FreePort());
  const uid_t nobody = kel::testing::UnprivilegedUser().uid;
  const std::string denied = console::ToOem(kel::Utf8ToUtf16("Access is denied."));

  auto run = folder.RunProgram({"/i"}, 30s, {}, nobody);
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find(Text("nts_install_error") + denied), std::string::npos) << run.output;
  EXPECT_EQ(StartType(), 0u);

  ASSERT_EQ(folder.RunProgram({"/i"}, 60s).code, 0);
  run = folder.RunProgram({"/u"}, 30s, {}, nobody);
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find(Text("nts_uninstall_error") + denied), std::string::npos) << run.output;
  run = folder.RunProgram({"/s"}, 30s, {}, nobody);
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find(Text("nts_start_error") + denied), std::string::npos) << run.output;
  EXPECT_EQ(StartType(), static_cast<DWORD>(SERVICE_DEMAND_START));
}

}  // namespace
