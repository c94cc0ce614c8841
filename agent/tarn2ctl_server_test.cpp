// The agent against the server program itself as the service "Tarnvale2":
// the program copied into an application folder of its own with a
// configuration on free loopback ports, installed by its own /i on a
// temporary service database. The dialog runs on its real timer with
// the real service wrapper; only the tray and the message boxes are recorded.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent_test_fakes.h"
#include "agent/res_mgr.h"
#include "agent/restart_writer.h"
#include "agent/tarn2ctl_dlg.h"
#include "kel/core/testing/unwritable.h"
#include "kel/core/text/text.h"
#include "platform/scm/testing/temp_service_root.h"
#include "server/app/testing/program_folder.h"

namespace {

constexpr int kWaitMs = 30000;  // far above what a start or stop takes

bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
    app_.WriteIni(port_, tarn::testing::FreePort());
    // The service gets the engine's registry file from its starter.
    setenv("TARN_REGISTRY", (app_.path() / "registry.ini").c_str(), 1);
    const tarn::testing::sTRun install = app_.RunProgram({"/i"}, std::chrono::milliseconds(kWaitMs));
    ASSERT_EQ(install.code, 0) << install.output;

    sc::SetServiceFactory(nullptr);  // the real service manager
    win::SetTimersManual(false);     // and the real timer
    res::InstallResMgr(res::xIResMgr::Factory("/nonexistent/tarn2ctl"));
    win::SetAppTitle(res::LoadResString(IDS_APP_TITLE));
    dlg_ = std::make_unique<CTarn2ctlDlg>();
    ASSERT_TRUE(dlg_->Create());
  }
  void TearDown() override {
    dlg_.reset();
    res::InstallResMgr(nullptr);
    unsetenv("TARN_REGISTRY");
  }

  template <class W>
  W* Control(const char* name) {
    W* w = dlg_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  std::wstring StateText() { return win::FromQ(Control<QLabel>("id1006")->text()); }
  bool WaitStateText(const std::wstring& text) {
    return QTest::qWaitFor([&] { return StateText() == text; }, kWaitMs);
  }
  std::string Log() const { return app_.Read("tarnval2.log"); }
  std::wstring RunError() const {
    return ReadRunErrorLikeTheServer(kel::Utf8ToUtf16((app_.path() / "tarnval2.rst").string()));
  }

  tarn::testing::xTProgramFolder app_{"agent_server_app"};
  scm::testing::xTTempServiceRoot db_{"agent_server_scm"};  // ends first: no service outlives it
  const int port_ = tarn::testing::FreePort();
  xTAgentFakes f_;
  std::unique_ptr<CTarn2ctlDlg> dlg_;
};

