// The listening TCP socket of the library. It is bound and listening when its
// factory returns; accept waits a bounded time for one connection and hands
// it out as a kel::xIClientSocket with the security level and time-out table
// that the server socket keeps for its connections, the TLS server
// handshake done when the level is above 0.
//
// Ownership: the caller owns what the factories and accept return. Threads:
// one thread (the listener), no lock; accepted sockets share nothing with the
// server socket and may go to other threads at once. Errors: kel::socket_error
// with the Winsock code. accept gives null, not an error, when no connection
// came within the accept wait, when the pending connection failed before it
// could be taken (reset or aborted by the peer), and, after the accept wait,
// when the process is out of descriptors (also when a TLS transport could not
// open its files for want of them: that connection is dropped); the
// listening socket stays usable. A transport that cannot be made for any
// other reason (missing certificate files at a level that needs them) throws. The listening port is reusable at once after a restart
// (SO_REUSEADDR), but a second listener on a port in use still fails.
#pragma once

#include <memory>

#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_socket2/inet_address.h"
#include "kel/kel_socket2/socket_packet.h"
#include "kel/kel_socket2/winsock.h"

namespace kel {

// What accept makes of a failed accept call, by its errno: the pending
// connection failed (no connection), the process is out of descriptors (no
// connection after the accept wait), or the listening socket failed (error).
enum class eTAcceptFailure { kNoConnection, kWaitThenNoConnection, kError };
eTAcceptFailure classify_accept_failure(int err);

class xIServerSocket {
 public:
  xIServerSocket() = default;
  xIServerSocket(const xIServerSocket&) = default;
  xIServerSocket& operator=(const xIServerSocket&) { return *this; }
  virtual ~xIServerSocket() = default;

  virtual const inet_address& address() const = 0;
  virtual int port() const = 0;
  // Null when no accept wait is set: accept only polls.
  virtual const int* accept_timeout() const = 0;
  virtual void set_accept_timeout(const int* ms) = 0;
  virtual int backlog() const = 0;
  virtual int client_security_level() const = 0;
  virtual void set_client_security_level(int level) = 0;
  virtual const int* client_timeout(int kind) const = 0;
  virtual void set_client_timeout(int kind, const int* ms) = 0;
  virtual xIClientSocket* accept() = 0;
  // As accept, but a TLS connection comes back with its transport made and
  // before its handshake, which the caller runs with
  // xIClientSocket::handshake (on the connection's own thread, so that a
  // silent peer holds up nobody else). Plain connections are complete.
  virtual xIClientSocket* accept_unattached() = 0;

  // A backlog below 0 means 5.
  static xIServerSocket* Factory(int port, int backlog);
  static xIServerSocket* Factory(int port, const inet_address& address, int backlog);
};

class xIServerSocketImpl {
 public:
  virtual ~xIServerSocketImpl() = default;
  virtual void open(int* port, inet_address* address) = 0;
  virtual void listen(int backlog) = 0;
  virtual bool wait(const int* ms) = 0;
  // attach false leaves the TLS handshake to the accepted socket's handshake().
  virtual xIClientSocket* accept(const xTSocketTimeouts* table, int security_level,
                                 inet_address& peer, const int* accept_wait, bool attach) = 0;
};

class xTWinServerSocketImpl : public xIServerSocketImpl {
 public:
  xTWinServerSocketImpl() = default;
  ~xTWinServerSocketImpl() override;
  xTWinServerSocketImpl(const xTWinServerSocketImpl&) = delete;
  xTWinServerSocketImpl& operator=(const xTWinServerSocketImpl&) = delete;

  void open(int* port, inet_address* address) override;
  void listen(int backlog) override;
  bool wait(const int* ms) override;
  xIClientSocket* accept(const xTSocketTimeouts* table, int security_level, inet_address& peer,
                         const int* accept_wait, bool attach) override;

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

class xTServerSocket : public xIServerSocket {
 public:
  xTServerSocket(int port, const inet_address& address, int backlog);
  ~xTServerSocket() override;
  xTServerSocket(const xTServerSocket&) = delete;
  xTServerSocket& operator=(const xTServerSocket&) = delete;

  const inet_address& address() const override { return address_; }
  int port() const override { return port_; }
  const int* accept_timeout() const override { return accept_wait_.get(); }
  void set_accept_timeout(const int* ms) override;
  int backlog() const override { return backlog_; }
  int client_security_level() const override { return client_level_; }
  void set_client_security_level(int level) override { client_level_ = level; }
  const int* client_timeout(int kind) const override { return client_table_->get(kind); }
  void set_client_timeout(int kind, const int* ms) override { client_table_->set(kind, ms); }
  xIClientSocket* accept() override;
  xIClientSocket* accept_unattached() override;

 private:
  xIClientSocket* accept_connection(bool attach);

  int port_;
  inet_address address_;
  std::unique_ptr<int> accept_wait_;
  int backlog_;
  int client_level_ = 0;
  std::unique_ptr<xTSocketTimeouts> client_table_;
  // Last, so that it goes first: the listening socket closes before the rest.
  std::unique_ptr<xIServerSocketImpl> impl_;
};

}  // namespace kel
