// Datagram sockets.
#include "kel/kel_socket2/datagram_socket.h"

#include <sys/socket.h>

#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/socket_sys.h"

namespace kel {
namespace {

// The largest UDP payload over IPv4 (65535 less the IP and UDP headers);
// Linux has no socket option that tells it.
constexpr int kMaxDatagram = 65507;

}  // namespace

xIDatagramSocket* xIDatagramSocket::Factory(bool broadcast) {
  return new xTDatagramSocket(broadcast, 0, inet_address());
}
xIDatagramSocket* xIDatagramSocket::Factory(bool broadcast, int port) {
  return new xTDatagramSocket(broadcast, port, inet_address());
}
xIDatagramSocket* xIDatagramSocket::Factory(bool broadcast, int port, const inet_address& address) {
  return new xTDatagramSocket(broadcast, port, address);
}

inet_address broadcast_destination(const inet_address& to) {
  if (to.empty()) return inet_address(255, 255, 255, 255);
  return inet_address(to.net_(), to.host_(), to.lh_(), 255);
}

xTDatagramSocket::xTDatagramSocket(bool broadcast, int port, const inet_address& address)
    : broadcast_(broadcast), port_(port), address_(address) {
  impl_.reset(new xTWinDatagramSocketImpl());
  table_.reset(new xTSocketTimeouts());
  impl_->create(broadcast_, &port_, &address_);
}

xTDatagramSocket::~xTDatagramSocket() {
  table_.reset();
  impl_.reset();
}

bool xTDatagramSocket::receive(datagram_packet& packet) {
  if (!impl_->wait_receive(table_->get(kFirstReceiveTimeout))) return false;
  int n = impl_->available();
  // n is 0 also for a datagram of zero bytes: it is taken like any other,
  // or it would stay queued and block every later receive.
  packet.prepare_buffer(static_cast<unsigned>(n));
  impl_->receive(packet, n);
  return true;
}

bool xTDatagramSocket::send(const datagram_packet& packet) {
  const inet_address to = broadcast_ ? broadcast_destination(packet.address()) : packet.address();
  if (!impl_->wait_send(table_->get(kSendTimeout))) return false;
  impl_->send(to, packet.port(), packet);
  return true;
}

xTWinDatagramSocketImpl::~xTWinDatagramSocketImpl() {
  if (socket_ != INVALID_SOCKET) wsa::Close(socket_);
}

void xTWinDatagramSocketImpl::create(bool broadcast, int* port, inet_address* address) {
  socket_ = wsa::Socket(AF_INET, SOCK_DGRAM, 0);
  if (socket_ == INVALID_SOCKET) throw socket_error("Socket create fail", sock_last_error());
  if (broadcast) {
    int on = 1;
    if (wsa::SetSockOpt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      throw socket_error("Unable set broadcast option", sock_last_error());
    }
  }
  bind_socket(socket_, *port, *address);
  fill_local_name(socket_, port, address);
}

bool xTWinDatagramSocketImpl::wait_receive(const int* ms) {
  timeval t = ms_to_timeval(ms);
  int r = select_readable(socket_, &t);
  if (r < 0) throw socket_error("Waiting for receive error", sock_last_error());
  return r > 0;
}

bool xTWinDatagramSocketImpl::wait_send(const int* ms) {
  timeval t = ms_to_timeval(ms);
  int r = select_writable(socket_, &t);
  if (r < 0) throw socket_error("Waiting for send error", sock_last_error());
  return r > 0;
}

void xTWinDatagramSocketImpl::receive(datagram_packet& packet, int length) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // A zero-length read still takes the datagram off the queue.
  char none = 0;
  char* buffer = packet.wr_buffer() != nullptr ? packet.wr_buffer() : &none;
  long n = wsa::RecvFrom(socket_, buffer, length, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0 || len != sizeof from) throw socket_error("Receive datagram fail", sock_last_error());
  if (packet.size() > static_cast<unsigned>(n)) packet.resize(static_cast<unsigned>(n));
  packet.set_port(ntohs(from.sin_port));
  packet.set_address(inet_address(to_ip_addr(from.sin_addr)));
}

int xTWinDatagramSocketImpl::send(const inet_address& to, int port, const datagram_packet& packet) {
  sockaddr_in sa = make_sockaddr(port, to);
  sa.sin_addr.s_addr = to.addr_as_u32();
  static const char none = 0;
  const char* bytes = packet.rd_buffer() != nullptr ? packet.rd_buffer() : &none;
  long n = wsa::SendTo(socket_, bytes, static_cast<int>(packet.size()),
                       reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) throw socket_error("Send datagram fail", sock_last_error());
  return static_cast<int>(n);
}

int xTWinDatagramSocketImpl::available() {
  int count = 0;
  if (wsa::BytesPending(socket_, &count) != 0) return 0;
  return count;
}

int xTWinDatagramSocketImpl::max_message_size() { return kMaxDatagram; }

int xTWinDatagramSocketImpl::clear_error() {
  int err = 0;
  socklen_t len = sizeof err;
  if (wsa::GetSockOpt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    throw socket_error("Clear socket error", sock_last_error());
  }
  return wsa::CodeFromErrno(err);
}

}  // namespace kel
