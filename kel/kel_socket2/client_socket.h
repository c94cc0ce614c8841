// The connected TCP stream of the library, plain or TLS: an outgoing
// connection made by kel::xIClientSocket::Factory, or an incoming one handed
// out by the server socket's accept.
//
// Ownership: the caller owns what the factory returns and deletes it through
// the virtual destructor, which closes the connection. Threads: one thread at
// a time, no lock. Waits: every read and write is bounded by the socket's
// time-out table (kinds 0, 1 and 2; kind 3 bounds the TLS transport); a wait
// that runs out gives false, not an error. Errors: kel::socket_error with the
// Winsock code; the connection is unusable afterwards. The connect itself is
// bounded only by the system's own connect time-out.
//
// One call may come from any thread while the socket lives: abort, which
// wakes every wait of the socket at once and makes that operation and every
// later one throw "Socket operation aborted" (WSAEINTR). The socket's owner
// uses it to stop a connection's thread without waiting for its time-outs.
#pragma once

#include <atomic>
#include <memory>

#include "kel/kel_socket2/inet_address.h"
#include "kel/kel_socket2/socket_packet.h"

namespace kel {

class xITransport;

class xIClientSocket {
 public:
  xIClientSocket() = default;
  xIClientSocket(const xIClientSocket&) = default;
  xIClientSocket& operator=(const xIClientSocket&) { return *this; }
  virtual ~xIClientSocket() = default;

  virtual const inet_address& local_address() const = 0;
  virtual int local_port() const = 0;
  virtual const inet_address& remote_address() const = 0;
  virtual int remote_port() const = 0;
  virtual const int* timeout(int kind) const = 0;
  virtual void set_timeout(int kind, const int* ms) = 0;
  virtual int security_level() const = 0;
  // Appends exactly count bytes; true at once for a count below 1.
  virtual bool receive_exact(socket_packet& packet, int count) = 0;
  // Appends between 32 and 8200 bytes (what arrived).
  virtual bool receive(socket_packet& packet) = 0;
  virtual bool send(const socket_packet& packet) = 0;
  virtual bool send_range(const socket_packet& packet, int offset, int length) = 0;
  // One wait of the send time-out, then one send of at most `length` bytes
  // from `offset`: how many the system took, 0 when the wait ran out. For a
  // caller that keeps its own deadline over many short waits and must know
  // where a stream stands when it gives up (send and send_range do not say).
  virtual int send_some(const socket_packet& packet, int offset, int length) = 0;
  // How many bytes of what was sent the peer has not taken yet (sent and not
  // acknowledged, or still waiting to go); -1 when the system cannot say.
  // While it shrinks the peer is reading, even when no room is seen yet.
  virtual int queued_bytes() const = 0;
  // The TLS server handshake of a connection taken with
  // xIServerSocket::accept_unattached, bounded by the operation time (kind 3)
  // and logged as accept logs it; nothing for any other socket or a second
  // call. A failed handshake throws the kel::socket_error "SSL attachment
  // error: ..." that every later operation gives too.
  virtual void handshake() = 0;
  // Any thread: see the header comment.
  virtual void abort() = 0;
  // Ends the sending side after what was sent (a TLS session sends its close
  // alert first): the peer reads the end of the stream. Reading goes on.
  virtual void shutdown_send() = 0;

