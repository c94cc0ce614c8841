// The agent on a real X desktop: Xvfb (on a display it picks itself), twm as
// the window manager and trayer as the tray host, driven with xdotool, against
// the service manager on a temporary service root with agent_test_service
// installed as "Tarnvale2". Windows are found with xwininfo; colours are read
// from the screen. With $TARN_AGENT_SHOTS naming a folder, the pictures of
// the docs are saved there on the way.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/core/path/path.h"
#include "kel/core/text/text.h"
#include "platform/scm/testing/temp_service_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ProgramFolder() { return kel::Utf16ToUtf8(kel::GetDirApp()); }

// Waits for `ready`, polling; false after `limit`.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Runs a helper program to its end (10 s at most) and gives its output.
std::string Run(const QString& program, const QStringList& args) {
  QProcess p;
  // The window names are UTF-8: in a C locale (a bare machine sets none)
  // xwininfo prints a conversion failure in place of every Russian title.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LC_ALL", "C.UTF-8");
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.start(program, args);
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished();
  }
  return p.readAllStandardOutput().toStdString();
}

struct sTWindow {
  std::string id, name, res_class;
  QRect rect;   // in root coordinates
  QRect frame;  // of its top-level ancestor: the window manager's frame
  int depth = 0;
};

// Every window of the display, from `xwininfo -root -tree`.
std::vector<sTWindow> Windows() {
  std::vector<sTWindow> windows;
  static const QRegularExpression line(
      R"re(^(\s*)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"([^"]*)" ?)?(?:"([^"]*)")?\)\s+)re"
      R"re((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  const QString text = QString::fromStdString(Run("xwininfo", {"-root", "-tree"}));
  int top_depth = -1;
  QRect top;
  for (const QString& l : text.split('\n')) {
    const QRegularExpressionMatch m = line.match(l);
    if (!m.hasMatch()) continue;
    sTWindow w;
    w.depth = static_cast<int>(m.captured(1).size());
    w.id = m.captured(2).toStdString();
    w.name = m.captured(3).toStdString();
    w.res_class = m.captured(5).toStdString();
    w.rect = QRect(m.captured(8).toInt(), m.captured(9).toInt(), m.captured(6).toInt(),
                   m.captured(7).toInt());
    if (top_depth < 0 || w.depth <= top_depth) {
      top_depth = w.depth;
      top = w.rect;
    }
    w.frame = top;
    windows.push_back(w);
  }
  return windows;
}

bool IsViewable(const std::string& id) {
  return Run("xwininfo", {"-id", QString::fromStdString(id)}).find("IsViewable") != std::string::npos;
}

// The window manager's hints of a window, from xprop.
std::string Properties(const std::string& id) {
  return Run("xprop", {"-id", QString::fromStdString(id), "WM_TRANSIENT_FOR", "_NET_WM_WINDOW_TYPE",
                       "WM_STATE"});
}

// The agent's icons docked in the tray host's panel.
std::vector<sTWindow> TrayIcons() {
  std::vector<sTWindow> icons;
  const std::vector<sTWindow> all = Windows();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].res_class != "trayer" || all[i].name != "panel") continue;
    for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j)
      if (all[j].res_class == "tarn2ctl" && IsViewable(all[j].id)) icons.push_back(all[j]);
  }
  return icons;
}

// The viewable windows of the agent named `name` and at least `at_least`
// big: the dialog, boxes, the menu.
std::vector<sTWindow> AgentWindows(const std::string& name, const QSize& at_least) {
  std::vector<sTWindow> found;
  for (const sTWindow& w : Windows()) {
    if (w.res_class != "tarn2ctl" || w.name != name || w.rect.width() < at_least.width() ||
        w.rect.height() < at_least.height())
      continue;
    if (IsViewable(w.id)) found.push_back(w);
  }
  return found;
}

std::optional<sTWindow> AgentWindow(const std::string& name, const QSize& at_least) {
  const std::vector<sTWindow> found = AgentWindows(name, at_least);
  if (found.empty()) return std::nullopt;
  return found.front();
}

void Xdo(const QStringList& args) { Run("xdotool", args); }

