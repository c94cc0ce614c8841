// The console strategy: step lines and the statistics screen.
#include "server/app/console_strategy.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "kel/core/time/chrono.h"
#include "server/config/errors.h"
#include "server/config/log.h"

namespace tarn {
namespace {

constexpr int kRed = 9, kGreen = 10, kCyan = 14, kWhite = 15;
constexpr int kNormal = -1;  // a piece in the normal colour
// The statistics screen's rows: eleven lines and the row its last line end
// leads to.
constexpr int kScreenRows = 12;

std::string Oem(const char* key) { return console::ToOem(LocalizedText(key)); }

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

// Blanks the rows [first, end) without moving the cursor (and without
// erasing the whole display, which some terminals copy into their history).
void xTConsoleStrategy::BlankRows(int first, int end) {
  const console::sTCoord size = console::GetBufferSize();
  for (int row = std::max(0, first); row < std::min(end, size.y); ++row) {
    console::ClearToEnd({0, row}, {size.x, row + 1});
  }
}

console::sTCoord xTConsoleStrategy::Now(const console::sTCoord& pos, long scrolled) const {
  const long row = pos.y - (console::ScrolledLines() - scrolled);
  if (row < 0) return {0, 0};  // scrolled off the top: the top row stands for it
  return {pos.x, static_cast<int>(row)};
}

void xTConsoleStrategy::BeginStart() {
  std::cout.flush();
  if (!have_start_) {
    start_pos_ = console::GetCursorPos();
    start_scrolled_ = console::ScrolledLines();
    have_start_ = true;
  }
  BlankFrom(Now(start_pos_, start_scrolled_));
}

void xTConsoleStrategy::EndStart() {
  std::cout.flush();
  screen_pos_ = console::GetCursorPos();
  screen_scrolled_ = console::ScrolledLines();
  have_screen_ = true;
  drawn_size_ = {};
  console::ShowCursor(false);
}

void xTConsoleStrategy::BeginStop() {
  if (have_screen_) BlankFrom(Now(screen_pos_, screen_scrolled_));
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

// A line wider than the terminal would wrap onto the next row (and scroll on
// the last); it is cut so that it ends a column short of the edge.
void xTConsoleStrategy::WriteLine(const xTLine& line, int columns) {
  int room = 0;
  for (const sTPiece& piece : line) room += console::TextColumns(piece.text);
  if (room > columns) room = columns - 1;
  for (const sTPiece& piece : line) {
    const std::string text = console::FirstColumns(piece.text, room);
    room -= console::TextColumns(text);
    if (text.empty()) continue;
    if (piece.colour == kNormal) {
      std::cout << text;
    } else {
      Coloured(piece.colour, text);
    }
  }
}

void xTConsoleStrategy::Ok(const std::wstring& detail) { Mark(kGreen, ok_mark_, detail); }

void xTConsoleStrategy::Fail(const std::wstring& detail) { Mark(kRed, fail_mark_, detail); }

// Puts the screen where all of it fits, or its top rows on a terminal with
// fewer rows: room is made once by scrolling, a resize starts afresh.
void xTConsoleStrategy::PlaceScreen() {
  const console::sTCoord size = console::GetBufferSize();
  if (!have_screen_) {
    screen_pos_ = console::GetCursorPos();
    screen_scrolled_ = console::ScrolledLines();
    have_screen_ = true;
  }
  if (drawn_size_.y != 0 && !(drawn_size_ == size)) {
    BlankRows(0, size.y);
    screen_pos_ = {0, 0};
    screen_scrolled_ = console::ScrolledLines();
  }
  drawn_size_ = size;
  const int top = Now(screen_pos_, screen_scrolled_).y;
  const int missing = top + std::min(kScreenRows, size.y) - size.y;
  if (missing <= 0) return;
  console::SetCursorPos({0, size.y - 1});
  std::cout << std::string(static_cast<std::size_t>(missing), '\n') << std::flush;
}

void xTConsoleStrategy::ShowStat(xIStat* stat) {
  // Eleven lines a second would flood a file or a pipe.
  if (!console::IsTerminal()) return;
  std::cout.flush();
  PlaceScreen();
  const console::sTCoord at = Now(screen_pos_, screen_scrolled_);
  const console::sTCoord size = console::GetBufferSize();
  const int rows = size.y;
  console::SetCursorPos({0, at.y});
  kel::xTChrono now;
  now.set_current();
  // Each line is written only where a row is left for it; the line end on
  // the last row is left out, so that a redraw never scrolls.
  int row = at.y;
  auto line_end = [&] {
    if (row + 1 >= rows) return false;
    std::cout << '\n';
    ++row;
    return true;
  };
  auto counter = [](const std::string& label, int value, int colour) {
    std::ostringstream field;
    field << std::setw(7) << value;
    return xTLine{{kNormal, label}, {colour, field.str()}};
  };
  const int errors = stat->GetErrorCount();
  const xTLine lines[] = {
      {{kNormal, sys_time_}, {kCyan, DateTimeText(now)}},
      {{kNormal, srv_time_}, {kCyan, UptimeText(stat->GetUptime(), days_)}},
      {},
      counter(db_count_, stat->GetDbCount(), kCyan),
      counter(connect_count_, stat->GetConnectCount(), kCyan),
      counter(request_count_, stat->GetRequestCount(), kCyan),
      counter(http_request_count_, stat->GetHttpRequestCount(), kCyan),
      counter(error_count_, errors, errors != 0 ? kRed : kGreen),
      {},
      {{kWhite, shutdown_hint_}},
  };
  for (const xTLine& line : lines) {
    if (!line_end()) break;
    WriteLine(line, size.x);
  }
  if (row + 1 < rows) std::cout << '\n';
  std::cout << std::flush;
}

}  // namespace tarn
