// The agent's process: command line, language resources, and the single
// instance with real agent processes (offscreen, on an empty service
// database, so the service reads as not installed).
#include "agent/tarn2ctl_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDialog>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent_ident.h"
#include "agent/agent_test_fakes.h"
#include "agent/res_mgr.h"
#include "agent/tarn2ctl_dlg.h"
#include "kel/core/path/path.h"
#include "kel/core/text/text.h"
#include "platform/scm/testing/temp_service_root.h"

namespace {

std::string ProgramFolder() { return kel::Utf16ToUtf8(kel::GetDirApp()); }

std::string TestDataFolder() {
  // The language files made for the tests sit in the build folder of the agent.
  return ProgramFolder() + "/../agent";
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/agent_app_test.XXXXXX";
    path = mkdtemp(tmpl);
    chmod(path.c_str(), 0755);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
  }
  void Copy(const std::string& from, const std::string& name) const {
    std::filesystem::copy_file(from, path + "/" + name);
  }
  std::string path;
};

TEST(AgentCommandLine, FlagsAreExactAndNeedASlashOrHyphen) {
  struct Case {
    std::vector<std::string> args;
    bool hidden, quit;
  };
  const Case cases[] = {
      {{}, false, false},          {{"/h"}, true, false},      {{"-H"}, true, false},
      {{"/q"}, false, true},       {{"-Q"}, false, true},      {{"/hidden"}, false, false},
      {{"h"}, false, false},       {{"/qh"}, false, false},    {{"/h", "-q"}, true, true},
      {{"/", "-"}, false, false},  {{"x", "/H"}, true, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("tarn2ctl")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    CSrvCtrlCommandLineInfo info;
    info.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(info.hidden, c.hidden) << joined;
    EXPECT_EQ(info.quit, c.quit) << joined;
  }
}

class LanguageTest : public ::testing::Test {
 protected:
  void TearDown() override { res::InstallResMgr(nullptr); }

  // Makes the manager for a program `name` in the temporary folder and tries
  // to create the dialog with its resources, as the application does.
  bool CreateDialog(const std::string& name) {
    res::InstallResMgr(res::xIResMgr::Factory(dir_.path + "/" + name));
    res::xTResourceScope scope;
    dlg_ = std::make_unique<CTarn2ctlDlg>();
    return dlg_->Create();
  }
  std::wstring Title() const { return win::FromQ(dlg_->windowTitle()); }

  static std::string Ini(const std::string& current, const std::string& section,
                         const std::string& entries) {
    return "[Init]\r\nCurrent=" + current + "\r\n[" + section + "]\r\n" + entries;
  }

  xTAgentFakes f_;
  TempDir dir_;
  std::unique_ptr<CTarn2ctlDlg> dlg_;
};

TEST_F(LanguageTest, ResourceIniChoosesTheLanguageFile) {
  dir_.Copy(ProgramFolder() + "/tarn2ctl_en.rcc", "tarn2ctl_en.rcc");
  dir_.Copy(TestDataFolder() + "/lack_dialog.rcc", "lack_dialog.rcc");
  dir_.Copy(TestDataFolder() + "/lack_control.rcc", "lack_control.rcc");
  struct Case {
    const char* what;
    std::string ini;  // empty: no resource.ini
    std::string program;
    bool created;
    std::wstring title;
    std::wstring language;
    std::wstring running;  // string 1002
  };
  const std::wstring ru = L"Агент Тарнвейл 2.0", en = L"Tarnvale 2.0 Agent";
  const Case cases[] = {
      {"no ini", "", "tarn2ctl", true, ru, L"", L"Работает"},
      {"english", Ini("English", "English", "Name=English\r\ntarn2ctl=tarn2ctl_en.rcc\r\n"),
       "tarn2ctl", true, en, L"English", L"Running"},
      {"quoted, other case", Ini("\"english\"", "ENGLISH", "NAME=English\r\nTARN2CTL = \"tarn2ctl_en.rcc\"\r\n"),
       "tarn2ctl", true, en, L"English", L"Running"},
      {"named but missing", Ini("English", "English", "Name=English\r\ntarn2ctl=gone.rcc\r\n"),
       "tarn2ctl", true, ru, L"", L"Работает"},
      {"not a resource file", Ini("English", "English", "Name=English\r\ntarn2ctl=resource.ini\r\n"),
       "tarn2ctl", true, ru, L"", L"Работает"},
      {"names the program itself", Ini("English", "English", "Name=English\r\ntarn2ctl=TARN2CTL\r\n"),
       "tarn2ctl", true, ru, L"", L"Работает"},
      {"no entry for this program", Ini("English", "English", "Name=English\r\nother=tarn2ctl_en.rcc\r\n"),
       "tarn2ctl", true, ru, L"", L"Работает"},
      {"same ini, other program", Ini("English", "English", "Name=English\r\nother=tarn2ctl_en.rcc\r\n"),
       "other", true, en, L"English", L"Running"},
      {"no current section", "[Init]\r\n[English]\r\ntarn2ctl=tarn2ctl_en.rcc\r\n", "tarn2ctl",
       true, ru, L"", L"Работает"},
      {"lacks dialog 102", Ini("Bad", "Bad", "tarn2ctl=lack_dialog.rcc\r\n"), "tarn2ctl", false,
       L"", L"", L"Running"},
      {"lacks a control", Ini("Bad", "Bad", "tarn2ctl=lack_control.rcc\r\n"), "tarn2ctl", false,
       L"", L"", L"Running"},
  };
  f_.script.open_error = 5;  // the tip then shows the language's "no access"
  for (const Case& c : cases) {
    std::filesystem::remove(dir_.path + "/resource.ini");
    if (!c.ini.empty()) dir_.Write("resource.ini", c.ini);
    EXPECT_EQ(CreateDialog(c.program), c.created) << c.what;
    EXPECT_EQ(res::LoadResString(IDS_RUNNING), c.running) << c.what;
    if (c.created) {
      EXPECT_EQ(Title(), c.title) << c.what;
      EXPECT_EQ(res::ResMgr()->LanguageName(), c.language) << c.what;
      // The tray menu always comes from the program.
      ASSERT_FALSE(f_.tray.menu.empty()) << c.what;
      EXPECT_EQ(f_.tray.menu[0].text, L"Открыть окно управления") << c.what;
      // The tip is made with the strings of the language.
      EXPECT_EQ(f_.tray.tip, c.title + L" - " + (c.running == L"Running"
                                                     ? L"Access denied"
                                                     : L"Нет доступа")) << c.what;
    }
    dlg_.reset();
  }
}

// The holder answers while its thread runs no event loop (as when it waits
// on a hung service), and the command runs there later.
TEST(AgentIdent, BusyHolderAnswersAtOnceAndRunsTheCommandLater) {
  std::vector<int> commands;
  {
    agent::xTAgentIdent holder;
    ASSERT_TRUE(holder.Bind([&](int command) { commands.push_back(command); }));
    agent::xTAgentIdent second;
    EXPECT_FALSE(second.Bind([](int) {}));
    bool answered = false;
    std::thread asker([&] { answered = agent::SendAgentCommand(agent::kAgentClose); });
    asker.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !commands.empty(); }, 10000));
    EXPECT_EQ(commands, std::vector<int>{agent::kAgentClose});

    // A command still queued when the holder ends is dropped with it.
    std::thread late([&] { answered = agent::SendAgentCommand(agent::kAgentShow); });
    late.join();
    EXPECT_TRUE(answered);
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(commands, std::vector<int>{agent::kAgentClose});
  // The name is free again.
  agent::xTAgentIdent next;
  EXPECT_TRUE(next.Bind([](int) {}));
}

