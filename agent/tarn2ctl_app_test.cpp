// The agent's process: command line, language resources, and the single
// instance with real agent processes (offscreen, on an empty service
// database, so the service reads as not installed).
#include "agent/tarn2ctl_app.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "agent/agent_ident.h"
#include "agent/agent_test_fakes.h"
#include "agent/res_mgr.h"
#include "agent/tarn2ctl_dlg.h"
#include "agent/win_layer.h"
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

// The service manager's reasons come in the chosen language, also after
// start-up, when the program's own set is the current one again; a language
// file without them falls back to the program's own.
TEST_F(LanguageTest, SystemTextsInTheChosenLanguage) {
  dir_.Copy(ProgramFolder() + "/tarn2ctl_en.rcc", "tarn2ctl_en.rcc");
  dir_.Copy(TestDataFolder() + "/lack_texts.rcc", "lack_texts.rcc");
  struct Case {
    const char* what;
    std::string ini;
    std::wstring reason;
  };
  const Case cases[] = {
      {"english", Ini("English", "English", "tarn2ctl=tarn2ctl_en.rcc\r\n"),
       L"The specified service has been marked for deletion.\r\n"},
      {"a file without the texts", Ini("English", "English", "tarn2ctl=lack_texts.rcc\r\n"),
       L"Указанная служба помечена для удаления.\r\n"},
      {"no language file", "", L"Указанная служба помечена для удаления.\r\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_.path + "/resource.ini");
    if (!c.ini.empty()) dir_.Write("resource.ini", c.ini);
    f_.script = sTServiceScript();
    f_.boxes.clear();
    ASSERT_TRUE(CreateDialog("tarn2ctl")) << c.what;
    f_.script.start_error = 1072;
    dlg_->OnStart();
    ASSERT_EQ(f_.boxes.size(), 1u) << c.what;
    EXPECT_EQ(f_.boxes[0].text, c.reason) << c.what;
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

TEST(AgentIdent, DisplayIsKeyedAsTheXServerNumbersIt) {
  struct Case {
    std::string x, wayland, key;
  };
  const Case cases[] = {
      {":83", "", ":83"},           {":83.0", "", ":83"},           {"unix:83", "", ":83"},
      {"unix:83.1", "", ":83"},     {":083", "", ":83"},            {":0", "wayland-0", ":0"},
      {"host:10.0", "", "host:10"}, {"localhost:10", "", "localhost:10"},
      {"", "wayland-1", "wayland-1"}, {"", "", ""},
      // Forms not known here stand as written.
      {"odd", "", "odd"},           {":x", "", ":x"},               {":8.y", "", ":8.y"},
      {":", "", ":"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agent::DisplayKey(c.x, c.wayland), c.key) << c.x << " / " << c.wayland;
}

// The variable is what it was at the end of the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) old_ = value;
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// $XDG_RUNTIME_DIR when it is a folder of this user with mode 0700, else a
// folder under the temporary folder, made 0700 (whatever the umask) or
// refused when it is not one of this user with that mode.
TEST(AgentIdent, SocketFolderIsOnlyThisUsers) {
  const ScopedEnv keep("XDG_RUNTIME_DIR");
  const TempDir tmp;  // stands for /tmp
  const TempDir other;
  const std::string runtime = other.path + "/runtime";
  const std::string own = tmp.path + "/tarn2ctl-" + std::to_string(geteuid());
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string path;   // empty: refused
    std::string error;  // part of the refusal
  };
  const Case cases[] = {
      {"runtime folder", [&] { mkdir(runtime.c_str(), 0700); }, runtime, ""},
      {"runtime folder open to others",
       [&] {
         mkdir(runtime.c_str(), 0700);
         chmod(runtime.c_str(), 0755);
       },
       own, ""},
      {"no runtime folder", [&] { unsetenv("XDG_RUNTIME_DIR"); }, own, ""},
      {"runtime folder through a link",
       [&] {
         mkdir((other.path + "/real").c_str(), 0700);
         symlink((other.path + "/real").c_str(), runtime.c_str());
       },
       own, ""},
      {"made under a narrow umask",
       [&] {
         unsetenv("XDG_RUNTIME_DIR");
         const mode_t old = umask(0277);
         agent::xTAgentFolder made(tmp.path);
         umask(old);
       },
       own, ""},
      {"own folder open to others",
       [&] {
         unsetenv("XDG_RUNTIME_DIR");
         mkdir(own.c_str(), 0755);
         chmod(own.c_str(), 0755);
       },
       "", "has mode 0755, not 0700"},
      {"own folder is a link",
       [&] {
         unsetenv("XDG_RUNTIME_DIR");
         mkdir((other.path + "/real").c_str(), 0700);
         symlink((other.path + "/real").c_str(), own.c_str());
       },
       "", "not a folder"},
      {"own folder is a file",
       [&] {
         unsetenv("XDG_RUNTIME_DIR");
         std::ofstream(own) << "x";
       },
       "", "not a folder"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(own);
    std::filesystem::remove_all(runtime);
    std::filesystem::remove_all(other.path + "/real");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    c.arrange();
    const agent::xTAgentFolder folder(tmp.path);
    EXPECT_EQ(folder.ok(), !c.path.empty()) << c.what << ": " << folder.error();
    if (folder.ok()) {
      EXPECT_EQ(folder.path(), c.path) << c.what;
      EXPECT_EQ(ModeOf(c.path), 0700u) << c.what;
    } else {
      EXPECT_EQ(folder.path(), own) << c.what;
      EXPECT_NE(folder.error().find(c.error), std::string::npos) << c.what << ": " << folder.error();
    }
  }
  if (!root) return;
  // Folders of another user: a runtime folder of the caller under sudo is
  // passed by; one under /tmp that another user made first is refused.
  std::filesystem::remove_all(own);
  mkdir(runtime.c_str(), 0700);
  ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
  {
    const agent::xTAgentFolder folder(tmp.path);
    EXPECT_TRUE(folder.ok());
    EXPECT_EQ(folder.path(), own);
  }
  std::filesystem::remove_all(own);
  mkdir(own.c_str(), 0700);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  const agent::xTAgentFolder folder(tmp.path);
  EXPECT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("belongs to user 65534"), std::string::npos) << folder.error();
}

// A socket left by a killed agent is taken over; a live one, or anything
// else at the name, is not; the holder's end frees the name.
TEST(AgentIdent, StaleNameIsTakenOverAndTheEndFreesIt) {
  const ScopedEnv keep("XDG_RUNTIME_DIR");
  const TempDir runtime;
  chmod(runtime.path.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  const std::string path = runtime.path + "/" + agent::AgentSocketName();
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    agent::xTAgentIdent holder;
    EXPECT_TRUE(holder.Bind([](int) {}));
    EXPECT_TRUE(agent::SendAgentCommand(agent::kAgentShow));
    agent::xTAgentIdent second;
    EXPECT_FALSE(second.Bind([](int) {}));
    EXPECT_TRUE(agent::SendAgentCommand(agent::kAgentShow));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(agent::SendAgentCommand(agent::kAgentShow));
  std::ofstream(path) << "not a socket";
  {
    agent::xTAgentIdent holder;
    EXPECT_FALSE(holder.Bind([](int) {}));
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Another local user that tries to take the name first cannot.
TEST(AgentIdent, AnotherUserCannotTakeTheName) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const ScopedEnv keep("XDG_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  const agent::xTAgentFolder folder;
  ASSERT_TRUE(folder.ok()) << folder.error();
  const std::string path = folder.path() + "/" + agent::AgentSocketName();
  const pid_t child = fork();
  if (child == 0) {
    // Only this thread lives in the child: the raw calls change it alone.
    if (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
      _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) _exit(1);
    _exit(errno == EACCES ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user bound the name";
  agent::xTAgentIdent holder;
  EXPECT_TRUE(holder.Bind([](int) {}));
}

// Qt closes its popups when the application goes inactive, which on X11 it
// learns a moment after the focus left: the tray menu of a right click in
// that moment closed at once. The agent's application leaves it open; Esc
// still closes it.
TEST(AgentApplication, TrayMenuStaysOpenWhenTheAgentGoesInactive) {
  ASSERT_NE(dynamic_cast<win::xTApplication*>(QCoreApplication::instance()), nullptr);
  QMenu menu;
  menu.addAction(QStringLiteral("Открыть окно управления"));
  menu.popup(QPoint(10, 10));
  ASSERT_EQ(QApplication::activePopupWidget(), &menu);
  QEvent deactivate(QEvent::ApplicationDeactivate);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &deactivate);
  EXPECT_TRUE(menu.isVisible());
  QTest::keyClick(&menu, Qt::Key_Escape);
  EXPECT_FALSE(menu.isVisible());
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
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

  // An agent on display `display` (offscreen: the name only keys the agent).
  QProcess* Agent(const QStringList& args, const QString& display = QString()) {
    agents_.push_back(std::make_unique<QProcess>());
    QProcess* p = agents_.back().get();
    QProcessEnvironment env = env_;
    if (!display.isEmpty()) env.insert("DISPLAY", display);
    p->setProcessEnvironment(env);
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

// One display written three ways is one display; another display has an
// agent of its own.
TEST_F(AgentProcessTest, OneAgentPerDisplayHoweverItIsWritten) {
  QProcess* first = Agent({"/h"}, ":83");
  ASSERT_TRUE(WaitTrace("started hidden\n"));
  std::string expected = "started hidden\n";
  for (const char* spelling : {":83.0", "unix:83", "unix:083.1", ":83"}) {
    EXPECT_TRUE(Ends(Agent({"/h"}, spelling))) << spelling;
    expected += "shown\n";
    EXPECT_TRUE(WaitTrace(expected)) << spelling << "\n" << Trace();
  }
  QProcess* other = Agent({"/h"}, ":84");
  expected += "started hidden\n";
  EXPECT_TRUE(WaitTrace(expected)) << Trace();
  EXPECT_EQ(first->state(), QProcess::Running);
  EXPECT_EQ(other->state(), QProcess::Running);
  EXPECT_TRUE(Ends(Agent({"/q"}, "unix:84.0")));
  EXPECT_TRUE(Ends(other));
  EXPECT_EQ(first->state(), QProcess::Running);
  EXPECT_TRUE(Ends(Agent({"/q"}, ":83.0")));
  EXPECT_TRUE(Ends(first));
}

TEST_F(AgentProcessTest, ShownAgentAndALongerFlag) {
  QProcess* first = Agent({"/hide"});
  ASSERT_TRUE(WaitTrace("started shown\n"));
  EXPECT_TRUE(Ends(Agent({"/q"})));
  EXPECT_TRUE(Ends(first));
  EXPECT_EQ(Trace(), "started shown\nended\n");
}

}  // namespace
