// Tests of the console layer: colour bits, the VT sequences as a small
// terminal model reads them, the OEM filter on std::cout, and the signal
// thread with its re-raise path (in death-test children).
#include "kel/core/console/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kel/core/testing/vt_screen.h"

namespace console {
// Google Test finds this printer by argument-dependent lookup in the namespace of sTCoord. A
// failed comparison of coordinates therefore prints "(x, y)" rather than raw bytes.
void PrintTo(const sTCoord& c, std::ostream* os) { *os << "(" << c.x << ", " << c.y << ")"; }
}  // namespace console

namespace {

using Screen = kel::testing::xTVtScreen;

// Points the console at a string buffer for one test.
class ConsoleTest : public ::testing::Test {
 protected:
  // While attached, all console output goes to sink_. is_terminal chooses between VT sequences and
  // plain text. The default 10×4 size is the buffer that the cursor, wrapping and clearing
  // expectations below count in.
  void Attach(bool is_terminal, console::sTCoord size = {10, 4}) {
    console::SetTerminalForTest(&sink_, is_terminal, size);
  }
  // Detaches before the fixture, and sink_ with it, is destroyed, so later output never reaches a
  // dead buffer.
  void TearDown() override { console::SetTerminalForTest(nullptr, false, {}); }
  // Returns what was written since the last call and empties the buffer, so each expectation sees
  // only the output of the calls just before it.
  std::string Take() {
    std::string s = sink_.str();
    sink_.str("");
    return s;
  }
  std::stringbuf sink_;
};

// The two numberings put red and blue in opposite places. FOREGROUND_RED reads as colour 1, and
// blue with intensity reads as 12 (4 + 8).
TEST(ConsoleColor, AttributeBitsSwapRedAndBlue) {
  EXPECT_EQ(console::AttrToColor(console::FOREGROUND_RED), 1);
  EXPECT_EQ(console::AttrToColor(console::FOREGROUND_BLUE | console::FOREGROUND_INTENSITY), 12);
  EXPECT_EQ(console::AttrToColor(0x00F0), 0);  // background bits are no colour
  // ColorToAttr replaces only the low four bits. With colour 10, 0x00F0 keeps its F0 and becomes
  // 0x00FA; with colour 0, 0xFFFF loses only those four bits.
  unsigned short attr = 0x00F0;
  console::ColorToAttr(10, attr);
  EXPECT_EQ(attr, 0x00FA);
  attr = 0xFFFF;
  console::ColorToAttr(0, attr);
  EXPECT_EQ(attr, 0xFFF0);
  // For all 16 colours, AttrToColor undoes ColorToAttr, and the background bits 0x0050 come
  // through unchanged.
  for (int color = 0; color < 16; ++color) {
    unsigned short a = 0x0050;
    console::ColorToAttr(color, a);
    EXPECT_EQ(console::AttrToColor(a), color);
    EXPECT_EQ(a & 0xFFF0, 0x0050);
  }
}

// Colour 7 is written as SGR 39, the default foreground. Colours 0 to 6 map to 30 to 36 and 8 to
// 15 map to 90 to 97: 9 gives 91 and 12 gives 94. 0x1A carries a nibble above the colour and is
// written as 10, that is 92.
TEST_F(ConsoleTest, ColoursBecomeSgrOnATerminal) {
  Attach(true);
  struct {
    int color;
    const char* sgr;
  } cases[] = {{7, "\x1b[39m"}, {0, "\x1b[30m"}, {1, "\x1b[31m"}, {4, "\x1b[34m"},
               {9, "\x1b[91m"}, {10, "\x1b[92m"}, {12, "\x1b[94m"}, {14, "\x1b[96m"},
               {15, "\x1b[97m"}, {0x1A, "\x1b[92m"}};
  for (const auto& c : cases) {
    console::SetColor(c.color);
    EXPECT_EQ(Take(), c.sgr) << c.color;
    // GetColor reports the colour with the bits above 15 dropped, so 0x1A reads back as 10.
    EXPECT_EQ(console::GetColor(), c.color & 15);
  }
}

// eTColor writes nothing into a stream other than std::cout and leaves the colour as it was. On
// std::cout its sequence lands in order between the surrounding text.
TEST_F(ConsoleTest, ManipulatorActsOnStandardOutputOnly) {
  Attach(true);
  // The expectation relies on Attach leaving the followed colour at the default 7.
  EXPECT_EQ(console::GetColor(), 7);
  std::ostringstream other;
  other << console::eTColor(10) << "x";
  EXPECT_EQ(other.str(), "x");
  EXPECT_EQ(console::GetColor(), 7);
  EXPECT_EQ(Take(), "");
  std::cout << "a" << console::eTColor(9) << "b" << console::eTColor(7) << std::flush;
  EXPECT_EQ(Take(), "a\x1b[91mb\x1b[39m");
  EXPECT_EQ(console::GetColor(), 7);
}

// SetCursorPos takes a zero-based {x, y} and emits the one-based row;column form. {3, 2} becomes
// ESC[3;4H, that is row 2 + 1 and column 3 + 1.
TEST_F(ConsoleTest, CursorTitleAndVisibilitySequences) {
  Attach(true);
  console::SetCursorPos({3, 2});
  EXPECT_EQ(Take(), "\x1b[3;4H");
  EXPECT_EQ(console::GetCursorPos(), (console::sTCoord{3, 2}));
  // Positions off the 10×4 buffer are dropped without output: {10, 0} is one column past the last,
  // {0, 4} is one row past, and {-1, 0} is negative. The followed cursor stays at {3, 2}.
  for (console::sTCoord outside : {console::sTCoord{10, 0}, console::sTCoord{0, 4}, console::sTCoord{-1, 0}}) {
    console::SetCursorPos(outside);
    EXPECT_EQ(Take(), "") << "outside the buffer";
    EXPECT_EQ(console::GetCursorPos(), (console::sTCoord{3, 2}));
  }
  console::ShowCursor(false);
  console::ShowCursor(true);
  EXPECT_EQ(Take(), "\x1b[?25l\x1b[?25h");
  // The ESC and BEL inside the title are removed, so they can neither end the OSC 0 sequence early
  // nor start another. Only "a]2;xz" remains between ESC]0; and the closing BEL.
  console::SetTitle(L"a\x1b]2;x\x07z");
  EXPECT_EQ(Take(), "\x1b]0;a]2;xz\x07");
  EXPECT_EQ(console::GetBufferSize(), (console::sTCoord{10, 4}));
}

// Without a terminal, every call that would emit a sequence writes nothing, and only the text
// reaches the sink. The colour is still followed: eTColor(9) replaces the earlier 10.
TEST_F(ConsoleTest, PlainTextWhenNotATerminal) {
  Attach(false);
  console::Clear();
  console::SetCursorPos({2, 1});
  console::ShowCursor(false);
  console::SetTitle(L"title");
  console::SetColor(10);
  console::ClearToEnd({0, 0}, console::GetBufferSize());
  std::cout << "text" << console::eTColor(9) << "\n" << std::flush;
  EXPECT_EQ(Take(), "text\n");
  EXPECT_EQ(console::GetColor(), 9);
}

// The console follows the cursor itself from the text it passes on. Each text also goes to a
// terminal model of the same size, and both must agree on the position and the lines scrolled. The
// cases cover CR, a tab, a line exactly 10 wide, one character past it, more lines than the 4
// rows, and 41 characters that wrap four times.
TEST_F(ConsoleTest, FollowedCursorMatchesTheTerminal) {
  const char* texts[] = {"hello", "hello\nworld", "ab\rc", "0123456789", "0123456789x",
                         "a\tb",  "1\n2\n3\n4\n5\n6", "0123456789\n",
                         "0123456789012345678901234567890123456789x"};
  for (const char* text : texts) {
    // Each case gets a fresh sink, a fresh model and a Clear, so the model reads this case's
    // output from the Clear on.
    Attach(true);
    Screen screen(10, 4);
    console::Clear();
    std::cout << text << std::flush;
    screen.Feed(Take());
    EXPECT_EQ(console::GetCursorPos(), screen.Cursor()) << text;
    EXPECT_EQ(console::ScrolledLines(), screen.Scrolled()) << text;
  }
}

// Cells are counted from `from` across rows of the buffer's width. A count that runs past a row's
// end continues at column 0 of the next row, as the {8, 1} case shows with two cells on row 1 and
// three on row 2.
TEST_F(ConsoleTest, ClearToEndBlanksExactlyTheCountedCells) {
  struct {
    console::sTCoord from;
    console::sTCoord size;  // {0,0} stands for the buffer size
    std::vector<std::string> rows;
  } cases[] = {
      {{0, 3}, {0, 0}, {"xxxxxxxxxx", "xxxxxxxxxx", "xxxxxxxxxx", "          "}},
      {{4, 1}, {0, 0}, {"xxxxxxxxxx", "xxxx      ", "          ", "          "}},
      {{0, 0}, {0, 0}, {"          ", "          ", "          ", "          "}},
      {{2, 0}, {10, 1}, {"xx        ", "xxxxxxxxxx", "xxxxxxxxxx", "xxxxxxxxxx"}},
      {{8, 1}, {3, 3}, {"xxxxxxxxxx", "xxxxxxxx  ", "   xxxxxxx", "xxxxxxxxxx"}},
      {{5, 2}, {5, 2}, {"xxxxxxxxxx", "xxxxxxxxxx", "xxxxxxxxxx", "xxxxxxxxxx"}},
  };
  for (const auto& c : cases) {
    Attach(true);
    Screen screen(10, 4);
    console::Clear();
    // 40 x's fill every cell of the 10×4 buffer. The cursor is then put at {1, 1}, where
    // ClearToEnd must leave it after its own moves.
    std::cout << std::string(40, 'x') << std::flush;
    console::SetCursorPos({1, 1});
    console::sTCoord size = c.size.x ? c.size : console::GetBufferSize();
    console::ClearToEnd(c.from, size);
    screen.Feed(Take());
    for (int y = 0; y < 4; ++y) EXPECT_EQ(screen.Row(y), c.rows[y]) << c.from.x << "," << c.from.y << " row " << y;
    // The model's cursor, and not only the followed one, is back at {1, 1}, so the terminal itself
    // ends where it started.
    EXPECT_EQ(screen.Cursor(), (console::sTCoord{1, 1})) << "the cursor does not move";
  }
}

// 25 y's cover two and a half rows. Clear must blank all four rows in the model and home both the
// followed cursor and the model's cursor.
TEST_F(ConsoleTest, ClearBlanksAllAndHomesTheCursor) {
  Attach(true);
  Screen screen(10, 4);
  std::cout << std::string(25, 'y') << std::flush;
  console::Clear();
  screen.Feed(Take());
  for (int y = 0; y < 4; ++y) EXPECT_EQ(screen.Row(y), std::string(10, ' '));
  EXPECT_EQ(console::GetCursorPos(), (console::sTCoord{0, 0}));
  EXPECT_EQ(screen.Cursor(), (console::sTCoord{0, 0}));
}

// Console text and UTF-8 that the program writes straight to std::cout both
// reach the terminal unchanged, whatever their characters.
TEST_F(ConsoleTest, TextReachesTheTerminalAsUtf8) {
  // The bytes must pass unchanged both with and without a terminal.
  for (bool is_terminal : {true, false}) {
    Attach(is_terminal);
    // "При é€" is 6 characters in 12 bytes. The cursor moves by characters, so x ends at 6, not
    // 12.
    std::string text = console::ToOem(L"\x041f\x0440\x0438 \x00e9\x20ac");  // "При é€"
    EXPECT_EQ(text, "\xd0\x9f\xd1\x80\xd0\xb8 \xc3\xa9\xe2\x82\xac");
    std::cout << text << std::flush;
    EXPECT_EQ(Take(), text);
    EXPECT_EQ(console::GetCursorPos().x, 6) << "one column per character";
    // CR returns to column 0. "été " is 4 characters, and the 4-byte U+1F600 counts as one more
    // column, so x is 5.
    std::cout << "\r\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80" << std::flush;  // "été" and U+1F600
    EXPECT_EQ(Take(), "\r\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(console::GetCursorPos().x, 5);
  }
}

// A line is cut between characters, by the columns the followed cursor
// counts (one a character, whatever its UTF-8 length).
TEST_F(ConsoleTest, LinesAreCutBetweenCharacters) {
  struct Case {
    std::string text;
    int columns;
    std::string front;
    int width;  // of the whole text
  } cases[] = {
      {"abcdef", 4, "abcd", 6},
      {"abc", 3, "abc", 3},
      {"abc", 10, "abc", 3},
      {"abc", 0, "", 3},
      {"abc", -2, "", 3},
      {"", 5, "", 0},
      {"\xd0\x92\xd1\x80\xd0\xb5\xd0\xbc\xd1\x8f: 1", 3, "\xd0\x92\xd1\x80\xd0\xb5", 8},  // "Время: 1"
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2, "\xe2\x82\xac\xe2\x82\xac", 3},        // "€€€"
      {"a\xf0\x9f\x98\x80" "b", 2, "a\xf0\x9f\x98\x80", 3},                                  // U+1F600
  };
  // FirstColumns keeps whole characters only. "Время: 1" is 8 characters in 13 bytes, and cutting
  // it at 3 gives the 6 bytes of "Вре". Zero or negative columns give an empty string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " to " + std::to_string(c.columns));
    EXPECT_EQ(console::FirstColumns(c.text, c.columns), c.front);
    EXPECT_EQ(console::TextColumns(c.text), c.width);
    // At 80 columns none of these texts wraps, so the followed x must equal TextColumns.
    Attach(true, {80, 4});
    console::Clear();
    std::cout << c.text << std::flush;
    EXPECT_EQ(console::GetCursorPos().x, c.width) << "as the cursor is followed";
  }
}

