// The TLS transport end to end on loopback: round trips by security level,
// client certificates, bounded handshakes, peers that reset or close, TLS 1.3
// tickets, an outside openssl s_client, and the context rules by level.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_socket2/kvk_win_ssltransport/security_params.h"
#include "kel/kel_socket2/kvk_win_ssltransport/ssl_globals.h"
#include "kel/kel_socket2/kvk_win_ssltransport/ssl_transport.h"
#include "kel/kel_socket2/kvk_win_ssltransport/test_pki.h"
#include "kel/kel_socket2/server_socket.h"
#include "kel/kel_socket2/socket_error.h"

namespace kel {
namespace {

const inet_address kLoopback(127, 0, 0, 1);

int ConnectRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<unsigned short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// An outside TLS peer on plain OpenSSL, with a certificate of its own or none.
class RawTlsClient {
 public:
  // weak: the client shows the certificate with the 1024-bit key, which
  // only a client of security level 0 is willing to use.
  RawTlsClient(int port, bool with_certificate, bool tls12_only = false, bool weak = false) {
    const test::sTPki& pki = test::Pki();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    if (weak) SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_load_verify_locations(ctx_, pki.ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (with_certificate) {
      SSL_CTX_use_certificate_file(ctx_, (weak ? pki.weak_cert : pki.client_cert).c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, (weak ? pki.weak_key : pki.client_key).c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ConnectRaw(port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool handshake() { return SSL_connect(ssl_) == 1; }
  bool write(const std::string& s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) > 0; }
  std::string read() {
    char buffer[256];
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  void shutdown() { SSL_shutdown(ssl_); }
  std::string cipher() { return SSL_get_cipher_name(ssl_); }
  // Seals one record and puts only its first half on the wire.
  void send_half_record(const std::string& s) {
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, memory);
    SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
    char* data = nullptr;
    long n = BIO_get_mem_data(memory, &data);
    ASSERT_GT(n, 10);
    ASSERT_EQ(::send(fd_, data, static_cast<std::size_t>(n / 2), MSG_NOSIGNAL), n / 2);
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    const test::sTPki& pki = test::Pki();
    ASSERT_FALSE(pki.dir.empty());
    sTSocketSecurityParam p;
    // The server hands its paths over with backslashes.
    p.cert_file = test::Backslashed(pki.server_cert);
    p.key_file = test::Backslashed(pki.server_key_encrypted);
    p.ca_file = test::Backslashed(pki.ca);
    p.key_password = test::Wide(pki.password);
    SetSocketSecurityParams(p);
    log_ = pki.dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(log_.c_str());
    SetSocketSecurityLog(test::Wide(log_), 3);
  }
  void TearDown() override {
    SetSocketSecurityParams(sTSocketSecurityParam());
    SetSocketSecurityLog(L"ssl.log", 0);
    ResetSocketSecurityChipers();
    EXPECT_EQ(ssl_globals_state().library_users, 0);
    EXPECT_EQ(ssl_globals_state().log_users, 0);
  }

  std::unique_ptr<xIServerSocket> listen(int level, int handshake_ms = 10000) {
    std::unique_ptr<xIServerSocket> s(xIServerSocket::Factory(0, kLoopback, -1));
    int wait = 10000;  // waits end when data comes; room for slow set-ups
    s->set_accept_timeout(&wait);
    s->set_client_security_level(level);
    s->set_client_timeout(0, &wait);
    s->set_client_timeout(3, &handshake_ms);
    return s;
  }

  // The server's end of a connection from `client`, its handshake done.
  std::unique_ptr<xIClientSocket> accept_shaken(xIServerSocket& server, RawTlsClient& client) {
    auto handshake = std::async(std::launch::async, [&] { return client.handshake(); });
    std::unique_ptr<xIClientSocket> s(server.accept());
    EXPECT_TRUE(handshake.get());
    return s;
  }

  std::string log_text() { return test::ReadFile(log_); }

  std::string log_;
};

// Tests that need no certificates.
class TlsBare : public ::testing::Test {
 protected:
  void TearDown() override {
    SetSocketSecurityParams(sTSocketSecurityParam());
    EXPECT_EQ(ssl_globals_state().library_users, 0);
  }
};

bool SendText(xIClientSocket& c, const std::string& s) {
  socket_packet p;
  p.modify_data().assign(s.begin(), s.end());
  return c.send(p);
}

std::string Text(const socket_packet& p) { return std::string(p.get_data().begin(), p.get_data().end()); }

const std::string kRequest = "request of more than thirty-two bytes, from the client";
const std::string kAnswer = "answer of more than thirty-two bytes, from the server";

TEST_F(Tls, RoundTripsByLevel) {
  for (int level : {1, 2, 3, 5}) {
    SCOPED_TRACE(level);
    auto server = listen(level);
    auto client_side = std::async(std::launch::async, [&] {
      std::unique_ptr<xIClientSocket> c(xIClientSocket::Factory(kLoopback, server->port(), level));
      EXPECT_EQ(c->security_level(), level);
      EXPECT_TRUE(SendText(*c, kRequest));
      int wait = 10000;
      c->set_timeout(0, &wait);
      socket_packet in;
      EXPECT_TRUE(c->receive(in));
      return Text(in);
    });
    std::unique_ptr<xIClientSocket> s(server->accept());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->security_level(), level);
    socket_packet in;
    ASSERT_TRUE(s->receive(in));
    EXPECT_EQ(Text(in), kRequest);
    EXPECT_TRUE(SendText(*s, kAnswer));
    EXPECT_EQ(client_side.get(), kAnswer);
  }
  const std::string text = log_text();
  EXPECT_NE(text.find("SSL attach is OK. Current cipher = SSLver: TLSv1.3  Cipher ver: TLSv1.3  Cipher name: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SSL_new is OK. SecurityLevel = 5"), std::string::npos);
  const auto shutdown = text.find("SSL::Shutdown is OK.");
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_LT(shutdown, text.find("Done SSL is OK.", shutdown));
  // The password unlocked the key and never reached the log.
  EXPECT_EQ(text.find(test::Pki().password), std::string::npos);
}

TEST_F(Tls, LevelFiveContextLog) {
  { std::unique_ptr<xITransport> t(xITransport::Factory(5)); }
  const std::string text = log_text();
  const auto options = text.find("SSL_OP_ALL | SSL_OP_EPHEMERAL_RSA\r\n");
  const auto dh = text.find("SSL::set_DH is OK.");
  const auto rsa = text.find("Set ephemeral RSA is OK.");
  const auto init = text.find("Init SSL is OK.");
  ASSERT_NE(options, std::string::npos) << text;
  ASSERT_NE(init, std::string::npos);
  EXPECT_LT(options, dh);
  EXPECT_LT(dh, rsa);
  EXPECT_LT(rsa, init);
  EXPECT_EQ(text.find("can not be found"), std::string::npos) << text;
}

TEST_F(Tls, LevelThreeRefusesAClientWithoutCertificate) {
  auto server = listen(3);
  auto peer = std::async(std::launch::async, [&] {
    RawTlsClient c(server->port(), false);
    c.handshake();
    c.write(kRequest);
    return c.read();
  });
  std::unique_ptr<xIClientSocket> s(server->accept());
  ASSERT_NE(s, nullptr);
  socket_packet in;
  try {
    s->receive(in);
    FAIL() << "a client without a certificate got through";
  } catch (const socket_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("SSL attachment error: ", 0), 0u) << e.what();
  }
  s.reset();
  EXPECT_EQ(peer.get(), "");
  EXPECT_NE(log_text().find("SSL error: "), std::string::npos);

  // The same level lets a client with a certificate of its own in.
  auto good = std::async(std::launch::async, [&] {
    RawTlsClient c(server->port(), true);
    EXPECT_TRUE(c.handshake());
    c.write(kRequest);
    return c.read();
  });
  std::unique_ptr<xIClientSocket> t(server->accept());
  ASSERT_NE(t, nullptr);
  socket_packet got;
  ASSERT_TRUE(t->receive(got));
  EXPECT_EQ(Text(got), kRequest);
  EXPECT_TRUE(SendText(*t, kAnswer));
  EXPECT_EQ(good.get(), kAnswer);
}

TEST_F(Tls, CipherEntryCannotLowerTheSecurityLevel) {
  // A cipher string may carry @SECLEVEL; the system's level still holds, so
  // a client certificate with a 1024-bit key is refused at level 3 with it.
  AddSocketSecurityChiper(L"DEFAULT:@SECLEVEL=0");
  auto server = listen(3);
  for (bool weak : {true, false}) {
    SCOPED_TRACE(weak);
    auto peer = std::async(std::launch::async, [&] {
      RawTlsClient c(server->port(), true, false, weak);
      c.handshake();
      c.write(kRequest);
      return c.read();
    });
    std::unique_ptr<xIClientSocket> s(server->accept());
    ASSERT_NE(s, nullptr);
    socket_packet in;
    if (weak) {
      EXPECT_THROW(s->receive(in), socket_error);
      s.reset();
      EXPECT_EQ(peer.get(), "");
    } else {
      ASSERT_TRUE(s->receive(in));
      EXPECT_TRUE(SendText(*s, kAnswer));
      EXPECT_EQ(peer.get(), kAnswer);
    }
  }
}

TEST_F(Tls, ShortageOfDescriptorsAtLevelThreeGivesNoConnection) {
  // Accept takes the last descriptor, so the transport cannot open its
  // certificate: that is a shortage to ride out, not bad settings.
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own memory checks need descriptors (a pipe), and this
  // test leaves none at the moment the error is thrown.
  GTEST_SKIP() << "needs a moment without any free descriptor";
#endif
  { std::unique_ptr<xITransport> warm(xITransport::Factory(3)); }
  // Settings set again: the next transport reads the files anew.
  sTSocketSecurityParam same;
  GetSocketSecurityParams(same);
  SetSocketSecurityParams(same);
  auto server = listen(3);
  int wait = 50;
  server->set_accept_timeout(&wait);
  const int fd = ConnectRaw(server->port());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int highest = ::dup(0);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int f; (f = ::dup(0)) >= 0;) fillers.push_back(f);
  if (!fillers.empty()) {
    ::close(fillers.back());  // exactly one left, for the accepted connection
    fillers.pop_back();
  }
  xIClientSocket* none = nullptr;
  std::string error;
  try {
    none = server->accept();
  } catch (const socket_error& e) {
    error = e.what();
  }
  for (int f : fillers) ::close(f);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(error, "");
  EXPECT_EQ(none, nullptr);
  delete none;
  ::close(fd);

  // With descriptors again, the next client is served.
  auto good = std::async(std::launch::async, [&] {
    RawTlsClient c(server->port(), true);
    EXPECT_TRUE(c.handshake());
    c.write(kRequest);
    return c.read();
  });
  wait = 10000;
  server->set_accept_timeout(&wait);
  std::unique_ptr<xIClientSocket> t(server->accept());
  ASSERT_NE(t, nullptr);
  socket_packet got;
  ASSERT_TRUE(t->receive(got));
  EXPECT_TRUE(SendText(*t, kAnswer));
  EXPECT_EQ(good.get(), kAnswer);
}

TEST_F(Tls, SilentPeerCannotHoldTheListener) {
  auto server = listen(1, 300);
  int fd = ConnectRaw(server->port());
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<xIClientSocket> s(server->accept());
  // Bounded by the 300 ms operation time, not the 10 s default nor the peer:
  // the rest is the context's set-up (reading and decrypting the key), which
  // can take seconds in the sanitizer build on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ASSERT_NE(s, nullptr);
  socket_packet in;
  try {
    s->receive(in);
    FAIL() << "no error";
  } catch (const socket_error& e) {
    EXPECT_EQ(e.GetSysCode(), 10060);
    EXPECT_STREQ(e.what(), "SSL attachment error:  (system code = 10060)");
  }
  ::close(fd);
}

TEST_F(Tls, PeerThatResetsDuringTheHandshake) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  int fd = ConnectRaw(ntohs(sa.sin_port));
  const char hello_start[] = {0x16, 0x03, 0x01};
  ASSERT_EQ(::send(fd, hello_start, sizeof hello_start, MSG_NOSIGNAL), 3);
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  int accepted = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(accepted, 0);

