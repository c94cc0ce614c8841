// The dialog against a scripted service, a tray recorder and answered boxes,
// on Qt's offscreen platform. Ticks are driven by hand.
#include "agent/tarn2ctl_dlg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/agent_test_fakes.h"
#include "agent/res_mgr.h"
#include "agent/tarn2ctl_app.h"
#include "kel/core/testing/fifo.h"
#include "kel/core/text/text.h"
#include "platform/scm/scm_store.h"
#include "platform/scm/testing/temp_service_root.h"
#include "platform/winerr/winerr.h"

namespace {

const std::wstring kTitle = L"Агент Тарнвейл 2.0";

QImage Icon(UINT id, int size) { return win::LoadIconRes(":/own", id, size).pixmap(size, size).toImage(); }

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    res::InstallResMgr(res::xIResMgr::Factory("/nonexistent/tarn2ctl"));
    LoadAgentTexts();
  }
  void TearDown() override {
    dlg_.reset();
    res::InstallResMgr(nullptr);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool Make() {
    dlg_ = std::make_unique<CTarn2ctlDlg>();
    return dlg_->Create();
  }
  // A tick, and the calls it queued (its box).
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      dlg_->OnTimer(dlg_->TimerId());
      QCoreApplication::sendPostedEvents();
    }
  }
  template <class W>
  W* Control(const char* name) {
    W* w = dlg_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  std::wstring Text(const char* name) { return win::FromQ(Control<QLabel>(name)->text()); }
  bool Enabled(const char* name) { return Control<QWidget>(name)->isEnabled(); }
  QImage StateIcon() { return Control<QLabel>("id1002")->pixmap().toImage(); }
  const win::sTMenuItem& Menu(UINT id) {
    for (const auto& item : f_.tray.menu)
      if (item.id == id) return item;
    static win::sTMenuItem none;
    ADD_FAILURE() << "no menu item " << id;
    return none;
  }
  // A program path in a folder of its own, whose restart file holds `text`
  // (UTF-16LE) or is not there.
  std::wstring Program(const std::optional<std::wstring>& text = std::nullopt) {
    char tmpl[] = "/tmp/agent_dlg_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (text) WriteRestartText(*text);
    return kel::Utf8ToUtf16(dir_ + "/tarnval2");
  }
  // The restart file replaced whole, as the server replaces it.
  void WriteRestartText(const std::wstring& text) {
    {
      std::ofstream out(dir_ + "/tarnval2.rst.new", std::ios::binary);
      out << "\xFF\xFE";
      for (wchar_t c : L"[last_err]\r\nrun=" + text + L"\r\n")
        out << static_cast<char>(c & 0xFF) << static_cast<char>(c >> 8);
    }
    std::filesystem::rename(dir_ + "/tarnval2.rst.new", dir_ + "/tarnval2.rst");
  }

  xTAgentFakes f_;
  std::unique_ptr<CTarn2ctlDlg> dlg_;
  std::string dir_;
};

TEST_F(DialogTest, DerivedValuesFollowTheState) {
  struct Case {
    DWORD state;
    std::wstring text;
    UINT icon;
    bool can_start, can_stop;
  };
  const Case cases[] = {
      {4, L"Работает", IDI_RUNNING, false, true},     {1, L"Остановлен", IDI_STOPPED, true, false},
      {2, L"Запуск...", IDI_PENDING, false, false},   {3, L"Остановка...", IDI_PENDING, false, false},
      {5, L"Запуск...", IDI_PENDING, false, false},   {6, L"Остановка...", IDI_PENDING, false, false},
      {7, L"Остановлен", IDI_STOPPED, false, false},  {0, L"", IDI_APP, false, false},
      {8, L"", IDI_APP, false, false},
  };
  ASSERT_FALSE(Icon(IDI_RUNNING, 32).isNull());
  ASSERT_FALSE(Icon(IDI_RUNNING, 16).isNull());
  ASSERT_NE(Icon(IDI_RUNNING, 32), Icon(IDI_STOPPED, 32));
  ASSERT_TRUE(Make());
  EXPECT_TRUE(dlg_->TrayIconShown());
  EXPECT_EQ(Text("id1003"), L"Тарнвейл 2.0 сервер");
  for (const Case& c : cases) {
    f_.script.state = c.state;
    Tick();
    EXPECT_EQ(dlg_->LastState(), c.state);
    EXPECT_EQ(Text("id1006"), c.text) << c.state;
    EXPECT_EQ(StateIcon(), Icon(c.icon, 32)) << c.state;
    EXPECT_EQ(f_.tray.icon, Icon(c.icon, 16)) << c.state;
    EXPECT_EQ(Enabled("id1000"), c.can_start) << c.state;
    EXPECT_EQ(Enabled("id1001"), c.can_stop) << c.state;
    EXPECT_EQ(Menu(ID_TRAY_START).enabled, c.can_start) << c.state;
    EXPECT_EQ(Menu(ID_TRAY_STOP).enabled, c.can_stop) << c.state;
    EXPECT_TRUE(Menu(ID_TRAY_OPEN).is_default);
    EXPECT_EQ(f_.tray.tip, L"Тарнвейл 2.0 сервер - " + c.text) << c.state;
  }
  EXPECT_TRUE(f_.boxes.empty());
}