// ---------------------------------------------------------------------------
// Control events

// Waits, bounded, until a condition holds.
template <typename F>
bool WaitFor(F done) {
  // Polls every 10 ms up to 500 times, about 5 s. It then checks once more, so a condition that
  // became true during the last sleep still counts.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

using Disposition = void (*)(int);

// Reads the current disposition without changing it, since the new action is null. SIG_DFL,
// SIG_IGN and an installed handler compare as different function pointers.
Disposition DispositionOf(int signo) {
  struct sigaction sa {};
  sigaction(signo, nullptr, &sa);
  return sa.sa_handler;
}

// Counts OnTerminate calls. With fail set it throws, and the tests below expect CtrlHandler to
// answer FALSE then and the signal to end a death-test child.
class Notifier : public console::xITermNotify {
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};  // read on the signal thread
  void OnTerminate() override {
    ++calls;
    if (fail) throw std::runtime_error("cannot stop");
  }
};

// The first registration, whether a handler or the notifier, replaces the dispositions of all four
// signals. Removing the last restores exactly the earlier ones. A handler gets a nonzero token, a
// null function gets 0, and an unknown token is ignored.
TEST(ConsoleSignals, HandlersAreInstalledOnlyWhileRegistered) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  std::vector<Disposition> before;
  for (int s : signals) before.push_back(DispositionOf(s));
  auto expect_before = [&] {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(DispositionOf(signals[i]), before[i]) << signals[i];
  };
  auto expect_ours = [&] {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(DispositionOf(signals[i]), before[i]) << signals[i];
  };
  int token = console::AddSignalHandler([](int) { return true; });
  ASSERT_NE(token, 0);
  expect_ours();
  console::RemoveSignalHandler(token);
  expect_before();

  Notifier n;
  ASSERT_TRUE(console::SetTermNotify(&n));
  expect_ours();
  ASSERT_TRUE(console::SetTermNotify(nullptr));
  expect_before();
  EXPECT_EQ(console::AddSignalHandler(nullptr), 0);
  console::RemoveSignalHandler(12345);  // unknown: ignored
}

