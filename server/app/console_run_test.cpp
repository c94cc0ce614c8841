// The console run of the built program: in a real terminal (a tmux pane)
// the step lines with their coloured marks and the statistics screen redrawn
// in place, Ctrl+C ending it with 0; into a pipe the step lines alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/core/console/console.h"
#include "kel/core/text/text.h"
#include "server/app/testing/program_folder.h"
#include "server/config/log.h"

namespace {

using namespace std::chrono_literals;
using tarn::testing::xTProgramFolder;

std::string Text(const char* key) { return console::ToOem(tarn::LocalizedText(key)); }
// The part of a text before its first parameter.
std::string Lead(const char* key) {
  const std::string text = Text(key);
  return text.substr(0, text.find('%'));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The row of the first line that holds `part`, or -1.
int RowOf(const std::string& screen, const std::string& part) {
  const auto lines = Lines(screen);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

const char* const kTmux = "/usr/bin/tmux";

// A tmux server of the test's own (its socket in the program's folder), so
// nothing of the machine's sessions or settings reaches the test.
class xTTmux {
 public:
  explicit xTTmux(const xTProgramFolder& folder)
      : folder_(folder), socket_((folder.path() / "tmux.sock").string()) {
    folder_.Write("tmux.conf", "set -g remain-on-exit on\nset -g history-limit 2000\n");
  }
  ~xTTmux() { Command({"kill-server"}); }

  // Runs `tarnval2 /c` in a pane of 100 x 40 (or as given); the shell notes
  // the exit code in exit.txt (tmux does not always reap a pane's process in
  // time to tell it).
  bool Start(int rows = 40, int columns = 100) const {
    return Command({"new-session", "-d", "-s", "run", "-x", std::to_string(columns), "-y", std::to_string(rows), "-c",
                    folder_.path().string(),
                    "'" + folder_.program().string() + "' /c; echo \"exit $?\" > exit.txt"})
               .code == 0;
  }
  // "exit N" once the program has ended, empty if it still runs after `limit`.
  std::string WaitExit(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line = folder_.Read("exit.txt");
    while (line.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      line = folder_.Read("exit.txt");
    }
    return line;
  }

  tarn::testing::sTRun Command(std::vector<std::string> args) const {
    std::vector<std::string> argv{kTmux, "-S", socket_, "-f", (folder_.path() / "tmux.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return folder_.Run(argv, 20s);
  }
  // The visible screen; `history` adds every line that scrolled off it.
  std::string Capture(bool colours = false, bool history = false) const {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "run"};
    if (colours) args.push_back("-e");
    if (history) args.insert(args.end(), {"-S", "-"});
    return Command(args).output;
  }
  // Waits (bounded) until the screen holds `part`.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Capture().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

 private:
  const xTProgramFolder& folder_;
  std::string socket_;
};

TEST(ConsoleRun, InATerminalTheScreenIsRedrawnInPlaceAndCtrlCEndsWithZero) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/apt-packages.txt has it)";
  xTProgramFolder folder("tarnval2_console");
  folder.WriteIni(tarn::testing::FreePort(), tarn::testing::FreePort());
  xTTmux tmux(folder);
  ASSERT_TRUE(tmux.Start());
  const std::string time_label = Text("sys_time"), hint = Text("shutdn_wrn");
  ASSERT_TRUE(tmux.WaitFor(hint, 60s)) << tmux.Capture();

  // The banner, then one line per start step, each ending with its green
  // mark, then the statistics below them.
  const std::string first = tmux.Capture(true);
  const std::string ok = "\x1b[92m" + Text("operation_ok");
  EXPECT_EQ(RowOf(first, Text("product_name")), 0) << first;
  EXPECT_EQ(Count(first, ok), 3) << first;  // socket layer, status server, database server
  EXPECT_LT(RowOf(first, Lead("start_db_server")), RowOf(first, time_label)) << first;
  EXPECT_NE(first.find(Text("error_count") + "\x1b[92m      0"), std::string::npos) << first;

  // A second later the clock has moved, on the same rows.
  const auto clock_line = [&tmux, &time_label] {
    const auto lines = Lines(tmux.Capture());
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(time_label) != std::string::npos; });
    return it == lines.end() ? std::string() : *it;
  };
  const std::string before = clock_line();
  std::string after = before;
  for (int i = 0; i < 300 && after == before; ++i) {  // 30 s at most: a loaded machine
    std::this_thread::sleep_for(100ms);
    after = clock_line();
  }
  EXPECT_NE(after, before);
  const std::string second = tmux.Capture();
  EXPECT_EQ(RowOf(second, time_label), RowOf(first, time_label)) << second;
  EXPECT_EQ(RowOf(second, hint), RowOf(first, hint)) << second;
  // Redrawn, never written below: the whole history holds one screen.
  const std::string history = tmux.Capture(false, true);
  EXPECT_EQ(Count(history, time_label), 1) << history;
  EXPECT_EQ(Count(history, hint), 1) << history;