TEST_F(DialogTest, TrayTipIsCutAt63Characters) {
  f_.script.display_name = std::wstring(70, L'Щ');
  f_.script.state = 4;
  ASSERT_TRUE(Make());
  EXPECT_EQ(f_.tray.tip, std::wstring(63, L'Щ'));
  EXPECT_EQ(Text("id1003"), std::wstring(70, L'Щ'));
}

TEST_F(DialogTest, ServiceNotOpenRunsOnAndRetriesSilently) {
  struct Case {
    int code;
    std::wstring text;
  };
  for (const Case& c : {Case{1060, L"Служба сервера не установлена"}, Case{5, L"Нет доступа"}}) {
    f_.script = sTServiceScript();
    f_.script.open_error = c.code;
    ASSERT_TRUE(Make()) << c.code;
    EXPECT_EQ(dlg_->OpenStatus(), c.code == 5 ? 3 : 2);
    EXPECT_EQ(Text("id1003"), c.text);
    EXPECT_EQ(Text("id1006"), L"-");
    EXPECT_EQ(StateIcon(), Icon(IDI_NOT_OPEN, 32));
    EXPECT_EQ(f_.tray.icon, Icon(IDI_NOT_OPEN, 16));
    EXPECT_FALSE(Enabled("id1000"));
    EXPECT_FALSE(Enabled("id1001"));
    EXPECT_FALSE(Enabled("id1005"));
    EXPECT_FALSE(Menu(ID_TRAY_START).enabled);
    EXPECT_EQ(f_.tray.tip, kTitle + L" - " + c.text);
    Tick(3);
    EXPECT_EQ(f_.script.opens, 4);
    EXPECT_TRUE(f_.boxes.empty());
    // Installed (or allowed) meanwhile: the next tick picks it up.
    f_.script.open_error = 0;
    f_.script.state = 4;
    f_.script.start_type = 2;
    Tick();
    EXPECT_EQ(dlg_->OpenStatus(), 0);
    EXPECT_EQ(Text("id1003"), L"Тарнвейл 2.0 сервер");
    EXPECT_EQ(Text("id1006"), L"Работает");
    EXPECT_TRUE(Enabled("id1005"));
    EXPECT_TRUE(Control<QCheckBox>("id1005")->isChecked());
    EXPECT_TRUE(Enabled("id1001"));
    Tick();
    EXPECT_EQ(f_.script.opens, 5);
    EXPECT_FALSE(win::QuitRequested());
  }
}