// Handlers run on a thread other than the caller's, newest first, and a true result ends the chain
// for that signal. SIGHUP stops at the newer handler, while SIGTERM falls through to the older
// one, which makes three calls in all.
TEST(ConsoleSignals, NewestHandlerFirstOnTheSignalThread) {
  std::mutex mu;
  std::vector<std::string> calls;
  std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  int older = console::AddSignalHandler([&](int signo) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("older " + std::to_string(signo));
    return true;
  });
  int newer = console::AddSignalHandler([&](int signo) {
    std::lock_guard<std::mutex> lock(mu);
    other_thread = std::this_thread::get_id() != main_id;
    calls.push_back("newer " + std::to_string(signo));
    return signo == SIGHUP;  // handles SIGHUP only
  });
  raise(SIGHUP);
  raise(SIGTERM);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size() == 3;
  }));
  console::RemoveSignalHandler(newer);
  console::RemoveSignalHandler(older);
  EXPECT_TRUE(other_thread);
  std::vector<std::string> expected = {"newer " + std::to_string(SIGHUP), "newer " + std::to_string(SIGTERM),
                                       "older " + std::to_string(SIGTERM)};
  EXPECT_EQ(calls, expected);
}

// CtrlHandler answers FALSE while no notifier is set. With one set, the handlers run first, and a
// false result passes the signal on, so both SIGINT and SIGQUIT reach both the handler and the
// notifier. CtrlHandler answers TRUE when OnTerminate returns and FALSE when it throws.
TEST(ConsoleSignals, NotifierGetsEveryEventAfterTheHandlers) {
  Notifier n;
  EXPECT_EQ(console::CtrlHandler(console::CTRL_C_EVENT), FALSE) << "no notifier";
  ASSERT_TRUE(console::SetTermNotify(&n));
  std::atomic<int> seen{0};
  int token = console::AddSignalHandler([&](int) {
    ++seen;
    return false;
  });
  raise(SIGINT);
  raise(SIGQUIT);
  EXPECT_TRUE(WaitFor([&] { return n.calls == 2; }));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(console::CtrlHandler(console::CTRL_CLOSE_EVENT), TRUE);
  n.fail = true;
  EXPECT_EQ(console::CtrlHandler(console::CTRL_CLOSE_EVENT), FALSE);
  console::RemoveSignalHandler(token);
  console::SetTermNotify(nullptr);
  EXPECT_EQ(console::CtrlHandler(console::CTRL_C_EVENT), FALSE);
}

