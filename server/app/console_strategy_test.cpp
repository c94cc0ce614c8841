// The console strategy on the console layer's test terminal.
#include "server/app/console_strategy.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>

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
  s.Init();
  std::cout << "banner\n";
  s.BeginStart();
  s.Progress(L"step");
  s.Ok(L"");
  s.EndStart();
  s.ShowStat(stat.get());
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