TEST_F(DialogTest, OtherOpenFailuresEndTheAgent) {
  // At start: a box, then no dialog.
  f_.script.open_error = 1053;
  EXPECT_FALSE(Make());
  ASSERT_EQ(f_.boxes.size(), 1u);
  EXPECT_EQ(f_.boxes[0].text, L"Служба не ответила на запрос запуска или управления вовремя.\r\n");
  EXPECT_EQ(f_.boxes[0].caption, kTitle);
  EXPECT_EQ(f_.boxes[0].type, win::MB_ICONHAND);
  // Another exception: its text widened from 1251; the dialog does not
  // believe the service open.
  f_.script.open_error = 0;
  f_.script.open_throws_std = true;
  EXPECT_FALSE(Make());
  ASSERT_EQ(f_.boxes.size(), 2u);
  EXPECT_EQ(f_.boxes[1].text, L"Сбой bad_alloc");
  EXPECT_EQ(dlg_->OpenStatus(), 1);
  EXPECT_FALSE(dlg_->HasService());
  // While polling: silently.
  f_.script.open_throws_std = false;
  f_.script.open_error = 1060;
  ASSERT_TRUE(Make());
  f_.script.open_throws_std = true;
  Tick();
  EXPECT_TRUE(win::QuitRequested());
  EXPECT_EQ(f_.boxes.size(), 2u);
  EXPECT_EQ(dlg_->OpenStatus(), 1);
}

// The restart file's text is reported only when the service wrote it for
// the run that was asked for: a file left from an earlier run (its write
// failed: a full disk, a file that may not be changed) is not, whatever the
// run's exit code, and a stop that ended with exit code 0 is a stop.
TEST_F(DialogTest, ReportsAfterStartAndStopTickByTick) {
  const std::optional<std::wstring> none;
  const std::wstring old = L"Старая причина";
  struct Case {
    const char* what;
    bool stop;
    std::vector<DWORD> states;  // state read at each tick; the last repeats
    DWORD exit_code;
    std::optional<std::wstring> old_text;  // in the file before the request
    std::optional<std::wstring> new_text;  // written by the service after it
    int box_tick;                          // 0: no box
    std::wstring box;
    UINT type;
  };
  const Case cases[] = {
      {"start runs", false, {2, 4}, 0, old, L"", 0, L"", 0},
      {"start hangs", false, {2}, 0, none, L"", 21, L"Служба не была запущена за 20 секунд.",
       win::MB_ICONEXCLAMATION},
      {"start fails with a text", false, {2, 2, 2, 1}, 1066, none, L"Нет файла C:\\db", 4,
       L"Ошибка при запуске службы: Нет файла C:\\db.", win::MB_ICONHAND},
      {"start fails silently", false, {2, 1}, 1066, old, L"", 0, L"", 0},
      {"a text with its full stop", false, {2, 1}, 1066, old, L"Порт занят.", 2,
       L"Ошибка при запуске службы: Порт занят.", win::MB_ICONHAND},
      {"start fails, file not written", false, {2, 1}, 1066, old, none, 0, L"", 0},
      {"start killed, file not written", false, {2, 1}, 1067, old, none, 0, L"", 0},
      {"start ends with 0, file not written", false, {2, 1}, 0, old, none, 0, L"", 0},
      {"stop ends", true, {3, 3, 1}, 0, none, L"", 0, L"", 0},
      {"stop ends, file not written", true, {3, 1}, 0, old, none, 0, L"", 0},
      {"stop ends, a text written", true, {1}, 0, none, L"Сбой", 0, L"", 0},
      {"stop hangs", true, {3}, 0, none, none, 21, L"Служба не была остановлена за 20 секунд.",
       win::MB_ICONEXCLAMATION},
      {"stop leaves a text", true, {1}, 1066, none, L"Сбой", 1, L"Ошибка при остановке службы: Сбой.",
       win::MB_ICONHAND},
      {"a text ending in dots", true, {1}, 1066, L"Сбой", L"Сбой...", 1,
       L"Ошибка при остановке службы: Сбой...", win::MB_ICONHAND},
      {"stop killed, file not written", true, {3, 1}, 1067, old, none, 0, L"", 0},
      {"start ends paused", false, {7}, 1066, none, L"Сбой", 0, L"", 0},
  };
  for (const Case& c : cases) {
    f_.boxes.clear();
    f_.script = sTServiceScript();
    f_.script.binary_path = Program(c.old_text);
    f_.script.state = c.stop ? 4 : 1;
    ASSERT_TRUE(Make());
    if (c.stop) {
      f_.answers = {win::IDYES};
      dlg_->OnStop();
      EXPECT_EQ(f_.script.calls, std::vector<std::string>{"Control 1"});
      f_.boxes.clear();
    } else {
      dlg_->OnStart();
      EXPECT_EQ(f_.script.calls, std::vector<std::string>{"Start"});
    }
    if (c.new_text) WriteRestartText(*c.new_text);
    f_.script.exit_code = c.exit_code;
    EXPECT_EQ(dlg_->Countdown(), 20) << c.what;
    int box_tick = 0;
    for (int tick = 1; tick <= 30; ++tick) {
      f_.script.state = c.states[std::min<std::size_t>(tick - 1, c.states.size() - 1)];
      Tick();
      if (!f_.boxes.empty() && box_tick == 0) box_tick = tick;
    }
    EXPECT_EQ(box_tick, c.box_tick) << c.what;
    EXPECT_LE(f_.boxes.size(), 1u) << c.what;
    if (c.box_tick) {
      EXPECT_EQ(f_.boxes[0].text, c.box) << c.what;
      EXPECT_EQ(f_.boxes[0].caption, kTitle) << c.what;
      EXPECT_EQ(f_.boxes[0].type, c.type) << c.what;
    } else if (!f_.boxes.empty()) {
      ADD_FAILURE() << c.what << ": " << kel::Utf16ToUtf8(f_.boxes[0].text);
    }
    EXPECT_EQ(dlg_->Countdown(), -1) << c.what;
    // The state is shown as it is, with or without a report.
    if (c.states.back() == 1) {
      EXPECT_EQ(Text("id1006"), L"Остановлен") << c.what;
    }
    std::filesystem::remove_all(dir_);
  }
}

