// The console layer on a Linux terminal: VT/ANSI sequences for the screen
// functions, a filter on std::cout that follows the cursor, and the signal thread that stands for the console
// control handler.
#include "kel/core/console/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include "kel/core/text/text.h"

namespace console {
namespace {

constexpr int kDefaultColor = 7;
constexpr sTCoord kDefaultSize{80, 25};

// A byte that begins a character the cursor moves over (the filter's count).
bool TakesColumn(unsigned char b) { return b >= 0x20 && b != 0x7f && (b < 0x80 || b >= 0xC0); }

// ---------------------------------------------------------------------------
// Screen

// The terminal as the console functions see it, and the filter that sits on
// std::cout while the console is in use. All members are guarded by mu.
class xTTerminal : public std::streambuf {
 public:
  xTTerminal(const xTTerminal&) = delete;
  xTTerminal& operator=(const xTTerminal&) = delete;

  static xTTerminal& Get() {
    // Never destroyed: std::cout may still be written during exit.
    static xTTerminal* terminal = new xTTerminal();
    return *terminal;
  }

  std::recursive_mutex mu;
  sTCoord cursor;
  long scrolled = 0;
  unsigned short attributes = kDefaultColor;
  bool cursor_hidden = false;

  // Writes bytes of the console's own (sequences) straight to the sink.
  void Raw(const std::string& bytes) {
    sink_->sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    sink_->pubsync();
  }

  bool IsTerminal() const { return is_terminal_; }

  sTCoord Size() {
    if (has_fixed_size_) return fixed_size_;
    if (is_terminal_) {
      winsize ws{};
      if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        size_ = sTCoord{ws.ws_col, ws.ws_row};
    }
    return size_;
  }

  void MoveTo(const sTCoord& pos) {
    Raw("\x1b[" + std::to_string(pos.y + 1) + ";" + std::to_string(pos.x + 1) + "H");
  }

  void Redirect(std::streambuf* sink, bool is_terminal, sTCoord size) {
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (sink) {
      sink_ = sink;
      is_terminal_ = is_terminal;
      has_fixed_size_ = true;
      fixed_size_ = size;
    } else {
      sink_ = stdout_buf_;
      is_terminal_ = ::isatty(STDOUT_FILENO) == 1;
      has_fixed_size_ = false;
      size_ = kDefaultSize;
    }
    cursor = sTCoord{};
    scrolled = 0;
    wrap_pending_ = false;
    attributes = kDefaultColor;
    cursor_hidden = false;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  // The bytes go through as they are: the program's text is UTF-8 already
  // (ToOem makes it so), and only the cursor is followed.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> lock(mu);
    sTCoord size = has_fixed_size_ ? fixed_size_ : size_;
    for (std::streamsize i = 0; i < n; ++i) Follow(static_cast<unsigned char>(s[i]), size);
    return sink_->sputn(s, n) == n ? n : 0;
  }

  int sync() override {
    std::lock_guard<std::recursive_mutex> lock(mu);
    return sink_->pubsync();
  }

 private:
  xTTerminal() {
    stdout_buf_ = std::cout.rdbuf();
    sink_ = stdout_buf_;
    is_terminal_ = ::isatty(STDOUT_FILENO) == 1;
    Size();
    std::cout.rdbuf(this);
    std::atexit([] { Get().RestoreAtExit(); });
  }

  // A program that ends with the cursor hidden or a colour set would leave
  // the user's terminal so; give it back as it was.
  void RestoreAtExit() {
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (sink_ != stdout_buf_ || !is_terminal_) return;
    if (cursor_hidden || attributes != kDefaultColor) Raw("\x1b[?25h\x1b[39m");
  }

  // Moves the followed cursor as a terminal with automatic wrap would.
  void Follow(unsigned char b, const sTCoord& size) {
    auto next_row = [&] {
      cursor.x = 0;
      if (cursor.y + 1 < size.y) {
        ++cursor.y;
      } else {
        ++scrolled;  // the screen scrolls
      }
    };
    switch (b) {
      case '\n':
        next_row();
        wrap_pending_ = false;
        return;
      case '\r':
        cursor.x = 0;
        wrap_pending_ = false;
        return;
      case '\b':
        if (cursor.x > 0) --cursor.x;
        wrap_pending_ = false;
        return;
      case '\t':
        cursor.x = std::min(size.x - 1, (cursor.x / 8 + 1) * 8);
        return;
      default:
        break;
    }
    if (!TakesColumn(b)) return;  // a control byte, or the rest of a UTF-8 character
    if (wrap_pending_) {
      next_row();
      wrap_pending_ = false;
    }
    if (cursor.x + 1 >= size.x)
      wrap_pending_ = true;  // the cursor stays in the last column
    else
      ++cursor.x;
  }

