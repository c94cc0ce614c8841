// The transport under every TCP connection: kel::xTTCPTransport moves the
// bytes as they are, the TLS transport (kvk_win_ssltransport) runs them
// through OpenSSL. One factory chooses by security level: 0 or less plain.
//
// Ownership: the factory's result belongs to the caller, who deletes it
// through the virtual destructor; the transport owns its socket and closes
// it with itself. Threads: one thread at a time, no lock. Errors: receive and
// send give -1 and leave the report to the caller, who reads the Winsock
// last error; create_socket throws kel::socket_error.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "kel/kel_socket2/winsock.h"

namespace kel {

class xITransport {
 public:
  virtual ~xITransport() = default;
  virtual SOCKET create_socket() = 0;
  virtual SOCKET handle() const = 0;
  virtual void attach_client() = 0;
  virtual void attach_server() = 0;
  // Above 0 ready, 0 the wait ran out, -1 failure. A null wait polls.
  virtual int wait_receive(const timeval* wait) = 0;
  virtual int wait_send(const timeval* wait) = 0;
  virtual void reset_counters() = 0;
  // The count read, 0 when the peer closed the connection, -1 failure.
  virtual int receive(char* buffer, int length) = 0;
  // The count sent (0 when nothing fits just now), -1 failure.
  virtual int send(const char* buffer, int length) = 0;
  virtual int security_level() const = 0;
  // The time allowed for one transport operation (TLS handshake, read, write).
  virtual void set_timeout(const timeval* time) = 0;
  // Throws the recorded handshake failure, if any (TLS); nothing otherwise.
  virtual void raise_attach_error() {}
  // Ends the sending side; a TLS session sends its close alert first.
  virtual void shutdown_send();

  static xITransport* Factory(SOCKET s, int security_level);
  static xITransport* Factory(int security_level);
};

class xTTCPTransport : public xITransport {
 public:
  explicit xTTCPTransport(SOCKET s);
  ~xTTCPTransport() override;
  xTTCPTransport(const xTTCPTransport&) = delete;
  xTTCPTransport& operator=(const xTTCPTransport&) = delete;

  SOCKET create_socket() override;
  SOCKET handle() const override { return socket_; }
  void attach_client() override {}
  void attach_server() override {}
  int wait_receive(const timeval* wait) override;
  int wait_send(const timeval* wait) override;
  void reset_counters() override;
  int receive(char* buffer, int length) override;
  int send(const char* buffer, int length) override;
  int security_level() const override { return 0; }
  void set_timeout(const timeval*) override {}

 private:
  SOCKET socket_;
  std::uint32_t received_ = 0;
  std::uint32_t sent_ = 0;
};

// Throws kel::socket_error when the process-wide TLS settings cannot serve
// connections at this level: the transport cannot be made (missing or
// unusable files from level 3 on) or it holds no certificate with a matching
// private key. Nothing at level 0 or less. A listener calls it when it
// starts, so that bad settings fail the start instead of every connection.
void CheckServerSecurity(int security_level);

}  // namespace kel