// A FIFO at the restart file's name (anyone who may write the server's
// folder can make one) never holds the window: the report reads no text.
TEST_F(DialogTest, ARestartFileThatIsNoFileHoldsNothing) {
  f_.script.binary_path = Program();
  f_.script.state = 1;
  f_.script.state_after_start = 1;
  f_.script.exit_code = 1066;
  const kel::testing::xTFifo fifo(dir_ + "/tarnval2.rst");
  EXPECT_TRUE(kel::testing::ReturnsWithoutAPeer(fifo.path(), [&] {
    ASSERT_TRUE(Make());
    dlg_->OnStart();
    Tick(2);
  }));
  EXPECT_TRUE(f_.boxes.empty());
  EXPECT_EQ(dlg_->Countdown(), -1);
  EXPECT_EQ(Text("id1006"), L"Остановлен");
}

TEST_F(DialogTest, TicksUnderAnOpenBoxDoNotPileUpBoxes) {
  f_.script.state = 1;
  ASSERT_TRUE(Make());
  dlg_->OnStart();
  int ticks_under_box = 0;
  f_.while_box_open = [&] {
    // A box stays open for five seconds; the service comes up meanwhile.
    for (int i = 0; i < 5; ++i, ++ticks_under_box) {
      if (i == 2) f_.script.state = 4;
      Tick();
    }
  };
  Tick(21);
  ASSERT_EQ(f_.boxes.size(), 1u);
  EXPECT_EQ(ticks_under_box, 5);
  EXPECT_EQ(Text("id1006"), L"Работает");  // refreshed under the box
  EXPECT_EQ(dlg_->Countdown(), -1);
  Tick(30);
  EXPECT_EQ(f_.boxes.size(), 1u);
}

// The issue of a box raised by a tick: the timer fires no more while its
// slot runs, so a box opened there would freeze the window. On the real
// timer, the service comes up and goes down again while the report is open.
TEST_F(DialogTest, WindowFollowsTheServiceWhileATicksBoxIsOpen) {
  win::SetTimersManual(false);
  f_.script.binary_path = Program();
  f_.script.state = 1;
  f_.script.state_after_start = 1;  // falls back at once: the next tick reports
  f_.script.exit_code = 1066;
  ASSERT_TRUE(Make());
  dlg_->OnStart();
  WriteRestartText(L"Порт занят");
  EXPECT_EQ(dlg_->Countdown(), CTarn2ctlDlg::kWaitTicks);
  auto shows = [&](const std::wstring& state) {
    return QTest::qWaitFor([&] {
      return Text("id1006") == state && f_.tray.tip == L"Тарнвейл 2.0 сервер - " + state;
    }, 5000);
  };
  bool ran = false, stopped = false, no_wait = false;
  f_.while_box_open = [&] {
    no_wait = dlg_->Countdown() == -1;
    f_.script.state = 4;
    ran = shows(L"Работает") && StateIcon() == Icon(IDI_RUNNING, 32);
    f_.script.state = 1;
    stopped = shows(L"Остановлен") && f_.tray.icon == Icon(IDI_STOPPED, 16);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f_.boxes.empty(); }, 5000));
  ASSERT_EQ(f_.boxes.size(), 1u);
  EXPECT_EQ(f_.boxes[0].text, L"Ошибка при запуске службы: Порт занят.");
  EXPECT_TRUE(no_wait);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(dlg_->Countdown(), -1);
}

