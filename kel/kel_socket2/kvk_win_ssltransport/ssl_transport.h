// The TLS transport: one TCP connection run through an OpenSSL session, on
// a context made from the process-wide settings. Transports of one level
// share the context while the settings and the certificate, key and CA
// files (path, size, modification time) stay as they were when it was
// made; a changed file is read again by the next transport, and a context
// that lacks a file is never shared. Sessions never resume across
// connections: every handshake is a full one. The security level decides
// the options, whether missing certificate, key or CA files stop the
// transport (level 3 and above) or are only logged, the verify mode of the
// session (the client certificate is required from level 3 on), and which
// cipher entry a server session uses.
//
// Protocol: TLS 1.2 and 1.3 over the general TLS method; Diffie-Hellman
// parameters are chosen by OpenSSL; the cipher entry sets the TLS 1.2
// suites, the TLS 1.3 suites stay at OpenSSL's defaults, and the system's
// security level holds even against an "@SECLEVEL" in the entry.
//
// Time: the handshake and every read are bounded by the operation time
// (kind 3 of the socket's time-out table): a peer that connects and sends
// nothing, or stops in the middle of a record, costs at most that long.
// Reads and writes go first and the socket is polled only when OpenSSL
// wants it: a write that cannot go out gives 0, and the next send wait
// waits for what OpenSSL asked, bounded by the caller's send time-out.
// A failed handshake does not throw: it is recorded, and the next wait or
// transfer throws "SSL attachment error: ..." with its code.
//
// Ownership and threads: made only by kel::xITransport::Factory; owns its
// socket and session and a reference to its context; one thread at a time.
// Errors: the constructor throws kel::socket_error and leaves nothing behind
// (socket closed, library and log uses released); the destructor never
// throws.
#pragma once

#include <openssl/ssl.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "kel/kel_socket2/transport.h"

namespace kel {

struct sTSSLError {
  int code;
  int system_code;
  std::string reason;
};

class xTSSLTransport : public xITransport {
 public:
  xTSSLTransport(SOCKET s, int level);
  ~xTSSLTransport() override;
  xTSSLTransport(const xTSSLTransport&) = delete;
  xTSSLTransport& operator=(const xTSSLTransport&) = delete;

  SOCKET create_socket() override;
  SOCKET handle() const override { return socket_; }
  void attach_client() override { attach(false); }
  void attach_server() override { attach(true); }
  int wait_receive(const timeval* wait) override;
  int wait_send(const timeval* wait) override;
  void reset_counters() override {}
  int receive(char* buffer, int length) override;
  int send(const char* buffer, int length) override;
  int security_level() const override { return level_; }
  void set_timeout(const timeval* time) override;
  void raise_attach_error() override { throw_attach_error(); }
  void shutdown_send() override;

  bool attach(bool server);
  // The context holds a certificate and the private key that matches it.
  bool can_serve() const;
  std::string cipher_text();
  std::string error_text(int code, int sys_code, const std::string* detail);
  void refresh_error_texts();
  std::string error_queue_text();
  static int key_password_callback(char* buffer, int size, int rwflag, void* user);
  // The next wait slice against a time budget; false when it is used up.
  static bool next_slice(timeval& remaining, timeval& slice, int attempt);
  // 1 when application data can be read (or the read will report the
  // peer's close or a failure), 0 when the budget ran out first.
  int wait_pending(const timeval& budget);

  SSL* session() const { return session_; }
  SSL_CTX* context() const { return context_; }
  const sTSSLError* last_error() const { return last_error_.get(); }

 private:
  void init_context();
  void done_context();
  void load_cert_file();
  void load_key_file();
  void load_ca_file();
  void set_dh();
  void set_ephemeral_rsa();
  void set_verify_mode();
  void set_cipher_list();
  void record_error(int code, int system_code);
  void throw_attach_error();
  void ensure_session();
  void close();
  void log(int level, const std::string& text);
  // Waits for the socket as OpenSSL asked (want read or want write) until
  // the deadline; above 0 ready, 0 out of time, -1 failure.
  int wait_for_want(int code, long long deadline_us);

  SOCKET socket_;
  SSL_CTX* context_ = nullptr;
  SSL* session_ = nullptr;
  timeval poll_slice_{0, 500};
  timeval operation_time_{10, 0};
  int level_;
  // What the last write met when it could not go out (SSL_ERROR_WANT_READ
  // or SSL_ERROR_WANT_WRITE), SSL_ERROR_NONE after one that did.
  int send_want_ = SSL_ERROR_NONE;
  bool library_held_ = false;
  // The context being made got all three files.
  bool context_whole_ = false;
  std::unique_ptr<sTSSLError> last_error_;
  std::string error_queue_text_;
  std::string last_error_text_;
};

}  // namespace kel
