// Console functions: cursor, screen buffer, title and text colour of the
// standard output, OEM text for the console, and the console control handler.
//
// Screen. The functions work on the standard output. When it is a terminal,
// they write VT/ANSI sequences (cursor position and visibility, clear to the
// end, window title, SGR colours); when it is not, they write nothing and only
// keep their state, so that a redirected output holds plain text. The first
// call of any screen function or of ToOem puts a filter on std::cout that
// passes the bytes through unchanged (the terminal reads UTF-8) and follows
// the cursor, one column per character, so that GetCursorPos answers
// without asking the terminal. The screen buffer is the terminal window (TIOCGWINSZ); without a
// terminal it is 80 x 25. The screen functions are meant for the main thread;
// the filter takes a lock of its own, so output from other threads is safe.
//
// Control events. SIGINT, SIGTERM, SIGHUP and SIGQUIT stand for the console
// control events. Their signal handlers do nothing but write the signal
// number to a pipe; one thread of this layer reads it and calls, newest first,
// the handlers added with AddSignalHandler and then CtrlHandler with the
// registered notifier. The handlers are installed only while a notifier or a
// handler is registered. When nobody handles a signal, the disposition that
// was in force before is restored and the signal raised again, so that a
// Ctrl+C still ends a program that has no handler.
//
// Errors: no function throws. SetTermNotify and AddSignalHandler report a
// failure to set up the signal thread (false, or token 0).
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "kel/core/wintypes.h"

namespace console {

// A position (column, row) or a size (columns, rows), counted from 0.
struct sTCoord {
  int x = 0;
  int y = 0;
};

inline bool operator==(const sTCoord& a, const sTCoord& b) {
  return a.x == b.x && a.y == b.y;
}

// A text colour: 1 red, 2 green, 4 blue, 8 bright; 10 is bright green.
enum eTColor : int {
  Black = 0,
  Red = 1,
  Green = 2,
  Blue = 4,
  Bright = 8,
};

// Foreground bits of a console attribute word, as the attribute words that
// AttrToColor and ColorToAttr take use them.
inline constexpr unsigned short FOREGROUND_BLUE = 0x0001;
inline constexpr unsigned short FOREGROUND_GREEN = 0x0002;
inline constexpr unsigned short FOREGROUND_RED = 0x0004;
inline constexpr unsigned short FOREGROUND_INTENSITY = 0x0008;

// Console control events, as CtrlHandler receives them: SIGINT is CTRL_C,
// SIGQUIT CTRL_BREAK, SIGHUP CTRL_CLOSE and SIGTERM CTRL_SHUTDOWN.
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

// Told of every console control event. OnTerminate runs on the signal thread
// and must only signal the program (set an event) and return. The console
// never deletes the object.
class xITermNotify {
 public:
  virtual void OnTerminate() = 0;

 protected:
  ~xITermNotify() = default;
};

sTCoord GetCursorPos();
// A position outside the buffer is refused; the cursor stays where it is.
void SetCursorPos(const sTCoord& pos);
void ShowCursor(bool visible);
sTCoord GetBufferSize();

// How many lines the screen has scrolled up since the console was first
// used (a line end or a wrap on the last row), as the followed cursor
// counts them. A row of the screen stays the same text while this stays
// the same; Clear and ClearToEnd do not scroll.
long ScrolledLines();

// Moves the cursor to (0, 0) and blanks the whole buffer.
void Clear();

// Blanks (size.y - from.y - 1) * columns + size.x - from.x cells from
// `from`, columns being the buffer's width; with size = GetBufferSize() that
// is from `from` to the end. The cursor does not move.
void ClearToEnd(const sTCoord& from, const sTCoord& size);

// Sets the window title. Control characters are dropped, so a title cannot
// carry terminal sequences of its own.
void SetTitle(const std::wstring& title);

// The text as the console shows it; everything that the programs write to
// the console goes through it. The terminal is the console here and reads
// UTF-8, so that is what this gives (a lone surrogate as U+FFFD).
std::string ToOem(const std::wstring& text);

// The columns that UTF-8 text of one line (no tabs, no line ends) takes on
// the terminal, as the console follows the cursor: one for each character;
// other control characters take none.
int TextColumns(const std::string& text);

// The front of UTF-8 text of one line that takes at most `columns` columns,
// cut between characters only: the whole text when it fits, nothing for 0
// or less.
std::string FirstColumns(const std::string& text, int columns);

// Attribute foreground bits to colour bits and back (red and blue change
// places); ColorToAttr leaves every other bit of `attributes` as it is.
int AttrToColor(int attributes);
void ColorToAttr(int color, unsigned short& attributes);

// True when the standard output is a terminal (screen functions act);
// false for a file or a pipe (they only keep their state).
bool IsTerminal();

// The current text colour; 7 (the terminal's own colour) until set.
int GetColor();
void SetColor(int color);

// Sets the colour when `os` is std::cout; does nothing for any other stream.
std::ostream& operator<<(std::ostream& os, const eTColor& color);

// Registers the notifier (null removes it) and installs or removes the
// signal handlers accordingly. Removing waits for a control event that is
// being handled on another thread, so the notifier may go away afterwards.
// False when the signal thread could not be set up.
bool SetTermNotify(xITermNotify* notify);

// The control handler: without a notifier FALSE (not handled); otherwise
// OnTerminate and TRUE, or FALSE when OnTerminate throws.
BOOL CtrlHandler(DWORD event);

// A handler of the signal thread for SIGINT, SIGTERM, SIGHUP and SIGQUIT;
// true means the signal is handled. Handlers are called newest first,
// before the notifier, and must return promptly.
using SignalHandler = std::function<bool(int signo)>;

// Adds a handler; returns its token (never 0), or 0 when the signal thread
// could not be set up.
int AddSignalHandler(SignalHandler handler);

// Removes a handler by token; unknown tokens are ignored. Waits for a signal
// that is being handled on another thread, so that the handler is not called
// once this returns.
void RemoveSignalHandler(int token);

// Seam for tests: the console writes to `sink` instead of the standard
// output, as a terminal of `size` when `is_terminal`; std::cout goes through
// the console's filter to it. Null restores the standard output.
void SetTerminalForTest(std::streambuf* sink, bool is_terminal, sTCoord size);

}  // namespace console
