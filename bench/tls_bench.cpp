// TLS over loopback through the socket library beside plain OpenSSL doing
// the same work in the same run:
//   - RoundTrip: 64-byte request and 64-byte answer on connections that stay
//     open, one connection per benchmark thread (items = round trips);
//   - Handshake: a new connection per item (connect, handshake, one round
//     trip, close).
// The library runs on both ends at security level 1; the OpenSSL baseline
// uses blocking sockets and one context per side for the whole run. Both
// send without Nagle, as the library's sockets do.
//
//   tls_bench [--benchmark_filter=...]   (a fresh RSA-2048 certificate in /tmp)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_socket2/kvk_win_ssltransport/security_params.h"
#include "kel/kel_socket2/server_socket.h"
#include "kel/kel_socket2/socket_error.h"

namespace {

// Size in bytes of every request and every answer; both echo servers read exactly this many bytes
// before writing them back, so client and server stay in step.
constexpr int kMessage = 64;
const kel::inet_address kLoopback(127, 0, 0, 1);

struct sTFiles {
  std::string dir, cert, key;
};

// A self-signed server certificate and its key, made once per run.
const sTFiles& Files() {
  // The lambda runs once, on the first call from any thread, and other callers wait for it to
  // finish; every benchmark thread therefore shares one certificate, one key and one temporary
  // folder.
  static const sTFiles files = [] {
    sTFiles f;
    char base[] = "/tmp/tls_bench_XXXXXX";
    // If the folder cannot be made, the paths stay empty and no security parameters are set.
    if (::mkdtemp(base) == nullptr) return f;
    f.dir = base;
    f.cert = f.dir + "/server.pem";
    f.key = f.dir + "/server.key";
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    // X.509 version values count from zero, so 2 marks a v3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // The issuer is the subject itself and the certificate is signed with its own key, so it is
    // self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    std::FILE* out = std::fopen(f.cert.c_str(), "w");
    if (out != nullptr) {
      PEM_write_X509(out, x);
      std::fclose(out);
    }
    out = std::fopen(f.key.c_str(), "w");
    if (out != nullptr) {
      PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(out);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    std::atexit([] { std::filesystem::remove_all(Files().dir); });

    kel::sTSocketSecurityParam p;
    // Each byte widens to one wide character; the mkdtemp path is all ASCII, so the names keep
    // their meaning.
    p.cert_file = std::wstring(f.cert.begin(), f.cert.end());
    p.key_file = std::wstring(f.key.begin(), f.key.end());
    // The CA file names the same self-signed certificate that the server presents.
    p.ca_file = p.cert_file;
    kel::SetSocketSecurityParams(p);
    return f;
  }();
  return files;
}

// ---- the socket library ----

std::unique_ptr<kel::xIServerSocket> KelListener() {
  std::unique_ptr<kel::xIServerSocket> s(kel::xIServerSocket::Factory(0, kLoopback, -1));
  int ms = 100;  // the acceptor looks at its stop flag this often
  s->set_accept_timeout(&ms);
  s->set_client_security_level(1);
  ms = 10000;
  // Timeout kinds 0 through 3 of each accepted client all get 10000 ms, the same bound that
  // KelTimeouts gives the client side.
  for (int kind = 0; kind < 4; ++kind) s->set_client_timeout(kind, &ms);
  return s;
}

void KelTimeouts(kel::xIClientSocket& c) {
  int ms = 10000;
  for (int kind = 0; kind < 4; ++kind) c.set_timeout(kind, &ms);
}

// Answers every message with itself until the peer goes.
void KelEcho(kel::xIClientSocket& s) {
  // A socket_error from either call ends the echo just as a false result does, and run() then goes
  // back to accept.
  try {
    kel::socket_packet in;
    for (;;) {
      in.resize(0);
      if (!s.receive_exact(in, kMessage) || !s.send(in)) return;
    }
  } catch (const kel::socket_error&) {
  }
}

// Accepts and serves connections one after another until stopped.
class xTKelServer {
 public:
  // listener_ is declared before stop_ and thread_, so it already exists and stop_ is false before
  // the thread starts run().
  xTKelServer() : listener_(KelListener()), thread_([this] { run(); }) {}
  // join returns only after run() sees the flag, which happens once the current echo session ends
  // and the accept wait returns.
  ~xTKelServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  // Serves one connection at a time, so a second client waits until the first one's echo ends;
  // with Threads(8) each benchmark thread builds its own server.
  void run() {
    while (!stop_) {
      try {
        std::unique_ptr<kel::xIClientSocket> s(listener_->accept());
        if (s != nullptr) {
          KelTimeouts(*s);
          KelEcho(*s);
        }
      } catch (const kel::socket_error&) {
      }
    }
  }
  std::unique_ptr<kel::xIServerSocket> listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// in is cleared so that it holds only this answer; the read runs only if send succeeded.
bool KelRoundTrip(kel::xIClientSocket& c, const kel::socket_packet& out, kel::socket_packet& in) {
  in.resize(0);
  return c.send(out) && c.receive_exact(in, kMessage);
}

void MessageOf(kel::socket_packet& p) { p.modify_data().assign(kMessage, 'm'); }

void BM_KelRoundTrip(benchmark::State& state) {
  // Called first so the certificate exists and the library's security parameters are set before
  // any socket is made.
  Files();
  xTKelServer server;
  // c is declared after server, so it is destroyed first; this ends the echo that the server's
  // join would otherwise wait on.
  std::unique_ptr<kel::xIClientSocket> c(kel::xIClientSocket::Factory(kLoopback, server.port(), 1));
  KelTimeouts(*c);
  kel::socket_packet out, in;
  MessageOf(out);
  for (auto _ : state) {
    if (!KelRoundTrip(*c, out, in)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KelHandshake(benchmark::State& state) {
  Files();
  xTKelServer server;
  kel::socket_packet out, in;
  MessageOf(out);
  for (auto _ : state) {
    // Making the client, the round trip and its destruction at the end of the iteration are all
    // inside the timed loop.
    std::unique_ptr<kel::xIClientSocket> c(kel::xIClientSocket::Factory(kLoopback, server.port(), 1));
    KelTimeouts(*c);
    if (!KelRoundTrip(*c, out, in)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- plain OpenSSL ----

struct sTRawContexts {
  SSL_CTX* server;
  SSL_CTX* client;
};

// Both sides require TLS 1.2 or newer; the client context sets no verification, and OpenSSL's
// default mode then accepts the self-signed certificate.
const sTRawContexts& RawContexts() {
  static const sTRawContexts contexts = [] {
    const sTFiles& f = Files();
    sTRawContexts c{SSL_CTX_new(TLS_server_method()), SSL_CTX_new(TLS_client_method())};
    SSL_CTX_set_min_proto_version(c.server, TLS1_2_VERSION);
    SSL_CTX_use_certificate_file(c.server, f.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(c.server, f.key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_min_proto_version(c.client, TLS1_2_VERSION);
    return c;
  }();
  return contexts;
}

// Turns off Nagle so each 64-byte write goes out at once instead of waiting for the previous
// write's acknowledgement.
void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// SSL_read may return fewer bytes than asked: reads of 40 and then 24 bytes fill 64. Returns false
// on the first read that gives zero or less.
bool RawFull(SSL* ssl, char* buffer, int length) {
  for (int got = 0; got < length;) {
    const int n = SSL_read(ssl, buffer + got, length - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

class xTRawServer {
 public:
  xTRawServer() {
    // sa{} leaves sin_port zero, so bind takes a free port chosen by the kernel, and getsockname
    // reads that port back into port_.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread starts only once the socket listens and port_ is set, so a client can connect as
    // soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
  }
  ~xTRawServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
    // The join comes before close, so the thread never calls accept on a descriptor that has
    // already been closed.
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void run() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      NoDelay(fd);
      // A 10-second receive bound makes SSL_read fail if the client goes silent, which ends the
      // echo loop below.
      timeval bound{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      SSL* ssl = SSL_new(RawContexts().server);
      SSL_set_fd(ssl, fd);
      // The echo repeats until a read or a write fails, for example after the client's
      // close_notify; the server then frees the connection and accepts the next one.
      if (SSL_accept(ssl) == 1) {
        char buffer[kMessage];
        while (RawFull(ssl, buffer, kMessage) && SSL_write(ssl, buffer, kMessage) == kMessage) {
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class xTRawClient {
 public:
  explicit xTRawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When connect fails, the && skips SSL_connect, ok_ stays false, and every round_trip returns
    // false.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    NoDelay(fd_);
    ssl_ = SSL_new(RawContexts().client);
    SSL_set_fd(ssl_, fd_);
    ok_ = ok_ && SSL_connect(ssl_) == 1;
  }
  ~xTRawClient() {
    // Sends close_notify before the close, so the server's next SSL_read returns 0 and its loop
    // ends.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ::close(fd_);
  }
  xTRawClient(const xTRawClient&) = delete;
  xTRawClient& operator=(const xTRawClient&) = delete;

  bool round_trip() {
    // The server echoes whatever arrives, so the content does not matter; the answer is read back
    // into the same buffer.
    char buffer[kMessage] = {'m'};
    return ok_ && SSL_write(ssl_, buffer, kMessage) == kMessage && RawFull(ssl_, buffer, kMessage);
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

void BM_RawRoundTrip(benchmark::State& state) {
  xTRawServer server;
  xTRawClient c(server.port());
  for (auto _ : state) {
    if (!c.round_trip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawHandshake(benchmark::State& state) {
  xTRawServer server;
  for (auto _ : state) {
    xTRawClient c(server.port());
    if (!c.round_trip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Each benchmark runs with 1 and with 8 threads, each thread with its own server and client;
// UseRealTime reports wall time because part of the work happens on server threads.
BENCHMARK(BM_RawRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KelRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawHandshake)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KelHandshake)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
