// The console run's view of the host: every step as a line that ends with a
// coloured success or failure mark, and below the start lines a statistics
// screen redrawn in place once a second.
//
// The screen is drawn where it fits: the first draw scrolls the terminal
// once to make room below the start lines, later draws go to the same rows.
// On a terminal narrower than one of its lines that line is cut a column
// short of the edge (the colour changes take no room), so that it never
// wraps; the step lines wrap as the terminal does.
// Rows are followed across scrolling (console::ScrolledLines), so a restart
// blanks and rewrites the start lines where they now stand. A terminal with
// fewer rows than the screen shows its top rows; after a resize, whose effect
// on the rows above is the terminal's own, the window is blanked and the
// screen drawn at its top.
//
// When the standard output is not a terminal the step lines are written all
// the same, but the statistics screen is not (once a second would flood a
// log); cursor and clearing calls then do nothing (kel/core/console).
// Texts are looked up once, when Init runs. Threads: only the host thread
// calls a strategy.
#pragma once

#include <string>
#include <vector>

#include "kel/core/console/console.h"
#include "server/app/host_interfaces.h"

namespace tarn {

class xTConsoleStrategy final : public xIAppStrategy {
 public:
  // `normal_colour`: the colour that every coloured piece returns to.
  explicit xTConsoleStrategy(int normal_colour);

  void Init() override;
  void BeginStart() override;
  void EndStart() override;
  void BeginStop() override;
  void EndStop() override {}
  void Finish() override {}
  void Progress(const std::wstring& text) override;
  void Ok(const std::wstring& detail) override;
  void Fail(const std::wstring& detail) override;
  void ShowStat(xIStat* stat) override;

 private:
  // A line of the screen: pieces in the normal colour (-1) or their own.
  struct sTPiece {
    int colour;
    std::string text;
  };
  using xTLine = std::vector<sTPiece>;

  void Mark(int colour, const std::string& mark, const std::wstring& detail);
  void WriteLine(const xTLine& line, int columns);
  void Coloured(int colour, const std::string& text);
  void BlankFrom(const console::sTCoord& from);
  void BlankRows(int first, int end);
  // Where a kept position stands now that the screen may have scrolled.
  console::sTCoord Now(const console::sTCoord& pos, long scrolled) const;
  void PlaceScreen();

  // Each position with the console's scroll count when it was taken.
  console::sTCoord start_pos_;
  long start_scrolled_ = 0;
  bool have_start_ = false;
  console::sTCoord screen_pos_;
  long screen_scrolled_ = 0;
  bool have_screen_ = false;
  console::sTCoord drawn_size_;  // the terminal's size at the last draw
  int normal_colour_;
  std::string days_, sys_time_, srv_time_, db_count_, connect_count_, request_count_,
      http_request_count_, error_count_, shutdown_hint_;
  std::string ok_mark_, fail_mark_;
};

}  // namespace tarn