// One X display with a window manager for the whole program.
class xTDesktop : public ::testing::Environment {
 public:
  static inline std::string missing;  // a helper program that is not installed
  static inline QGuiApplication* app = nullptr;

  void SetUp() override {
    for (const char* tool : {"Xvfb", "xauth", "twm", "trayer", "xdotool", "xwininfo", "xprop"})
      if (QStandardPaths::findExecutable(tool).isEmpty()) missing += std::string(" ") + tool;
    if (!missing.empty()) return;
    char tmpl[] = "/tmp/agent_desktop.XXXXXX";
    dir_ = mkdtemp(tmpl);
    WriteCookie();
    StartServer();
    setenv("DISPLAY", (":" + display_).c_str(), 1);
    setenv("XAUTHORITY", (dir_ + "/xauthority").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Xvfb has only the built-in fonts; twm's own would fail.
    std::ofstream(dir_ + "/twmrc") << "RandomPlacement\nUsePPosition \"on\"\nNoGrabServer\n"
                                      "TitleFont \"fixed\"\nResizeFont \"fixed\"\nMenuFont \"fixed\"\n"
                                      "IconFont \"fixed\"\nIconManagerFont \"fixed\"\n"
                                      "NoTitle { \"trayer\" \"panel\" }\n";
    QProcessEnvironment c_locale = QProcessEnvironment::systemEnvironment();
    c_locale.insert("LC_ALL", "C");
    twm_.setProcessEnvironment(c_locale);
    twm_.setStandardErrorFile(QProcess::nullDevice());
    twm_.start("twm", {"-f", QString::fromStdString(dir_ + "/twmrc")});
    twm_.waitForStarted();
    app = new QGuiApplication(argc_, argv_);
  }
  void TearDown() override {
    delete app;
    app = nullptr;
    if (twm_.state() != QProcess::NotRunning) {
      twm_.kill();
      twm_.waitForFinished();
    }
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

 private:
  // A cookie with no display number fits whichever display Xvfb picks.
  void WriteCookie() {
    std::random_device random;
    std::ostringstream cookie;
    for (int i = 0; i < 4; ++i) cookie << std::hex << std::setw(8) << std::setfill('0') << random();
    QProcess xauth;
    xauth.start("xauth", {"-q", "-f", QString::fromStdString(dir_ + "/xauthority"), "nmerge", "-"});
    xauth.waitForStarted();
    xauth.write(("ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 " + cookie.str() + "\n")
                    .c_str());
    xauth.closeWriteChannel();
    xauth.waitForFinished();
  }
  void StartServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    server_ = fork();
    if (server_ == 0) {
      dup2(fds[1], 3);  // dup2 clears close-on-exec
      const std::string auth = dir_ + "/xauthority";
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-auth", auth.c_str(), "-nolisten", "tcp",
             "-screen", "0", "1024x768x24", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buffer[16] = {};
    std::size_t got = 0;
    // The server writes its display number and a line break once it listens.
    while (got < sizeof buffer - 1) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = read(fds[0], buffer + got, sizeof buffer - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (std::string(buffer).find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    display_ = std::string(buffer);
    while (!display_.empty() && (display_.back() == '\n' || display_.back() == ' ')) display_.pop_back();
  }

  std::string dir_;
  std::string display_;
  pid_t server_ = -1;
  QProcess twm_;
  int argc_ = 1;
  char name_[24] = "agent_desktop_test";
  char* argv_[2] = {name_, nullptr};
};

[[maybe_unused]] auto* const g_desktop = ::testing::AddGlobalTestEnvironment(new xTDesktop);

// The colour that most of an icon's pixels come near.
enum class Colour { kGreen, kRed, kYellow, kGrey, kOther };

Colour IconColour(const QRect& icon) {
  const QImage image = QGuiApplication::primaryScreen()
                           ->grabWindow(0, icon.x(), icon.y(), icon.width(), icon.height())
                           .toImage();
  int green = 0, red = 0, yellow = 0, grey = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.green() > 200 && c.red() < 60 && c.blue() < 60) ++green;
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
      if (c.red() > 200 && c.green() > 200 && c.blue() < 60) ++yellow;
      if (std::abs(c.red() - 0xC0) < 12 && std::abs(c.green() - 0xC0) < 12 && std::abs(c.blue() - 0xC0) < 12) ++grey;
    }
  }
  const int most = std::max({green, red, yellow, grey});
  if (most < 20) return Colour::kOther;
  if (most == green) return Colour::kGreen;
  if (most == red) return Colour::kRed;
  if (most == yellow) return Colour::kYellow;
  return Colour::kGrey;
}

const char* Name(Colour c) {
  switch (c) {
    case Colour::kGreen: return "green";
    case Colour::kRed: return "red";
    case Colour::kYellow: return "yellow";
    case Colour::kGrey: return "grey";
    default: return "other";
  }
}

class AgentDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xTDesktop::missing.empty())
      GTEST_SKIP() << "not installed:" << xTDesktop::missing << " (scripts/apt-packages.txt)";
    if (geteuid() != 0) GTEST_SKIP() << "full access to a service needs root";
    ASSERT_NE(xTDesktop::app, nullptr);
    char tmpl[] = "/tmp/agent_desktop_app.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::permissions(dir_, fs::perms(0755));
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("TARN_AGENT_INSTANCE", QString::fromStdString("desktop" + std::to_string(getpid())));
    env_.insert("TARN_AGENT_TRACE", QString::fromStdString(dir_ + "/trace.txt"));
    env_.remove("QT_QPA_PLATFORM");
    // For the sanitizer build: what the system's libraries keep is theirs.
    env_.insert("LSAN_OPTIONS", "suppressions=" TARN_AGENT_LSAN_SUPP);
    shots_ = std::getenv("TARN_AGENT_SHOTS") ? std::getenv("TARN_AGENT_SHOTS") : "";
  }
  void TearDown() override {
    for (auto& p : processes_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(10000);
      }
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  QProcess* Start(const QString& program, const QStringList& args,
                  const QProcessEnvironment* env = nullptr) {
    processes_.push_back(std::make_unique<QProcess>());
    QProcess* p = processes_.back().get();
    p->setProcessEnvironment(env ? *env : env_);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(program, args);
    EXPECT_TRUE(p->waitForStarted(10000)) << program.toStdString();
    return p;
  }
  QProcess* Agent(const QStringList& args, const std::string& program = std::string()) {
    return Start(QString::fromStdString(program.empty() ? ProgramFolder() + "/tarn2ctl" : program), args);
  }
  // An agent that names the display in another way, such as "unix:%1.0".
  QProcess* AgentOn(const QString& display_form, const QStringList& args) {
    QProcessEnvironment env = env_;
    const QString number = QString::fromLocal8Bit(std::getenv("DISPLAY")).mid(1);
    env.insert("DISPLAY", display_form.arg(number));
    return Start(QString::fromStdString(ProgramFolder() + "/tarn2ctl"), args, &env);
  }
  QProcess* TrayHost() {
    return Start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "request",
                            "--height", "24", "--SetDockType", "true", "--transparent", "false",
                            "--tint", "0x404040"});
  }
  // A copy of the agent that uses its English texts.
  std::string EnglishAgent() const {
    const std::string folder = dir_ + "/en";
    fs::create_directories(folder);
    fs::copy_file(ProgramFolder() + "/tarn2ctl", folder + "/tarn2ctl");
    fs::copy_file(ProgramFolder() + "/tarn2ctl_en.rcc", folder + "/tarn2ctl_en.rcc");
    std::ofstream(folder + "/resource.ini")
        << "[Init]\r\nCurrent=English\r\n[English]\r\nName=English\r\ntarn2ctl=tarn2ctl_en.rcc\r\n";
    return folder + "/tarn2ctl";
  }
  // A copy of agent_test_service named `name` (its name sets its ways).
  std::wstring ServiceProgram(const std::string& name) const {
    const std::string path = dir_ + "/" + name;
    if (!fs::exists(path)) fs::copy_file(ProgramFolder() + "/agent_test_service", path);
    return kel::Utf8ToUtf16(path);
  }
  // Installs agent_test_service under `name` as "Tarnvale2".
  SC_HANDLE InstallService(const std::string& name) {
    return db_.Install(L"Tarnvale2", ServiceProgram(name), SERVICE_DEMAND_START,
                       L"Тарнвейл 2.0 сервер");
  }
  // Gives the installed service another program, another start type, or both.
  static bool Reconfigure(SC_HANDLE service, const std::wstring& program, DWORD start_type) {
    return ChangeServiceConfigW(service, SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE,
                                program.empty() ? nullptr : program.c_str(), nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr) != FALSE;
  }
  std::string Trace() const {
    std::ifstream in(dir_ + "/trace.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The last tray tip the agent set.
  std::string LastTip() const {
    const std::string trace = Trace();
    const std::size_t at = trace.rfind("tip ");
    if (at == std::string::npos) return std::string();
    return trace.substr(at + 4, trace.find('\n', at) - at - 4);
  }
  bool WaitTip(const std::string& tip) {
    return WaitFor([&] { return LastTip() == tip; });
  }
  // Whether a box with `text` has opened (its trace line).
  bool WaitBoxText(const std::string& text) {
    return WaitFor([&] { return Trace().find("box " + text + "\n") != std::string::npos; });
  }
  std::optional<sTWindow> WaitIcon() {
    std::optional<sTWindow> icon;
    WaitFor([&] {
      const auto icons = TrayIcons();
      if (icons.size() == 1) icon = icons[0];
      return icon.has_value();
    });
    return icon;
  }
  // Where the icon is now: the window manager may still move the panel.
  static QRect IconRect() {
    const std::vector<sTWindow> icons = TrayIcons();
    return icons.empty() ? QRect() : icons[0].rect;
  }
  static Colour ColourNow() {
    const QRect icon = IconRect();
    return icon.isEmpty() ? Colour::kOther : IconColour(icon);
  }
  bool WaitColour(Colour colour) {
    return WaitFor([&] { return ColourNow() == colour; });
  }
  static DWORD ServiceState(SC_HANDLE service) {
    SERVICE_STATUS s{};
    return QueryServiceStatus(service, &s) ? s.dwCurrentState : 0;
  }
  // Right-clicks the icon and waits for the menu.
  std::optional<sTWindow> OpenMenu() {
    const QRect icon = IconRect();
    Xdo({"mousemove", QString::number(icon.center().x()), QString::number(icon.center().y()),
         "click", "3"});
    std::optional<sTWindow> menu;
    WaitFor([&] { return (menu = Menu()).has_value(); });
    return menu;
  }
  // Down twice: the second entry that is enabled (Start when stopped, Stop
  // when running, "Выход" when both are greyed); Up: the last, "Выход".
  static void Choose(const QStringList& keys) {
    QStringList args{"key", "--delay", "100"};
    args << keys << "Return";
    Xdo(args);
  }
  // Puts the pointer on `window` (twm's focus follows it) and presses keys.
  static void KeysTo(const sTWindow& window, const QStringList& keys) {
    Xdo({"mousemove", QString::number(window.rect.center().x()),
         QString::number(window.rect.center().y())});
    Xdo({"windowfocus", "--sync", QString::fromStdString(window.id)});
    QStringList args{"key", "--delay", "100"};
    args << keys;
    Xdo(args);
  }
  // Saves the screen's `rect` as docs picture `name` when pictures are asked for.
  void Shot(const std::string& name, const QRect& rect) const {
    if (shots_.empty()) return;
    QGuiApplication::primaryScreen()
        ->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height())
        .save(QString::fromStdString(shots_ + "/" + name));
  }
  // The agent's windows named by the title: the dialog (known by its
  // fixed size) and the boxes.
  std::optional<sTWindow> Dialog() const {
    for (const sTWindow& w : AgentWindows(title_, QSize(60, 40)))
      if (w.rect.size() == dialog_size_) return w;
    return std::nullopt;
  }
  std::optional<sTWindow> Box() const {
    for (const sTWindow& w : AgentWindows(title_, QSize(60, 40)))
      if (w.rect.size() != dialog_size_) return w;
    return std::nullopt;
  }
  // Minimises the dialog through the window manager (the minimise box's
  // message) and waits until it is gone from the screen.
  bool Minimise(const sTWindow& dialog) {
    Xdo({"windowminimize", QString::fromStdString(dialog.id)});
    return WaitFor([&] {
      return !IsViewable(dialog.id) &&
             Properties(dialog.id).find("window state: Iconic") != std::string::npos;
    });
  }
  bool WaitDialogShown() {
    return WaitFor([&] {
      const std::optional<sTWindow> shown = Dialog();
      return shown && Properties(shown->id).find("window state: Normal") != std::string::npos;
    });
  }
  std::optional<sTWindow> Menu() const { return AgentWindow("tarn2ctl", QSize(100, 60)); }

  static inline const std::string kTitle = "Агент Тарнвейл 2.0";
  std::string title_ = kTitle;  // of the agent's windows, in its language
  QSize dialog_size_;

  scm::testing::xTTempServiceRoot db_{"agent_desktop_scm"};
  std::string dir_;
  std::string shots_;
  QProcessEnvironment env_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

const std::string kName = "Тарнвейл 2.0 сервер";

TEST_F(AgentDesktopTest, TrayIconMenuBoxesAndASecondStart) {
  SC_HANDLE service = InstallService("tarnval2_hang");
  ASSERT_NE(service, nullptr) << GetLastError();
  env_.insert("TARN_SCM_ROOT", QString::fromStdString(db_.path()));

  // Started hidden before the tray host: the icon docks once the host is there.
  QProcess* agent = Agent({"/h"});
  ASSERT_TRUE(WaitFor([&] { return Trace().find("started hidden\n") != std::string::npos; }));
  EXPECT_TRUE(TrayIcons().empty());
  TrayHost();
  const std::optional<sTWindow> icon = WaitIcon();
  ASSERT_TRUE(icon.has_value()) << "no icon in the tray";
  EXPECT_TRUE(WaitColour(Colour::kRed)) << Name(ColourNow());
  EXPECT_TRUE(WaitTip(kName + " - Остановлен")) << LastTip();

  // A second start, on the same display written another way, shows the
  // window and ends at once.
  QProcess* second = AgentOn("unix:%1.0", {});
  EXPECT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(TrayIcons().size(), 1u);
  std::optional<sTWindow> dialog;
  ASSERT_TRUE(WaitFor([&] { return (dialog = AgentWindow(kTitle, QSize(60, 40))).has_value(); }));
  dialog_size_ = dialog->rect.size();
  Shot("agent-ru-stopped.png", dialog->rect);

  // An application window: twm gives it a title bar above it.
  const std::string hints = Properties(dialog->id);
  EXPECT_NE(hints.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NORMAL\n"), std::string::npos)
      << hints;
  EXPECT_NE(hints.find("WM_TRANSIENT_FOR:  not found"), std::string::npos) << hints;
  EXPECT_LT(dialog->frame.top(), dialog->rect.top() - 5) << "no title bar";
  // Minimised, it comes back by a double click on the icon, by the menu's
  // first entry, and by another start.
  const std::vector<std::pair<const char*, std::function<void()>>> restores = {
      {"double click", [&] {
         const QRect at = IconRect();
         Xdo({"mousemove", QString::number(at.center().x()), QString::number(at.center().y()),
              "click", "--repeat", "2", "--delay", "80", "1"});
       }},
      {"menu", [&] {
         ASSERT_TRUE(OpenMenu().has_value());
         Choose({"Down"});
       }},
      {"another start", [&] { EXPECT_TRUE(AgentOn(":%1", {})->waitForFinished(20000)); }},
  };
  for (const auto& [way, restore] : restores) {
    ASSERT_TRUE(Minimise(*dialog)) << way << "\n" << Properties(dialog->id);
    restore();
    EXPECT_TRUE(WaitDialogShown()) << way << "\n" << Properties(dialog->id);
  }
  ASSERT_TRUE(WaitFor([&] { return (dialog = Dialog()).has_value(); }));
  KeysTo(*dialog, {"Escape"});  // hides it
  ASSERT_TRUE(WaitFor([&] { return !Dialog().has_value(); }));

  // The menu starts the service.
  ASSERT_TRUE(OpenMenu().has_value()) << "no menu";
  Choose({"Down", "Down"});
  EXPECT_TRUE(scm::testing::xTTempServiceRoot::WaitState(service, SERVICE_RUNNING));
  EXPECT_TRUE(WaitColour(Colour::kGreen)) << Name(ColourNow());
  EXPECT_TRUE(WaitTip(kName + " - Работает")) << LastTip();
  Agent({})->waitForFinished(20000);
  ASSERT_TRUE(WaitFor([&] { return (dialog = Dialog()).has_value(); }));
  Shot("agent-ru-running.png", dialog->rect);
  KeysTo(*dialog, {"Escape"});
  ASSERT_TRUE(WaitFor([&] { return !Dialog().has_value(); }));

  // Stop from the menu asks first; the box of the hidden agent is centred,
  // and the menu still opens while it is there, with Start and Stop greyed.
  ASSERT_TRUE(OpenMenu().has_value());
  Choose({"Down", "Down"});
  std::optional<sTWindow> box;
  ASSERT_TRUE(WaitFor([&] { return (box = Box()).has_value(); })) << "no question";
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  auto centred = [&] {
    return std::abs(box->rect.center().x() - screen.center().x()) <= 30 &&
           std::abs(box->rect.center().y() - screen.center().y()) <= 30;
  };
  // Placed by the window manager once it is mapped.
  EXPECT_TRUE(WaitFor([&] { return (box = Box()).has_value() && centred(); }, 10s))
      << (box ? box->rect.x() : -1) << "," << (box ? box->rect.y() : -1);
  ASSERT_TRUE(box.has_value());
  EXPECT_GT(box->frame.y(), 0) << "title bar off the screen";
  Shot("agent-ru-question.png", box->frame);
  const std::optional<sTWindow> menu = OpenMenu();
  ASSERT_TRUE(menu.has_value()) << "the tray is dead under the box";
  Shot("agent-ru-menu-under-box.png", menu->rect);
  Xdo({"key", "Escape"});
  ASSERT_TRUE(WaitFor([&] { return !Menu().has_value(); }));
  EXPECT_EQ(ServiceState(service), static_cast<DWORD>(SERVICE_RUNNING));

  // Yes: the service hangs in its stop, and the agent waits on it. A start
  // meanwhile finds the busy agent and ends, without a second icon.
  KeysTo(*box, {"Return"});
  ASSERT_TRUE(scm::testing::xTTempServiceRoot::WaitState(service, SERVICE_STOP_PENDING));
  QProcess* third = Agent({"/h"});
  EXPECT_TRUE(third->waitForFinished(10000));
  EXPECT_EQ(third->exitCode(), 0);
  EXPECT_EQ(TrayIcons().size(), 1u);
  EXPECT_EQ(agent->state(), QProcess::Running);

  // After the service manager gave up (30 s), its reason in Russian; the
  // third start's "show" has come through as well.
  ASSERT_TRUE(WaitFor([&] { return Box().has_value() && Dialog().has_value(); }, 60s));
  EXPECT_TRUE(WaitColour(Colour::kYellow)) << Name(ColourNow());
  EXPECT_TRUE(WaitTip(kName + " - Остановка...")) << LastTip();
  if (const auto reason = Box()) Shot("agent-ru-timeout.png", reason->frame);
  if (const auto shown = Dialog()) Shot("agent-ru-pending.png", shown->rect);

  // "Выход" from the tray while the box is open: Start and Stop are greyed,
  // so Down twice reaches it. The box closes and the agent ends.
  ASSERT_TRUE(OpenMenu().has_value());
  Choose({"Down", "Down"});
  EXPECT_TRUE(agent->waitForFinished(20000));
  EXPECT_EQ(agent->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(agent->exitCode(), 0);
  EXPECT_TRUE(WaitFor([] { return TrayIcons().empty(); }));
  EXPECT_NE(Trace().find("ended\n"), std::string::npos);
}

// The service installed under a running agent, /q, and the English texts.
TEST_F(AgentDesktopTest, ServiceInstalledLaterQuitAndEnglish) {
  env_.insert("TARN_SCM_ROOT", QString::fromStdString(db_.path()));
  TrayHost();
  QProcess* agent = Agent({});
  std::optional<sTWindow> dialog;
  ASSERT_TRUE(WaitFor([&] { return (dialog = AgentWindow(kTitle, QSize(60, 40))).has_value(); }));
  dialog_size_ = dialog->rect.size();
  std::optional<sTWindow> icon = WaitIcon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE(WaitColour(Colour::kGrey)) << Name(ColourNow());
  EXPECT_TRUE(WaitTip(kTitle + " - Служба сервера не установлена")) << LastTip();
  Shot("agent-ru-not-installed.png", dialog->rect);
  EXPECT_TRUE(Agent({"/q"})->waitForFinished(20000));
  EXPECT_TRUE(agent->waitForFinished(20000));
  EXPECT_TRUE(WaitFor([] { return TrayIcons().empty(); }));

  const std::string title = "Tarnvale 2.0 Agent";
  agent = Agent({}, EnglishAgent());
  ASSERT_TRUE(WaitFor([&] { return (dialog = AgentWindow(title, QSize(60, 40))).has_value(); }));
  icon = WaitIcon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE(WaitTip(title + " - The server's service is not installed")) << LastTip();
  Shot("agent-en-not-installed.png", dialog->rect);

  SC_HANDLE service = InstallService("tarnval2_slow");
  ASSERT_NE(service, nullptr) << GetLastError();
  EXPECT_TRUE(WaitTip(kName + " - Stopped")) << LastTip();
  EXPECT_TRUE(WaitColour(Colour::kRed)) << Name(ColourNow());
  Shot("agent-en-stopped.png", dialog->rect);
  ASSERT_TRUE(OpenMenu().has_value());
  Choose({"Down", "Down"});
  EXPECT_TRUE(WaitTip(kName + " - Starting...")) << LastTip();
  EXPECT_TRUE(WaitColour(Colour::kYellow)) << Name(ColourNow());
  Shot("agent-en-pending.png", dialog->rect);
  std::ofstream(dir_ + "/tarnval2_slow.go") << "";
  EXPECT_TRUE(WaitTip(kName + " - Running")) << LastTip();
  EXPECT_TRUE(WaitColour(Colour::kGreen)) << Name(ColourNow());
  Shot("agent-en-running.png", dialog->rect);

  // The service manager's reason, in English.
  title_ = title;
  dialog_size_ = dialog->rect.size();
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitTip(kName + " - Stopped")) << LastTip();
  ASSERT_TRUE(Reconfigure(service, L"", SERVICE_DISABLED));
  ASSERT_TRUE(OpenMenu().has_value());
  Choose({"Down", "Down"});
  EXPECT_TRUE(WaitBoxText("The service cannot be started, either because it is disabled or "
                          "because it has no enabled devices associated with it."))
      << Trace();
  std::optional<sTWindow> box;
  ASSERT_TRUE(WaitFor([&] { return (box = Box()).has_value(); }));
  KeysTo(*box, {"Return"});
  ASSERT_TRUE(WaitFor([&] { return !Box().has_value(); }));

  // A start that fails: the report of the tick stays open while the window
  // follows the service, started and stopped again from elsewhere.
  ASSERT_TRUE(Reconfigure(service, ServiceProgram("tarnval2_fail"), SERVICE_DEMAND_START));
  ASSERT_TRUE(OpenMenu().has_value());
  Choose({"Down", "Down"});
  EXPECT_TRUE(WaitBoxText("Error while starting the service: \xD0\x9D\xD0\xB5\xD1\x82 "
                          "\xD0\xB1\xD0\xB0\xD0\xB7\xD1\x8B data."))
      << Trace();
  ASSERT_TRUE(WaitFor([&] { return (box = Box()).has_value(); }));
  ASSERT_TRUE(Reconfigure(service, ServiceProgram("tarnval2_run"), SERVICE_NO_CHANGE));
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  EXPECT_TRUE(WaitTip(kName + " - Running")) << LastTip();
  EXPECT_TRUE(WaitColour(Colour::kGreen)) << Name(ColourNow());
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitTip(kName + " - Stopped")) << LastTip();
  EXPECT_TRUE(WaitColour(Colour::kRed)) << Name(ColourNow());
  EXPECT_TRUE(Box().has_value()) << "the report closed by itself";
  KeysTo(*box, {"Return"});
  ASSERT_TRUE(WaitFor([&] { return !Box().has_value(); }));
  EXPECT_TRUE(Agent({"/q"})->waitForFinished(20000));
  EXPECT_TRUE(agent->waitForFinished(20000));
  EXPECT_EQ(agent->exitCode(), 0);
}

}  // namespace