  std::streambuf* stdout_buf_ = nullptr;
  std::streambuf* sink_ = nullptr;
  bool is_terminal_ = false;
  bool has_fixed_size_ = false;
  bool wrap_pending_ = false;
  sTCoord fixed_size_;
  sTCoord size_ = kDefaultSize;
};

// SGR for a colour; the terminal's own foreground stands for colour 7.
std::string Sgr(int color) {
  color &= 15;
  int code = color == kDefaultColor ? 39 : ((color & 8) ? 90 : 30) + (color & 7);
  return "\x1b[" + std::to_string(code) + "m";
}

}  // namespace

sTCoord GetCursorPos() {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  return t.cursor;
}

void SetCursorPos(const sTCoord& pos) {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  sTCoord size = t.Size();
  // A position outside the buffer is refused and the cursor stays.
  if (pos.x < 0 || pos.y < 0 || pos.x >= size.x || pos.y >= size.y) return;
  t.cursor = pos;
  if (t.IsTerminal()) t.MoveTo(t.cursor);
}

void ShowCursor(bool visible) {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  t.cursor_hidden = !visible;
  if (t.IsTerminal()) t.Raw(visible ? "\x1b[?25h" : "\x1b[?25l");
}

sTCoord GetBufferSize() {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  return t.Size();
}

long ScrolledLines() {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  return t.scrolled;
}

void Clear() {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  t.cursor = sTCoord{};
  if (t.IsTerminal()) t.Raw("\x1b[H\x1b[2J");
}

void ClearToEnd(const sTCoord& from, const sTCoord& size) {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  if (!t.IsTerminal()) return;
  sTCoord buffer = t.Size();
  long long columns = buffer.x;
  long long total = columns * buffer.y;
  long long count = (static_cast<long long>(size.y) - from.y - 1) * columns + size.x - from.x;
  long long start = static_cast<long long>(from.y) * columns + from.x;
  if (count <= 0 || start >= total) return;
  start = std::max(0LL, start);
  long long end = std::min(total, start + count);
  std::string seq;
  auto move = [&](long long cell) {
    seq += "\x1b[" + std::to_string(cell / columns + 1) + ";" + std::to_string(cell % columns + 1) + "H";
  };
  if (end == total) {
    move(start);
    seq += "\x1b[J";
  } else {
    for (long long cell = start; cell < end;) {
      long long row_end = std::min(end, (cell / columns + 1) * columns);
      move(cell);
      seq += "\x1b[" + std::to_string(row_end - cell) + "X";
      cell = row_end;
    }
  }
  seq += "\x1b[" + std::to_string(t.cursor.y + 1) + ";" + std::to_string(t.cursor.x + 1) + "H";
  t.Raw(seq);
}

void SetTitle(const std::wstring& title) {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  if (!t.IsTerminal()) return;
  std::string seq = "\x1b]0;";
  for (wchar_t c : title) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) continue;
    kel::Utf8AppendChar(c, seq);
  }
  seq += "\x07";
  t.Raw(seq);
}

std::string ToOem(const std::wstring& text) {
  xTTerminal::Get();  // console text: the cursor must be followed
  // The terminal reads UTF-8, so the console's text is made in it here, once;
  // a single-byte OEM form would show wrongly (U+00E9 would be its byte 0xE9).
  return kel::Utf16ToUtf8(text);
}

int TextColumns(const std::string& text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(),
                                        [](char c) { return TakesColumn(static_cast<unsigned char>(c)); }));
}

std::string FirstColumns(const std::string& text, int columns) {
  int taken = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    if (!TakesColumn(static_cast<unsigned char>(text[end]))) continue;
    if (taken == columns) break;  // the next character would not fit
    ++taken;
  }
  return text.substr(0, columns <= 0 ? 0 : end);
}

int AttrToColor(int attributes) {
  int color = 0;
  if (attributes & FOREGROUND_BLUE) color |= Blue;
  if (attributes & FOREGROUND_GREEN) color |= Green;
  if (attributes & FOREGROUND_RED) color |= Red;
  if (attributes & FOREGROUND_INTENSITY) color |= Bright;
  return color;
}

void ColorToAttr(int color, unsigned short& attributes) {
  auto set = [&](bool on, unsigned short bit) {
    attributes = static_cast<unsigned short>(on ? (attributes | bit) : (attributes & ~bit));
  };
  set(color & Red, FOREGROUND_RED);
  set(color & Green, FOREGROUND_GREEN);
  set(color & Blue, FOREGROUND_BLUE);
  set(color & Bright, FOREGROUND_INTENSITY);
}

bool IsTerminal() {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  return t.IsTerminal();
}

int GetColor() {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  return AttrToColor(t.attributes);
}

void SetColor(int color) {
  xTTerminal& t = xTTerminal::Get();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  ColorToAttr(color, t.attributes);
  if (t.IsTerminal()) t.Raw(Sgr(AttrToColor(t.attributes)));
}

std::ostream& operator<<(std::ostream& os, const eTColor& color) {
  if (&os == &std::cout) {
    os.flush();
    SetColor(color);
  }
  return os;
}

void SetTerminalForTest(std::streambuf* sink, bool is_terminal, sTCoord size) {
  xTTerminal::Get().Redirect(sink, is_terminal, size);
}

// ---------------------------------------------------------------------------
// Control events

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = 4;

std::atomic<int> g_write_fd{-1};
std::atomic<xITermNotify*> g_notify{nullptr};