TEST_F(DialogTest, StopAsksFirst) {
  f_.script.state = 4;
  ASSERT_TRUE(Make());
  dlg_->OnStop();  // answered no
  ASSERT_EQ(f_.boxes.size(), 1u);
  EXPECT_EQ(f_.boxes[0].text,
            L"Остановка службы \"Тарнвейл 2.0 сервер\" может повлиять на работу других "
            L"пользователей.\nВы уверены, что хотите остановить эту службу?");
  EXPECT_EQ(f_.boxes[0].caption, kTitle);
  EXPECT_EQ(f_.boxes[0].type, win::MB_YESNO | win::MB_ICONQUESTION);
  EXPECT_TRUE(f_.script.calls.empty());
  EXPECT_EQ(dlg_->Countdown(), -1);
  f_.answers = {win::IDYES};
  dlg_->OnTrayCommand(ID_TRAY_STOP);
  EXPECT_EQ(f_.script.calls, std::vector<std::string>{"Control 1"});
  EXPECT_EQ(dlg_->Countdown(), 20);
  EXPECT_EQ(Text("id1006"), L"Остановка...");
}

TEST_F(DialogTest, FailedCallsShowTheirErrorAndChangeNothing) {
  f_.script.state = 1;
  f_.script.start_error = 1058;
  ASSERT_TRUE(Make());
  Control<QPushButton>("id1000")->click();
  ASSERT_EQ(f_.boxes.size(), 1u);
  EXPECT_EQ(f_.boxes[0].text, L"Службу нельзя запустить: она отключена или с ней не связано ни "
                              L"одного включённого устройства.\r\n");
  EXPECT_EQ(f_.boxes[0].type, win::MB_ICONHAND);
  EXPECT_EQ(dlg_->Countdown(), -1);

  f_.script.state = 4;
  Tick();
  f_.script.control_error = 1061;
  f_.answers = {win::IDYES};
  Control<QPushButton>("id1001")->click();
  ASSERT_EQ(f_.boxes.size(), 3u);
  EXPECT_EQ(f_.boxes[2].text, L"Служба сейчас не может принимать команды управления.\r\n");
  EXPECT_EQ(dlg_->Countdown(), -1);
  EXPECT_EQ(Text("id1006"), L"Работает");
}

TEST_F(DialogTest, DisplayNameFailureShowsItsBox) {
  f_.script.display_error = 1060;
  ASSERT_TRUE(Make());
  ASSERT_EQ(f_.boxes.size(), 1u);
  EXPECT_EQ(f_.boxes[0].caption, kTitle);
  EXPECT_EQ(Text("id1003"), L"");
  EXPECT_TRUE(Enabled("id1005"));
}

TEST_F(DialogTest, CheckBoxFollowsTheServiceManager) {
  f_.script.start_type = 3;
  ASSERT_TRUE(Make());
  dlg_->show();
  QCheckBox* box = Control<QCheckBox>("id1005");
  EXPECT_FALSE(box->isChecked());
  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_TRUE(box->isChecked());
  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(f_.script.calls, (std::vector<std::string>{"SetStartType 2", "SetStartType 3"}));
  f_.script.set_start_error = 5;
  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_FALSE(box->isChecked());
  ASSERT_EQ(f_.boxes.size(), 1u);
  EXPECT_EQ(f_.boxes[0].text, L"Отказано в доступе.\r\n");
  // Opened as automatic: checked.
  f_.script = sTServiceScript();
  f_.script.start_type = 2;
  ASSERT_TRUE(Make());
  EXPECT_TRUE(Control<QCheckBox>("id1005")->isChecked());
}