  ASSERT_EQ(tmux.Command({"send-keys", "-t", "run", "C-c"}).code, 0);
  EXPECT_EQ(tmux.WaitExit(60s), "exit 0\n") << tmux.Capture();
  // The stop lines took the statistics' place.
  const std::string last = tmux.Capture();
  EXPECT_EQ(Count(last, time_label), 0) << last;
  EXPECT_LT(RowOf(last, Lead("start_db_server")), RowOf(last, Lead("shutdown_db_server"))) << last;
}

// On a terminal shorter than the start lines and the screen (here with
// four drive mapping lines), and after it shrinks below the screen's own
// height: the screen is drawn where it fits and redrawn in place, never
// scrolling the terminal again.
TEST(ConsoleRun, OnAShortTerminalTheScreenFitsAndStaysInPlace) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/apt-packages.txt has it)";
  xTProgramFolder folder("tarnval2_console_short");
  folder.WriteIni(tarn::testing::FreePort(), tarn::testing::FreePort(),
                  "[DriveMapping]\r\nP = \\\\nowhere\\a\r\nQ = \\\\nowhere\\b\r\n"
                  "R = \\\\nowhere\\c\r\nS = \\\\nowhere\\d\r\n");
  xTTmux tmux(folder);
  ASSERT_TRUE(tmux.Start(16));
  const std::string time_label = Text("sys_time"), hint = Text("shutdn_wrn");
  ASSERT_TRUE(tmux.WaitFor(hint, 60s)) << tmux.Capture();
  // Three redraws later: one screen in the whole history, its last line on
  // the last row, nothing left of earlier draws.
  const auto redraws = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string before = tmux.Capture();
      for (int t = 0; t < 30 && tmux.Capture() == before; ++t) std::this_thread::sleep_for(100ms);
    }
  };
  redraws(3);
  std::string history = tmux.Capture(false, true);
  EXPECT_EQ(Count(history, time_label), 1) << history;
  EXPECT_EQ(Count(history, hint), 1) << history;
  std::string screen = tmux.Capture();
  EXPECT_EQ(RowOf(screen, hint), 14) << screen;  // the row above the cursor's, at the bottom
  EXPECT_EQ(Count(screen, Text("connect_count")), 1) << screen;

  // Eight rows: fewer than the screen has. Its top rows, redrawn in place.
  ASSERT_EQ(tmux.Command({"resize-window", "-t", "run", "-y", "8"}).code, 0);
  redraws(2);
  const int count_after_resize = Count(tmux.Capture(false, true), time_label);
  screen = tmux.Capture();
  EXPECT_EQ(Count(screen, time_label), 1) << screen;
  EXPECT_EQ(RowOf(screen, time_label), 1) << screen;
  redraws(3);
  EXPECT_EQ(Count(tmux.Capture(false, true), time_label), count_after_resize) << tmux.Capture(false, true);
  ASSERT_EQ(tmux.Command({"send-keys", "-t", "run", "C-c"}).code, 0);
  EXPECT_EQ(tmux.WaitExit(60s), "exit 0\n") << tmux.Capture();
}

