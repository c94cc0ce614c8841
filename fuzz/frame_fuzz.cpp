// The frame reader on a real loopback connection: the input is everything
// the peer sends before it closes its side. Frames are read as a client's
// connection reads them, until the first bad frame or the end of the stream.
// Every frame handed out must be whole and within the protocol's bounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/transport.h"
#include "server/protocol/message.h"

namespace {

int g_listener = -1;
sockaddr_in g_address{};

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::abort();
}

void Listen() {
  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_listener < 0) Fail("socket");
  g_address.sin_family = AF_INET;
  g_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(g_listener, reinterpret_cast<sockaddr*>(&g_address), sizeof g_address) != 0) Fail("bind");
  socklen_t length = sizeof g_address;
  if (::getsockname(g_listener, reinterpret_cast<sockaddr*>(&g_address), &length) != 0) Fail("getsockname");
  if (::listen(g_listener, 4) != 0) Fail("listen");
}

void CloseHard(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Writes what fits into the connection without blocking; the rest of an
// input too large for the socket buffers is cut off.
void SendWhatFits(int fd, const std::uint8_t* data, std::size_t size) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// libFuzzer's own timer interrupts system calls now and then.
void Connect(int fd) {
  if (::connect(fd, reinterpret_cast<sockaddr*>(&g_address), sizeof g_address) == 0) return;
  if (errno != EINTR) Fail("connect");
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, 10000) < 0) {
    if (errno != EINTR) Fail("poll");
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) Fail("connect");
}

int Accept() {
  for (;;) {
    const int fd = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) Fail("accept");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Listen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer < 0) Fail("socket");
  int buffer = 1 << 20;
  ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  Connect(peer);
  const int accepted = Accept();
  SendWhatFits(peer, data, size);
  ::shutdown(peer, SHUT_WR);

  // Short waits: every byte is already there, so a wait that runs out is
  // a fault of the reader, not of the peer.
  kel::xTSocketTimeouts table;
  const int first = 100, further = 1000;
  table.set(kel::kFirstReceiveTimeout, &first);
  table.set(kel::kReceiveTimeout, &further);
  table.set(kel::kSendTimeout, &further);
  std::unique_ptr<kel::xIClientSocket> socket(
      kel::accepted_client_socket(new kel::xTTCPTransport(accepted), kel::inet_address(127, 0, 0, 1),
                                  ntohs(g_address.sin_port), &table));
  // At most one frame per 32 input bytes, and one more read to see the end.
  const std::size_t most = size / tarn::kMessageHeaderSize + 2;
  std::size_t reads = 0;
  try {
    for (;;) {
      if (++reads > most) {
        std::fprintf(stderr, "the reader did not see the end of the stream\n");
        std::abort();
      }
      std::unique_ptr<tarn::xIMessage> frame(tarn::xIMessage::Receive(*socket));
      if (!frame) continue;
      const int type = frame->GetType();
      const std::size_t body = static_cast<std::size_t>(frame->GetDataEnd() - frame->GetData());
      const auto* head = reinterpret_cast<const unsigned char*>(frame->GetData()) - tarn::kMessageHeaderSize;
      const std::uint32_t announced = static_cast<std::uint32_t>(head[24]) | head[25] << 8 | head[26] << 16 |
                                      static_cast<std::uint32_t>(head[27]) << 24;
      if (type < tarn::Answer || type > tarn::RecordLock || body != announced || body > tarn::kMessageMaxBody) {
        std::fprintf(stderr, "frame of type %d with %zu body bytes, %u announced\n", type, body, announced);
        std::abort();
      }
    }
  } catch (const tarn::msg_error&) {
    // A bad frame ends the connection, as it does in the server.
  } catch (const kel::socket_error&) {
    // The end of the stream.
  }
  // The peer goes first, with a reset: then neither side stays in
  // TIME_WAIT and a long run keeps its loopback ports.
  CloseHard(peer);
  socket.reset();
  return 0;
}