TEST_F(DialogTest, CloseEscapeAndTheCloseButtonOnlyHide) {
  ASSERT_TRUE(Make());
  EXPECT_EQ(win::FromQ(dlg_->windowTitle()), kTitle);
  // An application window: a dialog type is left without a title bar by a
  // plain window manager.
  EXPECT_EQ(dlg_->windowType(), Qt::Window);
  EXPECT_TRUE(dlg_->windowFlags() & Qt::WindowTitleHint);
  EXPECT_TRUE(dlg_->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(dlg_->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(dlg_->minimumSize(), dlg_->maximumSize());
  const std::function<void()> ways[] = {
      [&] { QTest::keyClick(dlg_.get(), Qt::Key_Escape); },
      [&] { QTest::keyClick(dlg_.get(), Qt::Key_Return); },
      [&] { Control<QPushButton>("id1")->click(); },
      [&] { dlg_->close(); },
  };
  for (const auto& way : ways) {
    dlg_->show();
    ASSERT_TRUE(dlg_->isVisible());
    way();
    EXPECT_FALSE(dlg_->isVisible());
    EXPECT_FALSE(win::QuitRequested());
    EXPECT_TRUE(dlg_->TimerId() != 0);
  }
  EXPECT_FALSE(f_.tray.deleted);
}

TEST_F(DialogTest, TrayShowsTheWindowAndEndsTheAgent) {
  f_.script.state = 1;
  ASSERT_TRUE(Make());
  EXPECT_TRUE(f_.tray.added);
  EXPECT_FALSE(dlg_->isVisible());
  dlg_->OnTrayNotify(2, win::WM_LBUTTONDBLCLK);  // not our icon
  EXPECT_FALSE(dlg_->isVisible());
  dlg_->OnTrayNotify(1, win::WM_LBUTTONDBLCLK);
  EXPECT_TRUE(dlg_->isVisible());
  dlg_->hide();
  dlg_->OnTrayCommand(ID_TRAY_OPEN);
  EXPECT_TRUE(dlg_->isVisible());
  // A minimised window is shown normal again, by either way.
  for (auto show : {std::function<void()>([&] { dlg_->OnTrayNotify(1, win::WM_LBUTTONDBLCLK); }),
                    std::function<void()>([&] { dlg_->OnTrayCommand(ID_TRAY_OPEN); }),
                    std::function<void()>([&] { dlg_->OnAgentCommand(agent::kAgentShow); })}) {
    dlg_->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_->isMinimized(); }, 5000));
    show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg_->isMinimized(); }, 5000));
    EXPECT_TRUE(dlg_->isVisible());
  }

  f_.tray.menu.clear();
  dlg_->OnTrayNotify(1, win::WM_CONTEXTMENU);
  ASSERT_EQ(f_.tray.menu.size(), 6u);
  EXPECT_EQ(Menu(ID_TRAY_OPEN).text, L"Открыть окно управления");
  EXPECT_TRUE(Menu(ID_TRAY_START).enabled);
  EXPECT_FALSE(Menu(ID_TRAY_STOP).enabled);
  EXPECT_EQ(f_.tray.menu[1].id, 0u);
  dlg_->OnTrayCommand(ID_TRAY_STOP);  // greyed: nothing
  EXPECT_TRUE(f_.boxes.empty());
  dlg_->OnTrayCommand(ID_TRAY_START);
  EXPECT_EQ(f_.script.calls, std::vector<std::string>{"Start"});

  dlg_->OnTrayCommand(ID_TRAY_EXIT);
  EXPECT_TRUE(win::QuitRequested());
  Tick();
  EXPECT_EQ(f_.script.calls.size(), 1u);
  dlg_.reset();
  EXPECT_TRUE(f_.tray.deleted);
}

TEST_F(DialogTest, EndingWhileABoxIsOpenCountsAsNoAnswer) {
  f_.script.state = 4;
  ASSERT_TRUE(Make());
  // Tray "Выход" while the stop question is open, answered yes after it.
  f_.answers = {win::IDYES};
  f_.while_box_open = [&] { dlg_->OnTrayCommand(ID_TRAY_EXIT); };
  dlg_->OnStop();
  EXPECT_TRUE(f_.script.calls.empty());
  EXPECT_TRUE(win::QuitRequested());
  // No box opens any more once the agent ends.
  dlg_->OnStop();
  EXPECT_EQ(f_.boxes.size(), 1u);
}

