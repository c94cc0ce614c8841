// One agent per user and display: the identification handshake.
//
// The first agent binds a Unix socket named "TarnVal2CtlAgentIdentMsg", the
// user id, the display (as the X server numbers it, so that ":0", ":0.0" and
// "unix:0" are one) and $TARN_AGENT_INSTANCE (when set, so that tests and a
// developer's own agent do not collide), in a folder that only this user can
// write: $XDG_RUNTIME_DIR when it is a folder of this user with mode 0700,
// else /tmp/tarn2ctl-<uid>, made with mode 0700 and checked likewise. Another
// agent that finds the name taken connects, sends the request word and a
// command (0 show yourself, 1 close) and takes the reply word as the sign
// that an agent received it. Both sides check the peer's user id; a holder
// that does not answer within kAnswerWaitMs is no agent. A socket that
// nobody listens on any more (an agent that was killed) is removed and bound
// anew, under a lock in the folder, so that two agents starting together
// cannot both take the name.
//
// Without such a folder (the one under /tmp belongs to another user, or has
// another mode) the agent says why on standard error and runs without the
// name.
//
// The holder answers from a thread of its own, so that an agent whose window
// thread is busy in a long service call still counts as running; the command
// itself runs later on the thread that bound the name, from its event loop.
//
// Threads: Bind, the destructor and SendAgentCommand on the user-interface
// thread; the handler runs there too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kel/core/fd/unique_fd.h"

class QObject;

namespace agent {

inline constexpr std::uint32_t kAgentRequestWord = 0x54324352;  // "T2CR"
inline constexpr std::uint32_t kAgentReplyWord = 0x54324341;    // "T2CA"
inline constexpr int kAgentShow = 0;
inline constexpr int kAgentClose = 1;
inline constexpr int kAnswerWaitMs = 3000;

// The display as the X server numbers it: "[host]:N" without the screen,
// ":N" for the local forms ":N" and "unix:N". Without an X display, the
// Wayland display as it is written; an X display of a form not known here
// stands as it is written too.
std::string DisplayKey(const std::string& x_display, const std::string& wayland_display);

// The socket's file name, from the user id, $DISPLAY (else $WAYLAND_DISPLAY)
// and $TARN_AGENT_INSTANCE; a "/" or "%" in them is written as %2F or %25.
std::string AgentSocketName();

// The folder of this user's agent sockets, opened: $XDG_RUNTIME_DIR when it
// is a folder of this user with mode 0700, else `tmp`/tarn2ctl-<uid>, made
// when missing. Refused (not ok) when that one is not a folder of this user
// with mode 0700; error() then says why.
class xTAgentFolder {
 public:
  explicit xTAgentFolder(const std::string& tmp = "/tmp");
  ~xTAgentFolder();
  xTAgentFolder(const xTAgentFolder&) = delete;
  xTAgentFolder& operator=(const xTAgentFolder&) = delete;

  bool ok() const { return static_cast<bool>(fd_); }
  // The folder taken, or the one refused.
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  int fd() const { return fd_.get(); }
  // The address of `name` in the folder, through the open descriptor (so
  // that it is the folder that was checked); empty when it does not fit.
  std::string Address(const std::string& name) const;

 private:
  bool OpenChecked(const std::string& path, bool made);

  kel::UniqueFd fd_;
  std::string path_;
  std::string error_;
};

// True when an agent answered the command.
bool SendAgentCommand(int command);

// The holder's side: the bound name and the handler of the commands.
class xTAgentIdent {
 public:
  xTAgentIdent();
  ~xTAgentIdent();
  xTAgentIdent(const xTAgentIdent&) = delete;
  xTAgentIdent& operator=(const xTAgentIdent&) = delete;

  // True when the name was free (or held by a socket nobody listens on) and
  // is now ours; `handler` then gets every command of another agent, from
  // the event loop of this thread, after the sender has had its reply word.
  bool Bind(std::function<void(int command)> handler);

 private:
  bool BindName();
  void Serve();
  void ServeOne();

  std::unique_ptr<xTAgentFolder> folder_;
  std::string name_;
  dev_t bound_dev_ = 0;  // the socket file this holder made
  ino_t bound_ino_ = 0;
  kel::UniqueFd fd_;
  kel::UniqueFd wake_fd_;  // tells the answering thread to end
  std::thread answerer_;
  std::unique_ptr<QObject> receiver_;  // on the binding thread: where commands run
  std::function<void(int)> handler_;
};

// Test seam: with $TARN_AGENT_TRACE set, the agent appends one line per event
// (started, shown, ended, "tip " with each new tray tip, "box " with the text
// of each box as it opens, line breaks as spaces) to that file.
void Trace(const std::string& event);

}  // namespace agent