TEST_F(AgentServerTest, StartsSeesRunningStopsAndSeesStopped) {
  std::unique_ptr<sc::xIServiceControl> s(sc::xIServiceControl::Factory(L"Tarnvale2"));
  EXPECT_EQ(s->BinaryPath(), kel::Utf8ToUtf16(app_.program().string()));
  EXPECT_EQ(StateText(), L"Остановлен");
  EXPECT_FALSE(Connects(port_));
  // The name that /i gave, and its start on demand switched to automatic.
  EXPECT_FALSE(s->DisplayName().empty());
  EXPECT_EQ(win::FromQ(Control<QLabel>("id1003")->text()), s->DisplayName());
  QCheckBox* automatic = Control<QCheckBox>("id1005");
  EXPECT_FALSE(automatic->isChecked());
  automatic->click();
  EXPECT_TRUE(automatic->isChecked());
  EXPECT_EQ(s->StartType(), static_cast<DWORD>(SERVICE_AUTO_START));

  QPushButton* start = Control<QPushButton>("id1000");
  ASSERT_TRUE(start->isEnabled());
  start->click();
  ASSERT_TRUE(WaitStateText(L"Работает")) << kel::Utf16ToUtf8(StateText()) << "\n" << Log();
  EXPECT_TRUE(Connects(port_)) << Log();
  EXPECT_FALSE(Control<QPushButton>("id1000")->isEnabled());
  EXPECT_TRUE(Control<QPushButton>("id1001")->isEnabled());
  EXPECT_TRUE(f_.tray.tip.ends_with(L" - Работает")) << kel::Utf16ToUtf8(f_.tray.tip);
  EXPECT_TRUE(f_.boxes.empty());

  f_.answers = {win::IDYES};
  Control<QPushButton>("id1001")->click();
  ASSERT_EQ(f_.boxes.size(), 1u);  // the stop question
  EXPECT_EQ(f_.boxes[0].type, static_cast<UINT>(win::MB_YESNO | win::MB_ICONQUESTION));
  ASSERT_TRUE(WaitStateText(L"Остановлен")) << Log();
  EXPECT_FALSE(Connects(port_));
  EXPECT_TRUE(Control<QPushButton>("id1000")->isEnabled());
  EXPECT_TRUE(f_.tray.tip.ends_with(L" - Остановлен")) << kel::Utf16ToUtf8(f_.tray.tip);
  // The wait ends without a report: a normal stop leaves no error.
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg_->Countdown() == -1; }, kWaitMs));
  EXPECT_EQ(f_.boxes.size(), 1u);
  EXPECT_EQ(RunError(), L"");
  s->QueryStatus();
  EXPECT_EQ(s->State(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(AgentServerTest, FailedStartShowsTheRestartFileText) {
  tarn::testing::xTPortHolder taken(port_);  // as another program would

  Control<QPushButton>("id1000")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f_.boxes.empty(); }, kWaitMs)) << Log();
  const std::wstring run = RunError();
  EXPECT_FALSE(run.empty()) << app_.Read("tarnval2.rst");
  // The server's texts end their sentence; the message keeps one full stop.
  const std::wstring sentence = run.ends_with(L'.') ? run.substr(0, run.size() - 1) : run;
  EXPECT_EQ(f_.boxes[0].text, L"Ошибка при запуске службы: " + sentence + L".");
  EXPECT_EQ(f_.boxes[0].type, static_cast<UINT>(win::MB_ICONHAND));
  EXPECT_EQ(StateText(), L"Остановлен");
  EXPECT_EQ(dlg_->Countdown(), -1);
  // One report only, however long the agent runs on.
  QTest::qWait(2500);
  EXPECT_EQ(f_.boxes.size(), 1u);
}

// The restart file may not be changed (as on a full disk, its write fails)
// and holds an earlier run's reason: a start that fails shows no report and
// the state as it is, and a stop that ends well is a stop.
TEST_F(AgentServerTest, AnOldReasonInARestartFileThatCannotBeWrittenIsNeverShown) {
  app_.Write("tarnval2.rst", "\xEF\xBB\xBF\r\n[last_err]\r\nrun = " + kel::Utf16ToUtf8(L"Старая причина") + "\r\n");
  const kel::testing::xTImmutableFile fixed((app_.path() / "tarnval2.rst").string());
  if (!fixed.ok()) GTEST_SKIP() << fixed.why();
  {
    tarn::testing::xTPortHolder taken(port_);
    Control<QPushButton>("id1000")->click();
    ASSERT_EQ(dlg_->Countdown(), CTarn2ctlDlg::kWaitTicks);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_->Countdown() == -1; }, kWaitMs)) << Log();
    // The report's box would open from a call queued by the tick.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(f_.boxes.empty()) << kel::Utf16ToUtf8(f_.boxes[0].text);
    EXPECT_EQ(StateText(), L"Остановлен");
  }
  Control<QPushButton>("id1000")->click();
  ASSERT_TRUE(WaitStateText(L"Работает")) << Log();
  f_.answers = {win::IDYES};
  Control<QPushButton>("id1001")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_->Countdown() == -1; }, kWaitMs)) << Log();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(StateText(), L"Остановлен");
  ASSERT_GE(f_.boxes.size(), 1u);
  EXPECT_EQ(f_.boxes.size(), 1u) << kel::Utf16ToUtf8(f_.boxes.back().text);  // the question only
  EXPECT_EQ(RunError(), L"Старая причина");
}

}  // namespace