TEST_F(DialogTest, EndingCommandClosesARealBox) {
  f_.script.state = 4;
  ASSERT_TRUE(Make());
  win::SetMessageBoxHook(nullptr);
  // An earlier test of this process may have ended the main loop once; a
  // short run of it clears that, so the box's own loop runs.
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  // Another agent's command 1 arrives while the question is on the screen.
  QTimer::singleShot(0, dlg_.get(), [this] {
    EXPECT_EQ(win::OpenBoxCount(), 1);
    EXPECT_EQ(dlg_->OnAgentCommand(1), agent::kAgentReplyWord);
  });
  dlg_->OnStop();
  EXPECT_EQ(win::OpenBoxCount(), 0);
  EXPECT_TRUE(f_.script.calls.empty());
  EXPECT_TRUE(win::QuitRequested());
}

TEST_F(DialogTest, TrayMenuWorksUnderAnOpenBoxWithoutASecondBox) {
  f_.script.state = 4;
  ASSERT_TRUE(Make());
  f_.answers = {win::IDNO};
  bool stop_was_greyed = false, start_was_greyed = false;
  f_.while_box_open = [&] {
    f_.tray.menu.clear();
    dlg_->OnTrayNotify(1, win::WM_CONTEXTMENU);
    stop_was_greyed = !Menu(ID_TRAY_STOP).enabled;
    start_was_greyed = !Menu(ID_TRAY_START).enabled;
    dlg_->OnTrayCommand(ID_TRAY_STOP);
    dlg_->OnTrayCommand(ID_TRAY_OPEN);
  };
  dlg_->OnStop();
  EXPECT_TRUE(stop_was_greyed);
  EXPECT_TRUE(start_was_greyed);
  EXPECT_EQ(f_.boxes.size(), 1u);
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_TRUE(f_.script.calls.empty());
  // With the box gone, the menu offers Stop again.
  dlg_->OnTrayNotify(1, win::WM_CONTEXTMENU);
  EXPECT_TRUE(Menu(ID_TRAY_STOP).enabled);
}

TEST_F(DialogTest, TrayIconIsAddedOnceTheTrayIsThere) {
  f_.script.state = 1;
  f_.tray.add_failures = 2;
  ASSERT_TRUE(Make());
  EXPECT_FALSE(dlg_->TrayIconShown());
  Tick();
  EXPECT_FALSE(dlg_->TrayIconShown());
  Tick();
  EXPECT_TRUE(dlg_->TrayIconShown());
  EXPECT_EQ(f_.tray.tip, L"Тарнвейл 2.0 сервер - Остановлен");
  EXPECT_EQ(f_.tray.icon, Icon(IDI_STOPPED, 16));
  Tick(3);
  EXPECT_EQ(f_.tray.adds, 3);
}

TEST_F(DialogTest, ServiceRemovedUnderTheAgentIsOpenedAnew) {
  f_.script.state = 4;
  ASSERT_TRUE(Make());
  EXPECT_EQ(f_.script.opens, 1);
  // Uninstalled: the old handle's queries fail; it is closed, and while the
  // service is gone the window says so.
  for (int code : {1072, 1060}) {
    f_.script.query_error = code;
    Tick();
    EXPECT_FALSE(dlg_->HasService()) << code;
    EXPECT_EQ(Text("id1003"), L"Служба сервера не установлена") << code;
    EXPECT_EQ(Text("id1006"), L"-") << code;
    EXPECT_FALSE(Enabled("id1000")) << code;
    EXPECT_FALSE(Enabled("id1005")) << code;
  }
  // Installed again under another name: the next tick opens it.
  f_.script.query_error = 0;
  f_.script.state = 1;
  f_.script.display_name = L"Новое имя";
  const int opens = f_.script.opens;
  Tick();
  EXPECT_EQ(f_.script.opens, opens + 1);
  EXPECT_EQ(Text("id1003"), L"Новое имя");
  EXPECT_EQ(Text("id1006"), L"Остановлен");
  EXPECT_TRUE(Enabled("id1000"));
  EXPECT_EQ(f_.tray.tip, L"Новое имя - Остановлен");

  // A command that meets a removed service: its box, then a fresh handle.
  f_.script.start_error = 1072;
  Control<QPushButton>("id1000")->click();
  ASSERT_EQ(f_.boxes.size(), 1u);
  EXPECT_EQ(f_.boxes[0].text, L"Указанная служба помечена для удаления.\r\n");
  EXPECT_FALSE(dlg_->HasService());
  EXPECT_EQ(dlg_->Countdown(), -1);
  f_.script.start_error = 0;
  Tick();
  EXPECT_TRUE(dlg_->HasService());
  Control<QPushButton>("id1000")->click();
  EXPECT_EQ(dlg_->Countdown(), CTarn2ctlDlg::kWaitTicks);
  Tick();
  // Another failed poll keeps the handle and the last state.
  f_.script.query_error = 1053;
  Tick();
  EXPECT_TRUE(dlg_->HasService());
  EXPECT_EQ(Text("id1006"), L"Запуск...");
}

