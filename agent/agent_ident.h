// One agent per user and display: the identification handshake.
//
// The first agent binds an abstract Unix socket whose name is made from
// "TarnVal2CtlAgentIdentMsg", the user id, the display and
// $TARN_AGENT_INSTANCE (when set, so that tests and a developer's own agent
// do not collide). Another agent that finds the name taken connects, sends
// the request word and a command (0 show yourself, 1 close) and takes the
// reply word as the sign that an agent received it. Both sides check the
// peer's user id; a holder of another user, or one that does not answer
// within kAnswerWaitMs, is no agent.
//
// The holder answers from a thread of its own, so that an agent whose window
// thread is busy in a long service call still counts as running; the command
// itself runs later on the thread that bound the name, from its event loop.
//
// Threads: Bind, the destructor and SendAgentCommand on the user-interface
// thread; the handler runs there too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class QObject;

namespace agent {

inline constexpr std::uint32_t kAgentRequestWord = 0x54324352;  // "T2CR"
inline constexpr std::uint32_t kAgentReplyWord = 0x54324341;    // "T2CA"
inline constexpr int kAgentShow = 0;
inline constexpr int kAgentClose = 1;
inline constexpr int kAnswerWaitMs = 3000;

// The socket's name without its leading NUL.
std::string AgentSocketName();

// True when an agent answered the command.
bool SendAgentCommand(int command);

// The holder's side: the bound name and the handler of the commands.
class xTAgentIdent {
 public:
  xTAgentIdent();
  ~xTAgentIdent();
  xTAgentIdent(const xTAgentIdent&) = delete;
  xTAgentIdent& operator=(const xTAgentIdent&) = delete;

  // True when the name was free and is now ours; `handler` then gets every
  // command of another agent, from the event loop of this thread, after the
  // sender has had its reply word.
  bool Bind(std::function<void(int command)> handler);

 private:
  void Serve();
  void ServeOne();

  int fd_ = -1;
  int wake_fd_ = -1;  // tells the answering thread to end
  std::thread answerer_;
  std::unique_ptr<QObject> receiver_;  // on the binding thread: where commands run
  std::function<void(int)> handler_;
};

// Test seam: with $TARN_AGENT_TRACE set, the agent appends one line per event
// (started, shown, ended, and "tip " with each new tray tip) to that file.
void Trace(const std::string& event);

}  // namespace agent
