// The plain TCP transport.
#include "kel/kel_socket2/transport.h"

#include <sys/socket.h>

#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/socket_sys.h"

namespace kel {

xTTCPTransport::xTTCPTransport(SOCKET s) : socket_(s) {}

xTTCPTransport::~xTTCPTransport() {
  if (socket_ != INVALID_SOCKET) {
    SOCKET s = socket_;
    socket_ = INVALID_SOCKET;
    close_socket(s);
  }
}

SOCKET xTTCPTransport::create_socket() {
  if (socket_ != INVALID_SOCKET) throw socket_error("Socket already created");
  socket_ = new_stream_socket();
  return socket_;
}

void xITransport::shutdown_send() {
  if (handle() != INVALID_SOCKET) wsa::Shutdown(handle(), SHUT_WR);
}

int xTTCPTransport::wait_receive(const timeval* wait) { return select_readable(socket_, wait); }
int xTTCPTransport::wait_send(const timeval* wait) { return select_writable(socket_, wait); }

void xTTCPTransport::reset_counters() {
  received_ = 0;
  sent_ = 0;
}

int xTTCPTransport::receive(char* buffer, int length) {
  if (socket_ == INVALID_SOCKET) return -1;
  long n = wsa::Recv(socket_, buffer, length);
  if (n < 0) return -1;
  received_ += static_cast<std::uint32_t>(n);
  return static_cast<int>(n);
}

int xTTCPTransport::send(const char* buffer, int length) {
  if (socket_ == INVALID_SOCKET) return -1;
  long n = wsa::Send(socket_, buffer, length);
  if (n < 0) return -1;
  sent_ += static_cast<std::uint32_t>(n);
  return static_cast<int>(n);
}

}  // namespace kel