  static xIClientSocket* Factory(const inet_address& local, int local_port,
                                 const inet_address& remote, int remote_port, int security_level);
  static xIClientSocket* Factory(const inet_address& remote, int remote_port, int security_level);
};

// The system-specific half of a client socket.
class xIClientSocketImpl {
 public:
  virtual ~xIClientSocketImpl() = default;
  virtual void bind(inet_address* local, int* local_port) = 0;
  virtual void local_name(inet_address* local, int* local_port) = 0;
  virtual void connect(const inet_address& remote, int remote_port, inet_address* local,
                       int* local_port) = 0;
  virtual void reset_counters() = 0;
  virtual bool wait_receive(const int* ms) = 0;
  virtual bool wait_send(const int* ms) = 0;
  virtual int receive(char* buffer, int length) = 0;
  virtual int send(const char* buffer, int length) = 0;
  virtual int queued_bytes() const = 0;
  virtual int security_level() const = 0;
  virtual void set_timeout(const int* ms) = 0;
  virtual void attach_server() = 0;
  // Any thread; wakes the waits of the connection (the descriptor stays open).
  virtual void abort() = 0;
  virtual void shutdown_send() = 0;

  static xIClientSocketImpl* Factory(int security_level);
};

class xTWinClientSocketImpl : public xIClientSocketImpl {
 public:
  explicit xTWinClientSocketImpl(xITransport* transport);
  ~xTWinClientSocketImpl() override;
  xTWinClientSocketImpl(const xTWinClientSocketImpl&) = delete;
  xTWinClientSocketImpl& operator=(const xTWinClientSocketImpl&) = delete;

  void bind(inet_address* local, int* local_port) override;
  void local_name(inet_address* local, int* local_port) override;
  void connect(const inet_address& remote, int remote_port, inet_address* local,
               int* local_port) override;
  void reset_counters() override;
  bool wait_receive(const int* ms) override;
  bool wait_send(const int* ms) override;
  int receive(char* buffer, int length) override;
  int send(const char* buffer, int length) override;
  int queued_bytes() const override;
  int security_level() const override;
  void set_timeout(const int* ms) override;
  void attach_server() override;
  void abort() override;
  void shutdown_send() override;

 private:
  std::unique_ptr<xITransport> transport_;
};

class xTClientSocket : public xIClientSocket {
 public:
  // Connects (and runs the TLS client handshake above level 0).
  xTClientSocket(const inet_address& local, int local_port, const inet_address& remote,
                 int remote_port, int security_level);
  // Takes an accepted connection; attached false leaves the TLS handshake
  // to handshake().
  xTClientSocket(xIClientSocketImpl* impl, const inet_address& peer, int peer_port,
                 const xTSocketTimeouts* table, bool attached = true);
  ~xTClientSocket() override;
  xTClientSocket(const xTClientSocket&) = delete;
  xTClientSocket& operator=(const xTClientSocket&) = delete;

  const inet_address& local_address() const override { return local_; }
  int local_port() const override { return local_port_; }
  const inet_address& remote_address() const override { return remote_; }
  int remote_port() const override { return remote_port_; }
  const int* timeout(int kind) const override;
  void set_timeout(int kind, const int* ms) override;
  int security_level() const override;
  bool receive_exact(socket_packet& packet, int count) override;
  bool receive(socket_packet& packet) override;
  bool send(const socket_packet& packet) override;
  bool send_range(const socket_packet& packet, int offset, int length) override;
  int send_some(const socket_packet& packet, int offset, int length) override;
  int queued_bytes() const override;
  void handshake() override;
  void abort() override;
  void shutdown_send() override;

 private:
  bool send_all(const char* bytes, int length);
  int receive_some(char* buffer, int length);
  void throw_if_aborted() const;

  inet_address local_;
  int local_port_;
  inet_address remote_;
  int remote_port_;
  // Declared in this order so that the table goes first, then the
  // implementation, whose transport closes the connection.
  std::unique_ptr<xIClientSocketImpl> impl_;
  std::unique_ptr<xTSocketTimeouts> table_;
  bool handshake_pending_ = false;
  std::atomic<bool> aborted_{false};
};

// A client socket over an accepted connection; takes the transport. With
// attached false the transport's server handshake is still to come.
xIClientSocket* accepted_client_socket(xITransport* transport, const inet_address& peer,
                                       int peer_port, const xTSocketTimeouts* table,
                                       bool attached = true);

}  // namespace kel