TEST_F(DialogTest, DamagedServiceFolderShowsAsNotInstalled) {
  if (geteuid() != 0) GTEST_SKIP() << "full access to a service needs root";
  scm::testing::xTTempServiceRoot db("agent_dlg_scm");
  sc::SetServiceFactory(nullptr);  // the real service manager
  // A service folder without its record, as a crash in the middle of an
  // install leaves it.
  const scm::store::Database store(db.path());
  std::filesystem::create_directories(store.ServiceDir(scm::store::KeyOf(L"Tarnvale2")));
  ASSERT_TRUE(Make());
  EXPECT_TRUE(f_.boxes.empty());
  EXPECT_FALSE(dlg_->HasService());
  EXPECT_EQ(Text("id1003"), L"Служба сервера не установлена");
  EXPECT_EQ(Text("id1006"), L"-");
  EXPECT_EQ(StateIcon(), Icon(IDI_NOT_OPEN, 32));
  EXPECT_FALSE(Enabled("id1005"));
  EXPECT_FALSE(Enabled("id1000"));
  EXPECT_EQ(f_.tray.tip, kTitle + L" - Служба сервера не установлена");
  Tick();
  EXPECT_TRUE(f_.boxes.empty());
  EXPECT_EQ(Text("id1003"), L"Служба сервера не установлена");
}

TEST_F(DialogTest, EverySystemTextInTheAgentsLanguage) {
  for (const auto& [code, english] : winerr::ErrorTable()) {
    const std::wstring russian = win::LoadSystemTextRes(":/own", code);
    EXPECT_FALSE(russian.empty()) << code;
    EXPECT_NE(kel::Utf16ToUtf8(russian), english) << code;
  }
  EXPECT_EQ(win::LoadSystemTextRes(":/own", 1060), L"Указанная служба не установлена.");
  EXPECT_EQ(win::LoadSystemTextRes(":/own", 99999), L"");
}

// A real box of a hidden agent: in the middle of the screen, with the
// buttons named in the agent's language.
TEST_F(DialogTest, RealBoxOfAHiddenAgentIsCentredWithOwnButtonNames) {
  f_.script.state = 4;
  ASSERT_TRUE(Make());
  ASSERT_FALSE(dlg_->isVisible());
  win::SetMessageBoxHook(nullptr);
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  QRect box, screen;
  QStringList buttons;
  QTimer::singleShot(0, dlg_.get(), [&] {
    auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!shown) {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible()) shown = m;
    }
    ASSERT_NE(shown, nullptr);
    box = shown->frameGeometry();
    screen = shown->screen()->availableGeometry();
    for (QAbstractButton* b : shown->buttons()) buttons << b->text();
    shown->button(QMessageBox::No)->click();
  });
  dlg_->OnStop();
  EXPECT_TRUE(f_.script.calls.empty());
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{QStringLiteral("Да"), QStringLiteral("Нет")}));
  EXPECT_LE(std::abs(box.center().x() - screen.center().x()), 2) << box.x() << "," << box.y();
  EXPECT_LE(std::abs(box.center().y() - screen.center().y()), 2) << box.x() << "," << box.y();
}

}  // namespace