// ---- real agent processes -------------------------------------------------

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("QT_QPA_PLATFORM", "offscreen");
    env_.insert("TARN_SCM_ROOT", QString::fromStdString(db_.path()));
    env_.insert("TARN_AGENT_INSTANCE", QString::fromStdString("proc" + std::to_string(getpid())));
    env_.insert("TARN_AGENT_TRACE", QString::fromStdString(dir_.path + "/trace.txt"));
  }
  void TearDown() override {
    for (auto& p : agents_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(10000);
      }
    }
  }

  QProcess* Agent(const QStringList& args) {
    agents_.push_back(std::make_unique<QProcess>());
    QProcess* p = agents_.back().get();
    p->setProcessEnvironment(env_);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QString::fromStdString(ProgramFolder() + "/tarn2ctl"), args);
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
  }
  // The trace without its tray tips.
  std::string Trace() const {
    std::ifstream in(dir_.path + "/trace.txt");
    std::string text, line;
    while (std::getline(in, line))
      if (!line.starts_with("tip ")) text += line + "\n";
    return text;
  }
  // Waits (20 s at most) until the trace holds `text`.
  bool WaitTrace(const std::string& text) const {
    for (int i = 0; i < 2000; ++i) {
      if (Trace().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static bool Ends(QProcess* p) {
    return p->waitForFinished(30000) && p->exitStatus() == QProcess::NormalExit &&
           p->exitCode() == 0;
  }

  scm::testing::xTTempServiceRoot db_{"agent_app_scm"};  // empty: not installed
  TempDir dir_;
  QProcessEnvironment env_;
  std::vector<std::unique_ptr<QProcess>> agents_;
};

TEST_F(AgentProcessTest, QuitWithoutAnAgentEndsAtOnce) {
  EXPECT_TRUE(Ends(Agent({"/q"})));
  EXPECT_TRUE(Ends(Agent({"-Q", "/h"})));
  EXPECT_EQ(Trace(), "");
}

TEST_F(AgentProcessTest, SecondAgentShowsTheFirstAndQuitClosesIt) {
  QProcess* first = Agent({"/h"});
  ASSERT_TRUE(WaitTrace("started hidden\n"));
  QProcess* second = Agent({});
  EXPECT_TRUE(Ends(second));
  EXPECT_TRUE(WaitTrace("started hidden\nshown\n"));
  EXPECT_EQ(first->state(), QProcess::Running);
  QProcess* quit = Agent({"-q"});
  EXPECT_TRUE(Ends(quit));
  EXPECT_TRUE(Ends(first));
  EXPECT_EQ(Trace(), "started hidden\nshown\nended\n");
}

TEST_F(AgentProcessTest, ShownAgentAndALongerFlag) {
  QProcess* first = Agent({"/hide"});
  ASSERT_TRUE(WaitTrace("started shown\n"));
  EXPECT_TRUE(Ends(Agent({"/q"})));
  EXPECT_TRUE(Ends(first));
  EXPECT_EQ(Trace(), "started shown\nended\n");
}

}  // namespace
