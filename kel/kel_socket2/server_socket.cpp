// The listening socket: bind, listen, bounded accept with or without the
// handshake.
#include "kel/kel_socket2/server_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/socket_sys.h"
#include "kel/kel_socket2/transport.h"

namespace kel {
namespace {

// Failures of the connection being taken, not of the listening socket:
// Linux reports a connection that the peer reset or aborted before accept,
// and pending network errors of the new socket, through accept itself.
bool pending_connection_failed(int err) {
  switch (err) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void wait_for_descriptors(const int* accept_wait) {
  if (accept_wait != nullptr && *accept_wait > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*accept_wait));
  }
}

}  // namespace

eTAcceptFailure classify_accept_failure(int err) {
  if (pending_connection_failed(err)) return eTAcceptFailure::kNoConnection;
  if (out_of_descriptors(err)) return eTAcceptFailure::kWaitThenNoConnection;
  return eTAcceptFailure::kError;
}

xIServerSocket* xIServerSocket::Factory(int port, int backlog) {
  return new xTServerSocket(port, inet_address(), backlog);
}

xIServerSocket* xIServerSocket::Factory(int port, const inet_address& address, int backlog) {
  return new xTServerSocket(port, address, backlog);
}

xTServerSocket::xTServerSocket(int port, const inet_address& address, int backlog)
    : port_(port), address_(address), backlog_(backlog < 0 ? 5 : backlog) {
  client_table_.reset(new xTSocketTimeouts());
  impl_.reset(new xTWinServerSocketImpl());
  impl_->open(&port_, &address_);
  impl_->listen(backlog_);
}

xTServerSocket::~xTServerSocket() {
  impl_.reset();
  client_table_.reset();
  accept_wait_.reset();
}

void xTServerSocket::set_accept_timeout(const int* ms) {
  accept_wait_.reset(ms != nullptr ? new int(*ms) : nullptr);
}

xIClientSocket* xTServerSocket::accept() { return accept_connection(true); }

xIClientSocket* xTServerSocket::accept_unattached() { return accept_connection(false); }

xIClientSocket* xTServerSocket::accept_connection(bool attach) {
  if (!impl_->wait(accept_wait_.get())) return nullptr;
  inet_address peer;
  return impl_->accept(client_table_.get(), client_level_, peer, accept_wait_.get(), attach);
}

xTWinServerSocketImpl::~xTWinServerSocketImpl() {
  if (socket_ != INVALID_SOCKET) close_socket(socket_);
}

void xTWinServerSocketImpl::open(int* port, inet_address* address) {
  socket_ = new_stream_socket();
  // A restarted server binds its port again at once, while connections of
  // the previous run linger in TIME_WAIT; a live listener still keeps it.
  int on = 1;
  wsa::SetSockOpt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bind_socket(socket_, *port, *address);
  fill_local_name(socket_, port, address);
}

void xTWinServerSocketImpl::listen(int backlog) {
  if (wsa::Listen(socket_, backlog) != 0) throw socket_error("Listen error", sock_last_error());
}

bool xTWinServerSocketImpl::wait(const int* ms) {
  timeval t = ms_to_timeval(ms);
  int r = select_readable(socket_, &t);
  if (r < 0) throw socket_error("Waiting for receive error", sock_last_error());
  return r > 0;
}

xIClientSocket* xTWinServerSocketImpl::accept(const xTSocketTimeouts* table, int security_level,
                                              inet_address& peer, const int* accept_wait,
                                              bool attach) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int err = 0;
  SOCKET s = wsa::Accept(socket_, reinterpret_cast<sockaddr*>(&sa), &len, &err);
  if (s == INVALID_SOCKET) {
    const eTAcceptFailure kind = classify_accept_failure(err);
    if (kind == eTAcceptFailure::kNoConnection) return nullptr;
    if (kind == eTAcceptFailure::kWaitThenNoConnection) {
      // The connection stays queued; waiting here keeps the listener from
      // spinning until descriptors are free again.
      wait_for_descriptors(accept_wait);
      return nullptr;
    }
    throw socket_error("Accept error", sock_last_error());
  }
  if (len != sizeof sa) {
    int code = sock_last_error();
    close_socket(s);
    throw socket_error("Accept error", code);
  }
  wsa::SetNoDelay(s);
  std::unique_ptr<xITransport> transport;
  try {
    transport.reset(xITransport::Factory(s, security_level));
  } catch (const socket_error& e) {
    // A TLS transport that could not open its files for want of descriptors
    // (it has closed this connection) is a shortage, not bad settings.
    if (e.GetSysCode() != WSAEMFILE) throw;
    wait_for_descriptors(accept_wait);
    return nullptr;
  }
  timeval t = ms_to_timeval(table->get(kTransportTimeout));
  transport->set_timeout(&t);
  if (attach) transport->attach_server();
  const int peer_port = ntohs(sa.sin_port);
  peer = inet_address(to_ip_addr(sa.sin_addr));
  return accepted_client_socket(transport.release(), peer, peer_port, table, attach);
}

}  // namespace kel
