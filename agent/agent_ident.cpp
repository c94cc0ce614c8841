#include "agent/agent_ident.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace agent {
namespace {

socklen_t MakeAddress(sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string name = AgentSocketName();
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);  // abstract: leading NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

bool PeerIsOurUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == getuid();
}

// Reads exactly `size` bytes within `wait_ms` in all; false otherwise.
bool ReadAll(int fd, void* data, std::size_t size, int wait_ms) {
  auto* out = static_cast<char*>(data);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const void* data, std::size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(size);
}

}  // namespace

std::string AgentSocketName() {
  std::string name = "TarnVal2CtlAgentIdentMsg." + std::to_string(getuid());
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) display = std::getenv("WAYLAND_DISPLAY");
  name += ".";
  name += display ? display : "";
  if (const char* instance = std::getenv("TARN_AGENT_INSTANCE")) {
    name += ".";
    name += instance;
  }
  return name;
}

bool SendAgentCommand(int command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = MakeAddress(address);
  bool answered = false;
  // A connect to a local name either succeeds or fails at once.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && PeerIsOurUser(fd)) {
    const std::uint32_t request[2] = {kAgentRequestWord, static_cast<std::uint32_t>(command)};
    std::uint32_t reply = 0;
    answered = SendAll(fd, request, sizeof request) &&
               ReadAll(fd, &reply, sizeof reply, kAnswerWaitMs) && reply == kAgentReplyWord;
  }
  close(fd);
  return answered;
}

xTAgentIdent::xTAgentIdent() = default;

xTAgentIdent::~xTAgentIdent() {
  if (answerer_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
    answerer_.join();
  }
  // Commands not yet run go with their receiver.
  receiver_.reset();
  if (wake_fd_ >= 0) close(wake_fd_);
  if (fd_ >= 0) close(fd_);
}

bool xTAgentIdent::Bind(std::function<void(int)> handler) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = MakeAddress(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  handler_ = std::move(handler);
  receiver_ = std::make_unique<QObject>();
  answerer_ = std::thread([this] { Serve(); });
  return true;
}

void xTAgentIdent::Serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p[1].revents & POLLIN)) return;
    if (p[0].revents & POLLIN) ServeOne();
  }
}

void xTAgentIdent::ServeOne() {
  const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (peer < 0) return;
  std::uint32_t request[2] = {0, 0};
  // The sender writes its words right after connecting; a peer that does not
  // is dropped after a short wait.
  if (PeerIsOurUser(peer) && ReadAll(peer, request, sizeof request, 1000) &&
      request[0] == kAgentRequestWord) {
    const int command = static_cast<int>(request[1]);
    QMetaObject::invokeMethod(receiver_.get(), [this, command] { handler_(command); },
                              Qt::QueuedConnection);
    SendAll(peer, &kAgentReplyWord, sizeof kAgentReplyWord);
  }
  close(peer);
}

void Trace(const std::string& event) {
  if (const char* file = std::getenv("TARN_AGENT_TRACE"))
    std::ofstream(file, std::ios::app) << event << "\n";
}

}  // namespace agent
