// The UDP socket of the library: bound when its factory returns, optionally
// allowed to broadcast; it receives one datagram at a time with the sender's
// address and port, and sends a packet to the address and port it names. A
// broadcast socket sends to the broadcast address of the destination's
// network (see broadcast_destination).
//
// Ownership: the caller owns what the factories return. Threads: one thread
// at a time, no lock. Waits: receive uses kind 0 of the time-out table, send
// kind 2; a wait that runs out gives false. Errors: kel::socket_error with
// the Winsock code; the socket stays usable after any of them except a failed
// construction. A datagram of zero bytes is received as an empty packet.
#pragma once

#include <memory>

#include "kel/kel_socket2/inet_address.h"
#include "kel/kel_socket2/socket_packet.h"
#include "kel/kel_socket2/winsock.h"

namespace kel {

class xIDatagramSocket {
 public:
  xIDatagramSocket() = default;
  xIDatagramSocket(const xIDatagramSocket&) = default;
  xIDatagramSocket& operator=(const xIDatagramSocket&) { return *this; }
  virtual ~xIDatagramSocket() = default;

  virtual const inet_address& address() const = 0;
  virtual int port() const = 0;
  virtual const int* timeout(int kind) const = 0;
  virtual void set_timeout(int kind, const int* ms) = 0;
  virtual bool receive(datagram_packet& packet) = 0;
  virtual bool send(const datagram_packet& packet) = 0;
  virtual int max_message_size() = 0;
  // Reads and clears the socket's pending error.
  virtual int clear_error() = 0;

  static xIDatagramSocket* Factory(bool broadcast);
  static xIDatagramSocket* Factory(bool broadcast, int port);
  static xIDatagramSocket* Factory(bool broadcast, int port, const inet_address& address);
};

// The destination of a broadcast socket: the first three octets of the
// address with 255 as the fourth, or 255.255.255.255 for the empty address.
inet_address broadcast_destination(const inet_address& to);

class xIDatagramSocketImpl {
 public:
  virtual ~xIDatagramSocketImpl() = default;
  virtual void create(bool broadcast, int* port, inet_address* address) = 0;
  virtual bool wait_receive(const int* ms) = 0;
  virtual bool wait_send(const int* ms) = 0;
  virtual void receive(datagram_packet& packet, int length) = 0;
  virtual int send(const inet_address& to, int port, const datagram_packet& packet) = 0;
  virtual int available() = 0;
  virtual int max_message_size() = 0;
  virtual int clear_error() = 0;
};

class xTWinDatagramSocketImpl : public xIDatagramSocketImpl {
 public:
  xTWinDatagramSocketImpl() = default;
  ~xTWinDatagramSocketImpl() override;
  xTWinDatagramSocketImpl(const xTWinDatagramSocketImpl&) = delete;
  xTWinDatagramSocketImpl& operator=(const xTWinDatagramSocketImpl&) = delete;

  void create(bool broadcast, int* port, inet_address* address) override;
  bool wait_receive(const int* ms) override;
  bool wait_send(const int* ms) override;
  void receive(datagram_packet& packet, int length) override;
  int send(const inet_address& to, int port, const datagram_packet& packet) override;
  int available() override;
  int max_message_size() override;
  int clear_error() override;

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

class xTDatagramSocket : public xIDatagramSocket {
 public:
  xTDatagramSocket(bool broadcast, int port, const inet_address& address);
  ~xTDatagramSocket() override;
  xTDatagramSocket(const xTDatagramSocket&) = delete;
  xTDatagramSocket& operator=(const xTDatagramSocket&) = delete;

  const inet_address& address() const override { return address_; }
  int port() const override { return port_; }
  const int* timeout(int kind) const override { return table_->get(kind); }
  void set_timeout(int kind, const int* ms) override { table_->set(kind, ms); }
  bool receive(datagram_packet& packet) override;
  bool send(const datagram_packet& packet) override;
  int max_message_size() override { return impl_->max_message_size(); }
  int clear_error() override { return impl_->clear_error(); }

 private:
  bool broadcast_;
  int port_;
  inet_address address_;
  std::unique_ptr<xIDatagramSocketImpl> impl_;
  std::unique_ptr<xTSocketTimeouts> table_;
};

}  // namespace kel
