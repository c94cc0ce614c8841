// The console strategy on the console layer's test terminal.
#include "server/app/console_strategy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kel/core/testing/vt_screen.h"
#include "kel/core/text/text.h"
#include "server/config/log.h"

namespace tarn {
namespace {

class ConsoleStrategy : public ::testing::Test {
 protected:
  void Use(bool terminal) { console::SetTerminalForTest(sink_.rdbuf(), terminal, {80, 25}); }
  void TearDown() override {
    std::cout.flush();
    console::SetTerminalForTest(nullptr, false, {});
  }
  std::string Out() {
    std::cout.flush();
    return sink_.str();
  }
  static std::string Utf8(const char* key) { return kel::Utf16ToUtf8(LocalizedText(key)); }
  // A banner line, one start step, then the first screen of `stat`.
  static void StartAndShow(xTConsoleStrategy& s, xIStat* stat) {
    s.Init();
    std::cout << "banner\n";
    s.BeginStart();
    s.Progress(L"step");
    s.Ok(L"");
    s.EndStart();
    s.ShowStat(stat);
  }

  std::stringstream sink_;
};

TEST_F(ConsoleStrategy, StepLinesWithTheirMarks) {
  Use(true);
  xTConsoleStrategy s(7);
  s.Init();
  s.Progress(L"Старт");
  s.Ok(L"");
  s.Progress(L"Listener");
  s.Fail(L"port in use");
  const std::string out = Out();
  // Progress text and dots, a blank, the mark in bright green, back to the
  // normal colour; no brackets for an empty detail.
  EXPECT_NE(out.find("Старт... \x1b[92m" + Utf8("operation_ok") + "\x1b[39m\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Listener... \x1b[91m" + Utf8("operation_fail") + "\x1b[39m (port in use)\n"),
            std::string::npos)
      << out;
}

TEST_F(ConsoleStrategy, StatisticsScreenRedrawsInPlace) {
  Use(true);
  std::unique_ptr<xIStat> stat(xIStat::Factory());
  stat->SetDbCount(3);
  stat->SetConnectCount(12);
  xTConsoleStrategy s(7);
  StartAndShow(s, stat.get());
  std::string first = Out();
  // The screen starts at row 3 (below the banner and the step line).
  EXPECT_NE(first.find("\x1b[3;1H"), std::string::npos) << first;
  EXPECT_NE(first.find(Utf8("db_count") + "\x1b[96m      3\x1b[39m\n"), std::string::npos) << first;
  EXPECT_NE(first.find(Utf8("connect_count") + "\x1b[96m     12\x1b[39m\n"), std::string::npos);
  EXPECT_NE(first.find(Utf8("error_count") + "\x1b[92m      0\x1b[39m\n\n"), std::string::npos);
  EXPECT_NE(first.find("\x1b[97m" + Utf8("shutdn_wrn")), std::string::npos);
  stat->IncErrorCount();
  s.ShowStat(stat.get());
  std::string second = Out().substr(first.size());
  EXPECT_EQ(second.find("\x1b[3;1H"), 0u) << second;  // the same place again
  EXPECT_NE(second.find(Utf8("error_count") + "\x1b[91m      1\x1b[39m"), std::string::npos);
  // A restart blanks from the start lines' row and shows them there again.
  s.BeginStop();
  s.EndStop();
  s.BeginStart();
  std::string third = Out().substr(first.size() + second.size());
  EXPECT_NE(third.find("\x1b[2;1H"), std::string::npos) << third;
}

// Rows of the model terminal that hold `part`.
std::vector<int> RowsWith(const kel::testing::xTVtScreen& screen, const std::string& part) {
  std::vector<int> rows;
  for (int y = 0; y < screen.Rows(); ++y) {
    if (screen.Row(y).find(part) != std::string::npos) rows.push_back(y);
  }
  return rows;
}

// Terminals of every height, with six start lines (drive mappings, say):
// the screen goes right below them, or as far down as it fits, and stays
// there; a restart writes the start lines and the screen again in place.
TEST_F(ConsoleStrategy, TheScreenIsDrawnWhereItFitsAndNeverScrollsAgain) {
  for (int height : {25, 19, 16, 12, 8, 2}) {
    SCOPED_TRACE("height " + std::to_string(height));
    sink_.str("");
    console::SetTerminalForTest(sink_.rdbuf(), true, {80, height});
    kel::testing::xTVtScreen screen(80, height);
    std::unique_ptr<xIStat> stat(xIStat::Factory());
    xTConsoleStrategy s(7);
    s.Init();
    std::size_t fed = 0;
    auto feed = [&] {
      const std::string out = Out();
      screen.Feed(out.substr(fed));
      fed = out.size();
    };
    auto cycle = [&] {
      s.BeginStart();
      for (int i = 1; i <= 6; ++i) {
        s.Progress(L"step " + std::to_wstring(i));
        s.Ok(L"");
      }
      s.EndStart();
      s.ShowStat(stat.get());
      feed();
      const long scrolled = screen.Scrolled();
      stat->IncErrorCount();
      s.ShowStat(stat.get());
      feed();
      EXPECT_EQ(screen.Scrolled(), scrolled) << "a redraw scrolled";
    };
    std::cout << "banner\n";
    cycle();
    const int top = std::max(0, std::min(7, height - 12));  // the screen's empty first row
    const std::vector<int> time_rows = RowsWith(screen, Utf8("sys_time"));
    if (height > 1) {
      ASSERT_EQ(time_rows, std::vector<int>{top + 1});
    }
    for (const char* key : {"db_count", "error_count", "shutdn_wrn"}) {
      EXPECT_LE(RowsWith(screen, Utf8(key)).size(), 1u) << key;
    }
    if (height >= 12) {
      EXPECT_EQ(RowsWith(screen, Utf8("shutdn_wrn")), std::vector<int>{top + 10});
      EXPECT_EQ(RowsWith(screen, Utf8("error_count")), std::vector<int>{top + 8});
    }
    if (top > 0) {
      EXPECT_EQ(RowsWith(screen, "step 6"), std::vector<int>{top - 1});
    }
    for (int y = top + 11; y < height; ++y) EXPECT_EQ(screen.Text(y), "") << "row " << y;

    // An automatic restart: the stop lines replace the screen, then the
    // start lines and the screen come again where they were.
    s.BeginStop();
    s.Progress(L"stopping");
    s.Ok(L"");
    s.EndStop();
    cycle();
    EXPECT_EQ(RowsWith(screen, Utf8("sys_time")), time_rows);
    EXPECT_LE(RowsWith(screen, "step 1").size(), 1u);
    EXPECT_TRUE(RowsWith(screen, "stopping").empty());
    if (height >= 12) {
      EXPECT_EQ(RowsWith(screen, Utf8("shutdn_wrn")), std::vector<int>{top + 10});
    }
  }
}

// On a terminal narrower than a line, that line is cut a column short of
// the edge (by characters, the colour changes take no room), so that no
// line wraps and a redraw does not scroll; where the lines fit they stay
// whole.
TEST_F(ConsoleStrategy, LinesWiderThanTheTerminalAreCut) {
  const std::string time_label = Utf8("sys_time"), uptime_label = Utf8("srv_time");
  for (int width : {40, 41, 42, 80}) {
    SCOPED_TRACE("width " + std::to_string(width));
    sink_.str("");
    console::SetTerminalForTest(sink_.rdbuf(), true, {width, 16});
    kel::testing::xTVtScreen screen(width, 16);
    std::unique_ptr<xIStat> stat(xIStat::Factory());
    std::size_t fed = 0;
    auto feed = [&] {
      const std::string out = Out();
      screen.Feed(out.substr(fed));
      fed = out.size();
    };
    xTConsoleStrategy s(7);
    StartAndShow(s, stat.get());
    feed();
    const long scrolled = screen.Scrolled();
    s.ShowStat(stat.get());
    feed();
    EXPECT_EQ(screen.Scrolled(), scrolled) << "a redraw scrolled";
    const std::vector<int> time_rows = RowsWith(screen, time_label);
    ASSERT_EQ(time_rows.size(), 1u);
    const int row = time_rows[0];
    // The time line is the label and "dd.mm.yyyy, hh:mm:ss".
    const std::size_t whole = kel::Utf8ToUtf16(time_label).size() + 20;
    EXPECT_EQ(kel::Utf8ToUtf16(screen.Text(row)).size(), width < static_cast<int>(whole) ? width - 1u : whole);
    EXPECT_EQ(screen.Text(row + 1).find(uptime_label), 0u) << "nothing of a line on the row below it";
    EXPECT_EQ(RowsWith(screen, Utf8("db_count")), std::vector<int>{row + 3});
  }
}

TEST_F(ConsoleStrategy, NoScreenWithoutATerminal) {
  Use(false);
  std::unique_ptr<xIStat> stat(xIStat::Factory());
  xTConsoleStrategy s(7);
  s.Init();
  s.BeginStart();
  s.Progress(L"step");
  s.Ok(L"detail");
  s.EndStart();
  s.ShowStat(stat.get());
  EXPECT_EQ(Out(), "step... " + Utf8("operation_ok") + " (detail)\n");
}

}  // namespace
}  // namespace tarn