// On a terminal narrower than the screen's lines (40 columns; the two time
// lines take 42), from the start and after a resize to it: each line is cut
// to the width less one column, so that no redraw wraps or scrolls and no
// piece of a line stands on the row below it.
TEST(ConsoleRun, OnANarrowTerminalTheLinesAreCutAndNothingScrolls) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/apt-packages.txt has it)";
  const std::string time_label = Text("sys_time"), uptime_label = Text("srv_time");
  for (const bool resized : {false, true}) {
    SCOPED_TRACE(resized ? "resized to 40 x 8" : "started at 40 x 8");
    xTProgramFolder folder("tarnval2_console_narrow");
    const int http_port = tarn::testing::FreePort();
    folder.WriteIni(tarn::testing::FreePort(), http_port);
    xTTmux tmux(folder);
    if (resized) {
      ASSERT_TRUE(tmux.Start());
      ASSERT_TRUE(tmux.WaitFor(Text("shutdn_wrn"), 60s)) << tmux.Capture();
      ASSERT_EQ(tmux.Command({"resize-window", "-t", "run", "-x", "40", "-y", "8"}).code, 0);
    } else {
      ASSERT_TRUE(tmux.Start(8, 40));
    }
    ASSERT_TRUE(tmux.WaitFor(uptime_label, 60s)) << tmux.Capture();
    // The clock's seconds are cut off at this width; a status request
    // changes the last row (its counter) at the next redraw.
    const auto redraws = [&](int count) {
      for (int i = 0; i < count; ++i) {
        const std::string before = tmux.Capture();
        tarn::testing::HttpGet(http_port, "/");
        for (int t = 0; t < 30 && tmux.Capture() == before; ++t) std::this_thread::sleep_for(100ms);
      }
    };
    redraws(1);
    const int drawn = Count(tmux.Capture(false, true), time_label);
    if (resized) {
      EXPECT_LE(drawn, 2);  // the terminal keeps the wide draw in its history
    } else {
      EXPECT_EQ(drawn, 1) << tmux.Capture(false, true);
    }
    redraws(2);
    EXPECT_EQ(Count(tmux.Capture(false, true), time_label), drawn) << tmux.Capture(false, true);
    const std::string screen = tmux.Capture();
    const auto lines = Lines(screen);
    const int time_row = RowOf(screen, time_label);
    ASSERT_GE(time_row, 0) << screen;
    EXPECT_EQ(RowOf(screen, uptime_label), time_row + 1) << screen;
    for (int row = time_row; row < static_cast<int>(lines.size()); ++row) {
      EXPECT_LE(kel::Utf8ToUtf16(lines[row]).size(), 39u) << "row " << row << "\n" << screen;
    }
    ASSERT_EQ(tmux.Command({"send-keys", "-t", "run", "C-c"}).code, 0);
    EXPECT_EQ(tmux.WaitExit(60s), "exit 0\n") << tmux.Capture();
  }
}

// A run that cannot start its database server shows the error and, on a
// terminal, waits for one key; without one it ends at once.
TEST(ConsoleRun, AFatalErrorWaitsForAKeyOnlyOnATerminal) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/apt-packages.txt has it)";
  xTProgramFolder folder("tarnval2_console_fatal");
  const int port = tarn::testing::FreePort();
  folder.WriteIni(port, tarn::testing::FreePort());
  tarn::testing::xTPortHolder holder(port);
  const std::string shown = Text("fatal_err") + ": " + Text("cant_start_db_server");

  xTTmux tmux(folder);
  ASSERT_TRUE(tmux.Start());
  ASSERT_TRUE(tmux.WaitFor(Text("press_any_key"), 60s)) << tmux.Capture();
  EXPECT_NE(tmux.Capture().find(shown), std::string::npos) << tmux.Capture();
  EXPECT_EQ(tmux.WaitExit(1500ms), "") << "ended without a key";
  ASSERT_EQ(tmux.Command({"send-keys", "-t", "run", "x"}).code, 0);
  EXPECT_EQ(tmux.WaitExit(60s), "exit 0\n") << tmux.Capture();

  const auto run = folder.RunProgram({"/c"}, 60s);  // input from /dev/null
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find(shown), std::string::npos) << run.output;
  EXPECT_NE(folder.Read("tarnval2.log").find(Text("cant_start_db_server")), std::string::npos);
}

// Without a terminal (here a pipe) the step lines are written, the screen is
// not. No argument with the service not installed is the console run too.
TEST(ConsoleRun, IntoAPipeOnlyTheStepLinesAreWritten) {
  xTProgramFolder folder("tarnval2_console_pipe");
  folder.WriteIni(tarn::testing::FreePort(), tarn::testing::FreePort());
  const std::string scm_root = "TARN_SCM_ROOT=" + (folder.path() / "no-services").string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"/c"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    tarn::testing::xTChild run = folder.StartProgram(args, "piped.txt", true, {scm_root});
    // Started once the database server's line has its mark (bounded).
    for (int i = 0; i < 600 && Count(run.Output(), Text("operation_ok")) < 3 && run.Running(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(Count(run.Output(), Text("operation_ok")), 3) << run.Output();
    std::this_thread::sleep_for(2500ms);  // two passes of the main loop
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(60s), 0) << run.Output();
    const std::string out = run.Output();
    EXPECT_EQ(Count(out, Text("operation_ok")), 5) << out;  // three starts, two stops
    EXPECT_EQ(out.find(Text("sys_time")), std::string::npos) << out;
    EXPECT_EQ(out.find(Text("shutdn_wrn")), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
}

}  // namespace