// The handler sleeps 200 ms. Removing it while it runs must block until it has returned, so
// finished is already true afterwards.
TEST(ConsoleSignals, RemovalWaitsForAHandlerThatRuns) {
  std::atomic<bool> started{false}, finished{false};
  int token = console::AddSignalHandler([&](int) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
    return true;
  });
  raise(SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  console::RemoveSignalHandler(token);
  EXPECT_TRUE(finished) << "removed while still running";
}

// The test ends only if removal from within the running handler returns. Once the last handler is
// gone, SIGTERM's disposition comes back, possibly after the handler finishes, hence the second
// wait.
TEST(ConsoleSignals, HandlerMayRemoveItself) {
  Disposition before = DispositionOf(SIGTERM);
  std::atomic<int> token{0};
  std::atomic<bool> done{false};
  // token is atomic because the signal thread reads it while this thread writes it. The raise
  // comes after the assignment, so the handler removes its own token.
  token = console::AddSignalHandler([&](int) {
    console::RemoveSignalHandler(token);
    done = true;
    return true;
  });
  raise(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_TRUE(WaitFor([&] { return DispositionOf(SIGTERM) == before; }));
}

// The child waits, bounded, for the signal thread; exit code 3 means that
// the signal did not end it.
[[noreturn]] void WaitToBeKilled() {
  // The 5 s give the signal thread time to act. _Exit(3) skips atexit work in the child, and an
  // exit code where a death by signal is expected fails the test.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::_Exit(3);
}

TEST(ConsoleSignalsDeathTest, UnhandledSignalsStillEndTheProcess) {
  // The threadsafe style starts each child by running the binary again, since a fork copies only
  // the calling thread and the console runs handlers on a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each child first sets SIG_DFL, so the disposition that a re-raise would fall back to is the
  // default one whatever the child inherited. Without the console, with a handler that returns
  // false, and with a notifier that throws, the signal must still kill the child.
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        WaitToBeKilled();
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_DFL);
        console::AddSignalHandler([](int) { return false; });
        raise(SIGINT);
        WaitToBeKilled();
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(
      {
        static Notifier n;
        n.fail = true;
        signal(SIGTERM, SIG_DFL);
        console::SetTermNotify(&n);
        raise(SIGTERM);
        WaitToBeKilled();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// A notifier that returns counts as handling, so SIGINT and SIGHUP both leave the child alive. It
// exits 0 only once both calls have arrived, and 4 if they do not within 5 s.
TEST(ConsoleSignalsDeathTest, HandledSignalKeepsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static Notifier n;
        console::SetTermNotify(&n);
        raise(SIGINT);
        raise(SIGHUP);
        for (int i = 0; i < 500 && n.calls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::_Exit(n.calls == 2 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGHUP is ignored before registration. Unhandled, it is raised again under SIG_IGN and the child
// lives. The later SIGTERM must still be handled, which shows the signal thread went on after the
// re-raise.
TEST(ConsoleSignalsDeathTest, RaisedAgainUnderThePreviousDisposition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An ignored SIGHUP (as under nohup) stays ignored when nobody handles it.
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        static std::atomic<bool> later{false};
        console::AddSignalHandler([](int signo) {
          // Only SIGTERM is claimed. The false result for SIGHUP sends it to the re-raise.
          if (signo == SIGTERM) later = true;
          return signo == SIGTERM;
        });
        raise(SIGHUP);
        raise(SIGTERM);  // handled after the re-raise of SIGHUP
        for (int i = 0; i < 500 && !later; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::_Exit(later ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