// Runs in signal context: only the pipe write, which is async-signal-safe.
extern "C" void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

DWORD EventOf(int signo) {
  switch (signo) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

int IndexOf(int signo) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == signo) return i;
  return -1;
}

class xTSignalHub {
 public:
  xTSignalHub(const xTSignalHub&) = delete;
  xTSignalHub& operator=(const xTSignalHub&) = delete;

  static xTSignalHub& Get() {
    // Never destroyed: the signal thread may run until the process ends.
    static xTSignalHub* hub = new xTSignalHub();
    return *hub;
  }

  // Held while handlers run; taken by every removal, so that a removed
  // handler or notifier is never called afterwards.
  std::recursive_mutex dispatch_mu;
  std::mutex mu;
  std::vector<std::pair<int, std::shared_ptr<SignalHandler>>> handlers;
  int next_token = 1;

  // Brings the installation in line with the registrations. Caller holds mu.
  bool Update() {
    bool wanted = !handlers.empty() || g_notify.load() != nullptr;
    if (wanted == installed_) return true;
    if (wanted) {
      if (!StartThread()) return false;
      struct sigaction sa{};
      sa.sa_handler = OnSignal;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      for (int s : kSignals) sigaddset(&sa.sa_mask, s);
      for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
    } else {
      for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    installed_ = wanted;
    return true;
  }

 private:
  xTSignalHub() {
    ::pthread_atfork(
        [] {
          xTSignalHub& h = Get();
          h.dispatch_mu.lock();
          h.mu.lock();
        },
        [] {
          xTSignalHub& h = Get();
          h.mu.unlock();
          h.dispatch_mu.unlock();
        },
        [] {
          // The child has no signal thread; the next registration starts one.
          xTSignalHub& h = Get();
          h.thread_running_ = false;
          h.mu.unlock();
          h.dispatch_mu.unlock();
        });
  }

  bool StartThread() {
    if (thread_running_) return true;
    if (read_fd_ < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
      read_fd_ = fds[0];
      g_write_fd.store(fds[1]);
    }
    try {
      std::thread thread([this] { Run(); });
      thread.detach();
    } catch (const std::exception&) {
      return false;
    }
    thread_running_ = true;
    return true;
  }

  void Run() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(read_fd_, &b, 1);
      if (n == 1)
        Dispatch(b);
      else if (n == 0 || errno != EINTR)
        return;
    }
  }

  void Dispatch(int signo) {
    std::lock_guard<std::recursive_mutex> dispatch(dispatch_mu);
    std::vector<std::shared_ptr<SignalHandler>> snapshot;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) snapshot.push_back(it->second);
    }
    for (const auto& handler : snapshot) {
      try {
        if ((*handler)(signo)) return;
      } catch (...) {
        // a failing handler has not handled the signal
      }
    }
    if (CtrlHandler(EventOf(signo)) == TRUE) return;
    RaiseAgain(signo);
  }

  // Nobody handled the signal: give it to the disposition that was in force
  // before ours, on this thread, where it is not blocked.
  void RaiseAgain(int signo) {
    int i = IndexOf(signo);
    struct sigaction ours {};
    {
      std::lock_guard<std::mutex> lock(mu);
      if (installed_ && i >= 0) ::sigaction(signo, &previous_[i], &ours);
    }
    ::raise(signo);
    std::lock_guard<std::mutex> lock(mu);
    if (installed_ && i >= 0) ::sigaction(signo, &ours, nullptr);
  }

  bool installed_ = false;
  bool thread_running_ = false;
  int read_fd_ = -1;
  struct sigaction previous_[kSignalCount] {};
};

}  // namespace

bool SetTermNotify(xITermNotify* notify) {
  xTSignalHub& hub = xTSignalHub::Get();
  std::lock_guard<std::recursive_mutex> dispatch(hub.dispatch_mu);
  std::lock_guard<std::mutex> lock(hub.mu);
  g_notify.store(notify);
  if (hub.Update()) return true;
  g_notify.store(nullptr);
  hub.Update();
  return false;
}

BOOL CtrlHandler(DWORD /*event*/) {
  xITermNotify* notify = g_notify.load();
  if (!notify) return FALSE;
  try {
    notify->OnTerminate();
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

int AddSignalHandler(SignalHandler handler) {
  if (!handler) return 0;
  xTSignalHub& hub = xTSignalHub::Get();
  std::lock_guard<std::mutex> lock(hub.mu);
  int token = hub.next_token++;
  if (hub.next_token <= 0) hub.next_token = 1;
  hub.handlers.emplace_back(token, std::make_shared<SignalHandler>(std::move(handler)));
  if (hub.Update()) return token;
  hub.handlers.pop_back();
  return 0;
}

void RemoveSignalHandler(int token) {
  xTSignalHub& hub = xTSignalHub::Get();
  std::lock_guard<std::recursive_mutex> dispatch(hub.dispatch_mu);
  std::lock_guard<std::mutex> lock(hub.mu);
  auto& list = hub.handlers;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& h) { return h.first == token; }),
             list.end());
  hub.Update();
}

}  // namespace console
