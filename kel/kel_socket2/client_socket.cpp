// Client sockets: connect, bounded receives and sends over a transport.
#include "kel/kel_socket2/client_socket.h"

#include <sys/socket.h>

#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/socket_sys.h"
#include "kel/kel_socket2/transport.h"

namespace kel {
namespace {

constexpr int kReceiveRoom = 8200;
constexpr int kReceiveAtLeast = 32;

int buffer_size(SOCKET s, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  if (wsa::GetSockOpt(s, SOL_SOCKET, option, &size, &len) != 0) return 0;
  return size;
}

}  // namespace

// ---- xTWinClientSocketImpl ----

xIClientSocketImpl* xIClientSocketImpl::Factory(int security_level) {
  return new xTWinClientSocketImpl(xITransport::Factory(security_level));
}

xTWinClientSocketImpl::xTWinClientSocketImpl(xITransport* transport) : transport_(transport) {}
xTWinClientSocketImpl::~xTWinClientSocketImpl() = default;

void xTWinClientSocketImpl::bind(inet_address* local, int* local_port) {
  SOCKET s = transport_->create_socket();
  bind_socket(s, *local_port, *local);
  fill_local_name(s, local_port, local);
}

void xTWinClientSocketImpl::local_name(inet_address* local, int* local_port) {
  fill_local_name(transport_->handle(), local_port, local);
}

void xTWinClientSocketImpl::connect(const inet_address& remote, int remote_port,
                                    inet_address* local, int* local_port) {
  SOCKET s = transport_->handle();
  sockaddr_in sa = make_sockaddr(remote_port, remote);
  sa.sin_addr.s_addr = remote.addr_as_u32();
  if (wsa::Connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    throw socket_error("Connect fail", sock_last_error());
  }
  wsa::SetNoDelay(s);
  transport_->attach_client();
  fill_local_name(s, local_port, local);
}

void xTWinClientSocketImpl::reset_counters() { transport_->reset_counters(); }

bool xTWinClientSocketImpl::wait_receive(const int* ms) {
  timeval t = ms_to_timeval(ms);
  int r = transport_->wait_receive(&t);
  if (r == 0) return false;
  if (r < 0) throw socket_error("Waiting for receive error", sock_last_error());
  return true;
}

bool xTWinClientSocketImpl::wait_send(const int* ms) {
  timeval t = ms_to_timeval(ms);
  int r = transport_->wait_send(&t);
  if (r == 0) return false;
  if (r < 0) throw socket_error("Waiting for send error", sock_last_error());
  return true;
}

int xTWinClientSocketImpl::receive(char* buffer, int length) {
  int n = transport_->receive(buffer, length);
  if (n == 0) throw socket_error("Receive: socket was closed", sock_last_error());
  if (n < 0) {
    int code = sock_last_error();
    if (code == WSAENOBUFS) {
      int size = buffer_size(transport_->handle(), SO_RCVBUF);
      throw socket_error("No recieve buffers (size = " + std::to_string(size) + ")", WSAENOBUFS);
    }
    throw socket_error("Socket recieve error", code);
  }
  return n;
}

int xTWinClientSocketImpl::send(const char* buffer, int length) {
  int n = transport_->send(buffer, length);
  if (n < 0) {
    int code = sock_last_error();
    if (code == WSAENOBUFS) {
      int size = buffer_size(transport_->handle(), SO_SNDBUF);
      throw socket_error("No send buffers (size = " + std::to_string(size) + ")", WSAENOBUFS);
    }
    throw socket_error("Socket send error", code);
  }
  return n;
}

int xTWinClientSocketImpl::queued_bytes() const {
  int count = 0;
  return wsa::BytesUnacknowledged(transport_->handle(), &count) == 0 ? count : -1;
}

int xTWinClientSocketImpl::security_level() const { return transport_->security_level(); }

void xTWinClientSocketImpl::set_timeout(const int* ms) {
  timeval t = ms_to_timeval(ms);
  transport_->set_timeout(&t);
}

void xTWinClientSocketImpl::attach_server() {
  transport_->attach_server();
  transport_->raise_attach_error();
}

void xTWinClientSocketImpl::abort() {
  // Shutting both directions makes every poll on the descriptor return at
  // once, on whichever thread waits; the descriptor itself stays open until
  // the socket is deleted, so no other connection can inherit its number.
  const SOCKET s = transport_->handle();
  if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
}

void xTWinClientSocketImpl::shutdown_send() { transport_->shutdown_send(); }

// ---- xTClientSocket ----

xIClientSocket* xIClientSocket::Factory(const inet_address& local, int local_port,
                                        const inet_address& remote, int remote_port,
                                        int security_level) {
  return new xTClientSocket(local, local_port, remote, remote_port, security_level);
}

xIClientSocket* xIClientSocket::Factory(const inet_address& remote, int remote_port,
                                        int security_level) {
  return new xTClientSocket(inet_address(), 0, remote, remote_port, security_level);
}

xTClientSocket::xTClientSocket(const inet_address& local, int local_port,
                               const inet_address& remote, int remote_port, int security_level)
    : local_(local), local_port_(local_port), remote_(remote), remote_port_(remote_port) {
  impl_.reset(xIClientSocketImpl::Factory(security_level));
  table_.reset(new xTSocketTimeouts());
  impl_->set_timeout(table_->get(kTransportTimeout));
  impl_->bind(&local_, &local_port_);
  impl_->connect(remote_, remote_port_, &local_, &local_port_);
}

xTClientSocket::xTClientSocket(xIClientSocketImpl* impl, const inet_address& peer, int peer_port,
                               const xTSocketTimeouts* table, bool attached)
    : local_port_(0), remote_(peer), remote_port_(peer_port), impl_(impl),
      handshake_pending_(!attached) {
  table_.reset(table->clone());
  impl_->set_timeout(table_->get(kTransportTimeout));
  impl_->local_name(&local_, &local_port_);
}

xTClientSocket::~xTClientSocket() = default;

const int* xTClientSocket::timeout(int kind) const { return table_->get(kind); }
void xTClientSocket::set_timeout(int kind, const int* ms) { table_->set(kind, ms); }
int xTClientSocket::security_level() const { return impl_->security_level(); }

void xTClientSocket::throw_if_aborted() const {
  if (aborted_.load(std::memory_order_acquire)) throw socket_error("Socket operation aborted", WSAEINTR);
}

void xTClientSocket::abort() {
  aborted_.store(true, std::memory_order_release);
  impl_->abort();
}

void xTClientSocket::handshake() {
  throw_if_aborted();
  if (!handshake_pending_) return;
  handshake_pending_ = false;
  try {
    impl_->attach_server();
  } catch (const socket_error&) {
    throw_if_aborted();
    throw;
  }
  throw_if_aborted();
}

void xTClientSocket::shutdown_send() {
  throw_if_aborted();
  impl_->shutdown_send();
}

bool xTClientSocket::receive(socket_packet& packet) {
  throw_if_aborted();
  impl_->reset_counters();
  int got = 0;
  const unsigned old = packet.size();
  while (got < kReceiveAtLeast) {
    bool ready;
    try {
      ready = impl_->wait_receive(table_->get(got == 0 ? kFirstReceiveTimeout : kReceiveTimeout));
    } catch (const socket_error&) {
      throw_if_aborted();
      throw;
    }
    throw_if_aborted();
    if (!ready) return false;
    if (got == 0) packet.resize(old + kReceiveRoom);
    got += receive_some(packet.wr_buffer() + old + got, kReceiveRoom - got);
  }
  packet.resize(old + static_cast<unsigned>(got));
  return true;
}

bool xTClientSocket::receive_exact(socket_packet& packet, int count) {
  throw_if_aborted();
  if (count < 1) return true;
  const unsigned old = packet.size();
  int done = 0;
  bool first = true;
  for (;;) {
    bool ready;
    try {
      ready = impl_->wait_receive(table_->get(kReceiveTimeout));
    } catch (const socket_error&) {
      throw_if_aborted();
      throw;
    }
    throw_if_aborted();
    if (!ready) return false;
    if (first) {
      packet.resize(old + static_cast<unsigned>(count));
      first = false;
    }
    done += receive_some(packet.wr_buffer() + old + done, count - done);
    if (done >= count) return true;
  }
}

int xTClientSocket::receive_some(char* buffer, int length) {
  try {
    const int n = impl_->receive(buffer, length);
    throw_if_aborted();
    return n;
  } catch (const socket_error&) {
    throw_if_aborted();
    throw;
  }
}

bool xTClientSocket::send(const socket_packet& packet) {
  return send_all(packet.rd_buffer(), static_cast<int>(packet.size()));
}

bool xTClientSocket::send_range(const socket_packet& packet, int offset, int length) {
  return send_all(packet.rd_buffer() + offset, length);
}

int xTClientSocket::send_some(const socket_packet& packet, int offset, int length) {
  throw_if_aborted();
  impl_->reset_counters();
  if (length <= 0) return 0;
  try {
    const bool ready = impl_->wait_send(table_->get(kSendTimeout));
    throw_if_aborted();
    if (!ready) return 0;
    const int sent = impl_->send(packet.rd_buffer() + offset, length);
    throw_if_aborted();
    return sent;
  } catch (const socket_error&) {
    throw_if_aborted();
    throw;
  }
}

int xTClientSocket::queued_bytes() const { return impl_->queued_bytes(); }

bool xTClientSocket::send_all(const char* bytes, int length) {
  throw_if_aborted();
  impl_->reset_counters();
  if (length <= 0) return true;
  int sent = 0;
  for (;;) {
    try {
      const bool ready = impl_->wait_send(table_->get(kSendTimeout));
      throw_if_aborted();
      if (!ready) return false;
      sent += impl_->send(bytes + sent, length - sent);
    } catch (const socket_error&) {
      throw_if_aborted();
      throw;
    }
    throw_if_aborted();
    if (sent >= length) return true;
  }
}

xIClientSocket* accepted_client_socket(xITransport* transport, const inet_address& peer,
                                       int peer_port, const xTSocketTimeouts* table,
                                       bool attached) {
  // The socket owns the implementation from its first member on, so that a
  // failure in its constructor still closes the connection.
  std::unique_ptr<xITransport> owned(transport);
  xIClientSocketImpl* impl = new xTWinClientSocketImpl(owned.get());
  owned.release();
  return new xTClientSocket(impl, peer, peer_port, table, attached);
}

}  // namespace kel
