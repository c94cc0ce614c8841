// The console strategy: step lines and the statistics screen.
#include "server/app/console_strategy.h"

#include <iomanip>
#include <iostream>
#include <sstream>

#include "kel/core/time/chrono.h"
#include "server/config/errors.h"
#include "server/config/log.h"

namespace tarn {
namespace {

constexpr int kRed = 9, kGreen = 10, kCyan = 14, kWhite = 15;

std::string Oem(const char* key) { return console::ToOem(LocalizedText(key)); }

bool IsOrigin(const console::sTCoord& c) { return c.x == 0 && c.y == 0; }

}  // namespace

xTConsoleStrategy::xTConsoleStrategy(int normal_colour) : normal_colour_(normal_colour) {}

void xTConsoleStrategy::Init() {
  days_ = Oem("days");
  sys_time_ = Oem("sys_time");
  srv_time_ = Oem("srv_time");
  db_count_ = Oem("db_count");
  connect_count_ = Oem("connect_count");
  request_count_ = Oem("request_count");
  http_request_count_ = Oem("http_request_count");
  error_count_ = Oem("error_count");
  shutdown_hint_ = Oem("shutdn_wrn");
  ok_mark_ = Oem("operation_ok");
  fail_mark_ = Oem("operation_fail");
}

void xTConsoleStrategy::BlankFrom(const console::sTCoord& from) {
  std::cout.flush();
  console::SetCursorPos(from);
  console::ShowCursor(true);
  console::ClearToEnd(from, console::GetBufferSize());
}

void xTConsoleStrategy::BeginStart() {
  std::cout.flush();
  if (IsOrigin(start_pos_)) start_pos_ = console::GetCursorPos();
  BlankFrom(start_pos_);
}

void xTConsoleStrategy::EndStart() {
  std::cout.flush();
  screen_pos_ = console::GetCursorPos();
  console::ShowCursor(false);
}

void xTConsoleStrategy::BeginStop() {
  if (!IsOrigin(screen_pos_)) BlankFrom(screen_pos_);
}

void xTConsoleStrategy::Progress(const std::wstring& text) {
  std::cout << console::ToOem(text) << "..." << std::flush;
}

void xTConsoleStrategy::Coloured(int colour, const std::string& text) {
  std::cout.flush();
  console::SetColor(colour);
  std::cout << text << std::flush;
  console::SetColor(normal_colour_);
}

void xTConsoleStrategy::Mark(int colour, const std::string& mark, const std::wstring& detail) {
  std::cout << ' ';
  Coloured(colour, mark);
  if (!detail.empty()) std::cout << " (" << console::ToOem(detail) << ")";
  std::cout << std::endl;
}

void xTConsoleStrategy::Ok(const std::wstring& detail) { Mark(kGreen, ok_mark_, detail); }

void xTConsoleStrategy::Fail(const std::wstring& detail) { Mark(kRed, fail_mark_, detail); }

void xTConsoleStrategy::ShowStat(xIStat* stat) {
  // Eleven lines a second would flood a file or a pipe.
  if (!console::IsTerminal()) return;
  std::cout.flush();
  console::SetCursorPos(screen_pos_);
  kel::xTChrono now;
  now.set_current();
  std::cout << '\n' << sys_time_;
  Coloured(kCyan, DateTimeText(now));
  std::cout << '\n' << srv_time_;
  Coloured(kCyan, UptimeText(stat->GetUptime(), days_));
  std::cout << "\n\n";
  auto counter = [this](const std::string& label, int value, int colour) {
    std::ostringstream field;
    field << std::setw(7) << value;
    std::cout << label;
    Coloured(colour, field.str());
    std::cout << '\n';
  };
  counter(db_count_, stat->GetDbCount(), kCyan);
  counter(connect_count_, stat->GetConnectCount(), kCyan);
  counter(request_count_, stat->GetRequestCount(), kCyan);
  counter(http_request_count_, stat->GetHttpRequestCount(), kCyan);
  const int errors = stat->GetErrorCount();
  counter(error_count_, errors, errors != 0 ? kRed : kGreen);
  std::cout << '\n';
  Coloured(kWhite, shutdown_hint_);
  std::cout << std::endl;
}

}  // namespace tarn