  xTSSLTransport t(accepted, 1);
  timeval budget{3, 0};
  t.set_timeout(&budget);
  EXPECT_FALSE(t.attach(true));
  EXPECT_EQ(t.session(), nullptr);
  ASSERT_NE(t.last_error(), nullptr);
  EXPECT_EQ(t.last_error()->code, SSL_ERROR_SYSCALL);
  EXPECT_EQ(t.last_error()->system_code, 10054);
  try {
    t.wait_receive(nullptr);
    FAIL() << "no error";
  } catch (const socket_error& e) {
    EXPECT_EQ(e.GetSysCode(), 10054);
    EXPECT_STREQ(e.what(), "SSL attachment error:  (system code = 10054)");
  }
  EXPECT_THROW(t.send("x", 1), socket_error);
}

TEST_F(Tls, PeerThatEndsTheSessionInOrder) {
  auto server = listen(1);
  std::promise<void> checked;
  auto peer = std::async(std::launch::async, [&] {
    RawTlsClient c(server->port(), false);
    EXPECT_TRUE(c.handshake());
    c.shutdown();
    // Open until the server has read the close alert: no reset instead.
    checked.get_future().wait_for(std::chrono::seconds(20));
  });
  std::unique_ptr<xIClientSocket> s(server->accept());
  ASSERT_NE(s, nullptr);
  socket_packet in;
  try {
    s->receive(in);
    FAIL() << "no error";
  } catch (const socket_error& e) {
    EXPECT_STREQ(e.what(), "SSL receive error");
    EXPECT_EQ(e.GetSysCode(), 0);
  }
  checked.set_value();
  peer.get();
  EXPECT_NE(log_text().find("SSL error: ZERO return."), std::string::npos);
}

TEST_F(Tls, SendingToAClosedPeerFailsWithoutSignal) {
  // The process keeps the default SIGPIPE action (as a program may restore
  // it): a TLS write to a peer that has gone must come back as an error.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    std::signal(SIGPIPE, SIG_DFL);
    int code = 3;
    try {
      auto server = listen(1);
      std::thread peer([&] {
        RawTlsClient c(server->port(), false);
        c.handshake();
      });  // the peer's socket closes with it, unread
      std::unique_ptr<xIClientSocket> s(server->accept());
      peer.join();
      // The first failure is the peer's reset; the writes after it meet a
      // socket that can no longer send (EPIPE), which is where the signal
      // would come.
      int failures = 0;
      for (int i = 0; i < 1000 && failures < 3; ++i) {
        try {
          if (!SendText(*s, kAnswer)) break;
        } catch (const socket_error&) {
          ++failures;
        }
      }
      code = failures == 3 ? 0 : 2;
    } catch (...) {
    }
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Tls, SessionTicketsAreNoClosedPeer) {
  // TLS 1.3 servers send session tickets after the handshake; they make the
  // socket readable without any data for the client.
  auto server = listen(1);
  auto client_side = std::async(std::launch::async, [&] {
    std::unique_ptr<xIClientSocket> c(xIClientSocket::Factory(kLoopback, server->port(), 1));
    socket_packet nothing;
    c->set_timeout(0, nullptr);
    EXPECT_FALSE(c->receive(nothing));  // a poll
    int short_wait = 200;
    c->set_timeout(0, &short_wait);
    EXPECT_FALSE(c->receive(nothing));  // no data yet: a wait that ran out
    EXPECT_TRUE(SendText(*c, kRequest));
    int wait = 10000;
    c->set_timeout(0, &wait);
    socket_packet in;
    EXPECT_TRUE(c->receive(in));
    return Text(in);
  });
  std::unique_ptr<xIClientSocket> s(server->accept());
  ASSERT_NE(s, nullptr);
  socket_packet in;
  ASSERT_TRUE(s->receive(in));
  EXPECT_TRUE(SendText(*s, kAnswer));
  EXPECT_EQ(client_side.get(), kAnswer);
}

TEST_F(Tls, LargePacketGoesOutInPieces) {
  auto server = listen(1);
  const int size = 3 << 20;
  auto client_side = std::async(std::launch::async, [&] {
    std::unique_ptr<xIClientSocket> c(xIClientSocket::Factory(kLoopback, server->port(), 1));
    EXPECT_TRUE(SendText(*c, kRequest));
    int wait = 10000;
    c->set_timeout(1, &wait);
    socket_packet in;
    EXPECT_TRUE(c->receive_exact(in, size));
    return in.size() == static_cast<unsigned>(size) && in.get_data()[size - 1] == 'L';
  });
  std::unique_ptr<xIClientSocket> s(server->accept());
  ASSERT_NE(s, nullptr);
  socket_packet in;
  ASSERT_TRUE(s->receive(in));
  socket_packet big;
  big.modify_data().assign(static_cast<std::size_t>(size), 'L');
  EXPECT_TRUE(s->send(big));
  EXPECT_TRUE(client_side.get());
}

TEST_F(Tls, AnIdleWaitSleepsOnce) {
  // A receive wait polls the socket once for the whole wait, not in short
  // slices that wake the thread again and again.
  auto server = listen(1);
  RawTlsClient client(server->port(), false);
  std::unique_ptr<xIClientSocket> s = accept_shaken(*server, client);
  ASSERT_NE(s, nullptr);
  int wait = 300;
  s->set_timeout(0, &wait);
  socket_packet in;
  rusage before{};
  rusage after{};
  ASSERT_EQ(::getrusage(RUSAGE_THREAD, &before), 0);
  EXPECT_FALSE(s->receive(in));
  ASSERT_EQ(::getrusage(RUSAGE_THREAD, &after), 0);
  EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, 3);
}

TEST_F(Tls, SendWaitIsBoundedWhenThePeerStopsReading) {
  // The send wait bounds a write that cannot go out, as on a plain socket:
  // the send gives false, not an error after the operation time.
  auto server = listen(1);
  RawTlsClient client(server->port(), false);
  std::unique_ptr<xIClientSocket> s = accept_shaken(*server, client);
  ASSERT_NE(s, nullptr);
  int wait = 100;
  s->set_timeout(2, &wait);
  socket_packet out;
  out.modify_data().assign(64 << 20, 'w');
  EXPECT_FALSE(s->send(out));
}

TEST_F(Tls, RecordThatStopsHalfwayIsAWaitThatRunsOut) {
  auto server = listen(1);
  std::promise<void> checked;
  auto peer = std::async(std::launch::async, [&] {
    RawTlsClient c(server->port(), false);
    EXPECT_TRUE(c.handshake());
    c.send_half_record(kRequest);
    // Open, with the rest never sent, until the server's wait has run out.
    checked.get_future().wait_for(std::chrono::seconds(20));
  });
  std::unique_ptr<xIClientSocket> s(server->accept());
  ASSERT_NE(s, nullptr);
  int wait = 300;
  s->set_timeout(0, &wait);
  socket_packet in;
  EXPECT_FALSE(s->receive(in));
  EXPECT_EQ(in.size(), 0u);
  checked.set_value();
  peer.get();
}

TEST_F(Tls, ServerUsesTheCipherEntryOfItsLevel) {
  AddSocketSecurityChiper(L"ECDHE-RSA-AES128-GCM-SHA256");
  AddSocketSecurityChiper(L"ECDHE-RSA-AES256-GCM-SHA384");
  const struct {
    int level;
    const char* cipher;
  } cases[] = {{1, "ECDHE-RSA-AES128-GCM-SHA256"},
               {2, "ECDHE-RSA-AES256-GCM-SHA384"},
               {5, "ECDHE-RSA-AES256-GCM-SHA384"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto server = listen(c.level);
    auto peer = std::async(std::launch::async, [&] {
      RawTlsClient client(server->port(), true, true);
      EXPECT_TRUE(client.handshake());
      std::string name = client.cipher();
      client.write(kRequest);
      client.read();
      return name;
    });
    std::unique_ptr<xIClientSocket> s(server->accept());
    ASSERT_NE(s, nullptr);
    socket_packet in;
    ASSERT_TRUE(s->receive(in));
    EXPECT_TRUE(SendText(*s, kAnswer));
    EXPECT_EQ(peer.get(), c.cipher);
  }
  // An entry that OpenSSL refuses is logged; the handshake goes on.
  ResetSocketSecurityChipers();
  AddSocketSecurityChiper(L"NO-SUCH-CIPHER");
  auto server = listen(1);
  auto peer = std::async(std::launch::async, [&] {
    RawTlsClient client(server->port(), false, true);
    return client.handshake();
  });
  std::unique_ptr<xIClientSocket> s(server->accept());
  EXPECT_TRUE(peer.get()) << log_text();
  EXPECT_NE(log_text().find("SSL::set_cipher_list ERROR: SSL error: "), std::string::npos);
}

// The output of a shell command, run on its own thread.
std::future<std::string> Outside(const std::string& command) {
  return std::async(std::launch::async, [command] {
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
  });
}

TEST_F(Tls, OpensslSClientRoundTrip) {
  auto server = listen(1);
  // -quiet goes on after the end of its input, until the server closes.
  const std::string command = "printf '" + kRequest + "' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(server->port()) + " -quiet 2>/dev/null";
  auto outside = Outside(command);
  std::unique_ptr<xIClientSocket> s(server->accept());
  ASSERT_NE(s, nullptr);
  socket_packet in;
  ASSERT_TRUE(s->receive(in));
  EXPECT_EQ(Text(in), kRequest);
  EXPECT_TRUE(SendText(*s, kAnswer));
  s.reset();
  EXPECT_NE(outside.get().find(kAnswer), std::string::npos);
}

TEST_F(Tls, MissingFilesStopLevelThreeOnly) {
  sTSocketSecurityParam p;
  p.cert_file = L"\\nonexistent\\server.pem";
  SetSocketSecurityParams(p);
  std::unique_ptr<xITransport>(xITransport::Factory(2));  // only logged
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  try {
    std::unique_ptr<xITransport> t(xITransport::Factory(fd, 3));
    FAIL() << "made without certificate";
  } catch (const socket_error& e) {
    EXPECT_STREQ(e.what(), "SSL certificate file not found: /nonexistent/server.pem");
    EXPECT_EQ(e.GetSysCode(), 0);
  }
  // The socket handed over was closed by the failure.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(log_text().find("SSL::key file"), log_text().rfind("SSL::key file"));

  // A CA file without certificates.
  const test::sTPki& pki = test::Pki();
  p.cert_file = test::Wide(pki.server_cert);
  p.key_file = test::Wide(pki.server_key);
  p.ca_file = test::Wide(pki.empty_ca);
  SetSocketSecurityParams(p);
  std::unique_ptr<xITransport>(xITransport::Factory(2));
  EXPECT_NE(log_text().find("> FAIL:"), std::string::npos);
  try {
    std::unique_ptr<xITransport> t(xITransport::Factory(3));
    FAIL() << "made with an empty CA file";
  } catch (const socket_error& e) {
    EXPECT_EQ(std::string(e.what()), "Verify CA file fail: " + pki.empty_ca);
  }
  // A wrong key password.
  p.key_file = test::Wide(pki.server_key_encrypted);
  p.ca_file = test::Wide(pki.ca);
  p.key_password = L"Wr0ng-Pw-7";
  SetSocketSecurityParams(p);
  EXPECT_THROW(std::unique_ptr<xITransport>(xITransport::Factory(4)), socket_error);
  EXPECT_EQ(log_text().find("Wr0ng-Pw-7"), std::string::npos);
}

TEST_F(Tls, AcceptUnattachedLeavesTheHandshakeToTheConnection) {
  auto server = listen(3, 300);
  // A silent TLS peer first: accept hands it out without waiting for it.
  int silent = ConnectRaw(server->port());
  std::unique_ptr<xIClientSocket> quiet(server->accept_unattached());
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(quiet->security_level(), 3);
  EXPECT_EQ(log_text().find("SSL_new is OK"), std::string::npos);
  // A good client behind it is served while the first one is still pending
  // (with room for a slow handshake in the sanitizer build).
  int room = 10000;
  server->set_client_timeout(3, &room);
  RawTlsClient good(server->port(), true);
  std::unique_ptr<xIClientSocket> s(server->accept_unattached());
  ASSERT_NE(s, nullptr);
  auto client_side = std::async(std::launch::async, [&] {
    if (!good.handshake() || !good.write(kRequest)) return std::string();
    return good.read();
  });
  s->handshake();
  socket_packet in;
  ASSERT_TRUE(s->receive(in));
  EXPECT_EQ(Text(in), kRequest);
  EXPECT_TRUE(SendText(*s, kAnswer));
  EXPECT_EQ(client_side.get(), kAnswer);
  EXPECT_NE(log_text().find("SSL_new is OK. SecurityLevel = 3"), std::string::npos);
  EXPECT_NE(log_text().find("SSL attach is OK."), std::string::npos);
  s->handshake();  // done already: nothing happens

  // The silent one fails on its own handshake, bounded by the operation time,
  // with the error that its first read gives too.
  for (int round = 0; round < 2; ++round) {
    try {
      if (round == 0) {
        quiet->handshake();
      } else {
        quiet->receive(in);
      }
      FAIL() << "no error";
    } catch (const socket_error& e) {
      EXPECT_EQ(e.GetSysCode(), 10060);
      EXPECT_STREQ(e.what(), "SSL attachment error:  (system code = 10060)");
    }
  }
  ::close(silent);
}

TEST_F(Tls, AbortEndsAHandshakeThatWaits) {
  auto server = listen(3, 600000);
  int silent = ConnectRaw(server->port());
  std::unique_ptr<xIClientSocket> s(server->accept_unattached());
  ASSERT_NE(s, nullptr);
  auto shaking = std::async(std::launch::async, [&] {
    try {
      s->handshake();
      return 0;
    } catch (const socket_error& e) {
      return e.GetSysCode();
    }
  });
  s->abort();
  EXPECT_EQ(shaking.get(), WSAEINTR);
  ::close(silent);
}

TEST_F(Tls, ShutdownSendSendsTheCloseAlert) {
  auto server = listen(1);
  RawTlsClient client(server->port(), false);
  auto client_side = std::async(std::launch::async, [&] {
    if (!client.handshake()) return std::string("no handshake");
    std::string got = client.read();
    return got + "|" + client.read();  // the second read sees the close alert
  });
  std::unique_ptr<xIClientSocket> s(server->accept_unattached());
  ASSERT_NE(s, nullptr);
  s->handshake();
  EXPECT_TRUE(SendText(*s, kAnswer));
  s->shutdown_send();
  EXPECT_EQ(client_side.get(), kAnswer + "|");
}

// The subject's common name of the certificate a context holds.
std::string CertificateName(SSL_CTX* context) {
  X509* x = context != nullptr ? SSL_CTX_get0_certificate(context) : nullptr;
  if (x == nullptr) return "";
  char name[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, name, sizeof name);
  return name;
}

SSL_CTX* ContextOf(const std::unique_ptr<xITransport>& t) { return static_cast<xTSSLTransport*>(t.get())->context(); }

TEST_F(Tls, ContextIsSharedUntilItsSettingsOrFilesChange) {
  const test::sTPki& pki = test::Pki();
  const std::string dir = test::TempDir();
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  auto put = [](const std::string& path, const std::string& text, int stamp) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // Modification times far apart: a rewrite within one clock tick of the
    // file system would look unchanged.
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  put(cert, test::ReadFile(pki.server_cert), 1000000);
  put(key, test::ReadFile(pki.server_key), 1000000);
  sTSocketSecurityParam p;
  p.cert_file = test::Wide(cert);
  p.key_file = test::Wide(key);
  p.ca_file = test::Wide(pki.ca);
  SetSocketSecurityParams(p);

  std::unique_ptr<xITransport> a(xITransport::Factory(3));
  std::unique_ptr<xITransport> b(xITransport::Factory(3));
  EXPECT_EQ(ContextOf(a), ContextOf(b));
  EXPECT_EQ(CertificateName(ContextOf(a)), "server");
  std::unique_ptr<xITransport> other_level(xITransport::Factory(1));
  EXPECT_NE(ContextOf(other_level), ContextOf(a));

  // A new certificate and key: the next transport reads them, the ones
  // alive keep theirs.
  put(cert, test::ReadFile(pki.client_cert), 2000000);
  put(key, test::ReadFile(pki.client_key), 2000000);
  std::unique_ptr<xITransport> c(xITransport::Factory(3));
  EXPECT_NE(ContextOf(c), ContextOf(a));
  EXPECT_EQ(CertificateName(ContextOf(c)), "client");
  EXPECT_TRUE(static_cast<xTSSLTransport*>(c.get())->can_serve());
  EXPECT_EQ(CertificateName(ContextOf(a)), "server");
  // Only the modification time changes.
  put(cert, test::ReadFile(pki.client_cert), 3000000);
  std::unique_ptr<xITransport> d(xITransport::Factory(3));
  EXPECT_NE(ContextOf(d), ContextOf(c));
  // The same settings set again count as new ones.
  SetSocketSecurityParams(p);
  std::unique_ptr<xITransport> e(xITransport::Factory(3));
  EXPECT_NE(ContextOf(e), ContextOf(d));

  // A context without one of its files is made anew, and logged, each time.
  p.ca_file = test::Wide(dir + "/no-ca.pem");
  SetSocketSecurityParams(p);
  std::unique_ptr<xITransport> f(xITransport::Factory(1));
  std::unique_ptr<xITransport> g(xITransport::Factory(1));
  EXPECT_NE(ContextOf(f), ContextOf(g));
  const std::string text = log_text();
  EXPECT_NE(text.find("no-ca.pem> can not be found."), text.rfind("no-ca.pem> can not be found."));
}

TEST_F(Tls, SessionsDoNotResumeOnAnotherConnection) {
  // openssl s_client -reconnect offers the first session on five more
  // connections: each gets a full handshake, its certificate checked again.
  const test::sTPki& pki = test::Pki();
  for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
    for (int level : {1, 3}) {
      SCOPED_TRACE(std::string(protocol) + " level " + std::to_string(level));
      auto server = listen(level);
      int wait = 3000;
      server->set_accept_timeout(&wait);
      const std::string command = std::string("timeout 20 openssl s_client ") + protocol +
                                  " -reconnect -cert '" + pki.client_cert + "' -key '" + pki.client_key +
                                  "' -connect 127.0.0.1:" + std::to_string(server->port()) + " </dev/null 2>&1";
      auto outside = Outside(command);
      for (int i = 0; i < 6; ++i) {
        std::unique_ptr<xIClientSocket> s(server->accept());
        if (s == nullptr) break;
      }
      const std::string out = outside.get();
      int full = 0;
      for (auto at = out.find("\nNew, "); at != std::string::npos; at = out.find("\nNew, ", at + 1)) ++full;
      EXPECT_EQ(full, 6) << out;
      EXPECT_EQ(out.find("Reused, "), std::string::npos) << out;
    }
  }
}

TEST_F(Tls, CheckServerSecurityByLevelAndFiles) {
  for (int level : {1, 3, 5}) EXPECT_NO_THROW(CheckServerSecurity(level)) << level;
  const test::sTPki& pki = test::Pki();
  struct Case {
    const char* what;
    std::string cert, key, ca;
    int level;
    const char* error;
  } cases[] = {
      {"no files at the default level", "", "", "", 5, "SSL certificate file not found: "},
      {"no files at level 1", "", "", "", 1, "SSL server certificate or private key not usable"},
      {"key of another certificate", pki.server_cert, pki.client_key, pki.ca, 2,
       "SSL server certificate or private key not usable"},
      {"missing CA at level 3", pki.server_cert, pki.server_key, "/nonexistent/ca.pem", 3,
       "CA file not found: /nonexistent/ca.pem"},
  };
  for (const Case& c : cases) {
    sTSocketSecurityParam p;
    p.cert_file = test::Wide(c.cert);
    p.key_file = test::Wide(c.key);
    p.ca_file = test::Wide(c.ca);
    SetSocketSecurityParams(p);
    try {
      CheckServerSecurity(c.level);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const socket_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.what << ": " << e.what();
    }
  }
  EXPECT_NO_THROW(CheckServerSecurity(0));
}

TEST_F(TlsBare, FactoryByLevel) {
  for (int level : {0, -1}) {
    std::unique_ptr<xITransport> t(xITransport::Factory(level));
    EXPECT_EQ(t->security_level(), 0);
    EXPECT_EQ(dynamic_cast<xTTCPTransport*>(t.get()) != nullptr, true);
  }
  for (int level : {1, 2}) {
    std::unique_ptr<xITransport> t(xITransport::Factory(level));
    EXPECT_EQ(t->security_level(), level);
    EXPECT_NE(dynamic_cast<xTSSLTransport*>(t.get()), nullptr);
  }
}

TEST_F(TlsBare, TransportWithoutHandshake) {
  std::unique_ptr<xITransport> t(xITransport::Factory(1));
  t->create_socket();
  EXPECT_THROW(t->create_socket(), socket_error);
  try {
    t->wait_receive(nullptr);
    FAIL();
  } catch (const socket_error& e) {
    EXPECT_STREQ(e.what(), "SSL resource not created");
  }
  EXPECT_EQ(t->send("x", 1), -1);
  timeval zero{0, 0};
  EXPECT_GE(t->wait_send(&zero), 0);
}

TEST_F(TlsBare, KeyPasswordCallback) {
  sTSocketSecurityParam p;
  p.key_password = L"0123456789";
  SetSocketSecurityParams(p);
  char buffer[32];
  EXPECT_EQ(xTSSLTransport::key_password_callback(buffer, 10, 0, nullptr), 0);
  EXPECT_EQ(xTSSLTransport::key_password_callback(buffer, 11, 0, nullptr), 10);
  EXPECT_STREQ(buffer, "0123456789");
}

TEST_F(TlsBare, ErrorTexts) {
  std::unique_ptr<xITransport> t(xITransport::Factory(1));
  auto* s = dynamic_cast<xTSSLTransport*>(t.get());
  ASSERT_NE(s, nullptr);
  const std::string none;
  EXPECT_EQ(s->error_text(0, 0, nullptr), "SSL error: NONE errors.");
  EXPECT_EQ(s->error_text(1, 0, nullptr), "SSL error: .");
  const std::string detail = "detail";
  EXPECT_EQ(s->error_text(1, 0, &detail), "SSL error: detail.");
  EXPECT_EQ(s->error_text(2, 0, nullptr), "SSL error: want read.");
  EXPECT_EQ(s->error_text(3, 0, nullptr), "SSL error: want write.");
  EXPECT_EQ(s->error_text(4, 0, nullptr), "SSL error: want X509 look up.");
  EXPECT_EQ(s->error_text(5, 10054, nullptr), "SSL error: syscall error: 10054");
  EXPECT_EQ(s->error_text(6, 0, nullptr), "SSL error: ZERO return.");
  EXPECT_EQ(s->error_text(8, 0, nullptr), "SSL error: Unknown error.");
  EXPECT_EQ(s->error_text(-1, 0, nullptr), "SSL error: Unknown error.");
}

TEST(TlsSlices, NextSlice) {
  timeval remaining{0, 100000};
  timeval slice{};
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_TRUE(xTSSLTransport::next_slice(remaining, slice, attempt));
    EXPECT_EQ(slice.tv_sec, 0);
    EXPECT_EQ(slice.tv_usec, 500);
  }
  EXPECT_EQ(remaining.tv_sec, 0);
  EXPECT_EQ(remaining.tv_usec, 95000);
  ASSERT_TRUE(xTSSLTransport::next_slice(remaining, slice, 10));
  EXPECT_EQ(slice.tv_usec, 95000);
  EXPECT_EQ(remaining.tv_sec, -1);
  EXPECT_EQ(remaining.tv_usec, -1);
  EXPECT_FALSE(xTSSLTransport::next_slice(remaining, slice, 11));

  remaining = {0, 0};
  ASSERT_TRUE(xTSSLTransport::next_slice(remaining, slice, 0));
  EXPECT_EQ(slice.tv_usec, 500);
  EXPECT_EQ(remaining.tv_sec, -1);
  EXPECT_EQ(remaining.tv_usec, 999500);
  EXPECT_FALSE(xTSSLTransport::next_slice(remaining, slice, 1));

  remaining = {9, 300};
  ASSERT_TRUE(xTSSLTransport::next_slice(remaining, slice, 0));
  EXPECT_EQ(remaining.tv_sec, 8);
  EXPECT_EQ(remaining.tv_usec, 999800);
  remaining = {5, 0};
  ASSERT_TRUE(xTSSLTransport::next_slice(remaining, slice, 40));
  EXPECT_EQ(slice.tv_sec, 1);
  EXPECT_EQ(slice.tv_usec, 500);
}

}  // namespace
}  // namespace kel
