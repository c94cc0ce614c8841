// Server and client sockets over plain TCP on loopback: accept, the receive
// and send boundaries, time-outs, a peer that closes or resets, and the
// listening port's reuse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_socket2/server_socket.h"
#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/transport.h"

namespace kel {
namespace {

const inet_address kLoopback(127, 0, 0, 1);

// A bare BSD socket connected to the server: the peer that the tests steer.
class RawPeer {
 public:
  explicit RawPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void send(const std::vector<char>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void send(std::size_t n, char fill) { send(std::vector<char>(n, fill)); }
  int port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  std::vector<char> read(std::size_t n) {
    std::vector<char> got(n);
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(fd_, got.data() + done, n - done, 0);
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    got.resize(done);
    return got;
  }
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class StreamSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.reset(xIServerSocket::Factory(0, kLoopback, -1));
    int wait = 2000;
    server_->set_accept_timeout(&wait);
    int tail = 1000;
    server_->set_client_timeout(1, &tail);
  }

  std::unique_ptr<xIClientSocket> accept_one() {
    std::unique_ptr<xIClientSocket> c(server_->accept());
    EXPECT_NE(c, nullptr);
    return c;
  }

  // accept_one, with the connection's wait of `kind` set to `ms`.
  std::unique_ptr<xIClientSocket> accept_waiting(int kind, int ms) {
    auto c = accept_one();
    if (c != nullptr) c->set_timeout(kind, &ms);
    return c;
  }

  std::unique_ptr<xIServerSocket> server_;
};

TEST_F(StreamSocket, ServerBindsAPortOfItsOwn) {
  EXPECT_GT(server_->port(), 0);
  EXPECT_EQ(server_->backlog(), 5);
  EXPECT_EQ(server_->address(), kLoopback);
  EXPECT_EQ(server_->client_security_level(), 0);
  std::unique_ptr<xIServerSocket> any(xIServerSocket::Factory(0, 0));
  EXPECT_EQ(any->backlog(), 0);
  EXPECT_TRUE(any->address().empty());
}

TEST_F(StreamSocket, AcceptWithoutClientGivesNull) {
  server_->set_accept_timeout(nullptr);
  EXPECT_EQ(server_->accept_timeout(), nullptr);
  EXPECT_EQ(server_->accept(), nullptr);
  int wait = 150;
  server_->set_accept_timeout(&wait);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->accept(), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
}

TEST_F(StreamSocket, ClientFactoryRoundTrip) {
  const inet_address before = server_->address();
  std::unique_ptr<xIClientSocket> client(xIClientSocket::Factory(kLoopback, server_->port(), 0));
  EXPECT_EQ(client->security_level(), 0);
  EXPECT_EQ(client->remote_port(), server_->port());
  EXPECT_EQ(client->local_address(), kLoopback);
  EXPECT_GT(client->local_port(), 0);
  auto accepted = accept_one();
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->remote_address(), kLoopback);
  EXPECT_TRUE(accepted->remote_address().host_name().empty());
  EXPECT_EQ(accepted->remote_port(), client->local_port());
  EXPECT_EQ(accepted->local_port(), server_->port());
  EXPECT_EQ(server_->address(), before);

  socket_packet out(std::vector<char>(40, 'q').size());
  out.modify_data().assign(40, 'q');
  EXPECT_TRUE(client->send(out));
  socket_packet in;
  ASSERT_TRUE(accepted->receive(in));
  EXPECT_EQ(in.get_data(), std::vector<char>(40, 'q'));

  socket_packet reply;
  reply.modify_data().assign(64, 'r');
  EXPECT_TRUE(accepted->send_range(reply, 10, 50));
  socket_packet back;
  int wait = 2000;
  client->set_timeout(0, &wait);
  ASSERT_TRUE(client->receive_exact(back, 50));
  EXPECT_EQ(back.get_data(), std::vector<char>(50, 'r'));
}

// This process's socket whose local and peer ports are these (peer port 0:
// the listening socket of the local port); -1 when there is none.
int SocketOf(int local_port, int peer_port) {
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    const int fd = atoi(e->d_name);
    sockaddr_in here{}, there{};
    socklen_t a = sizeof here, b = sizeof there;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&here), &a) != 0 || here.sin_family != AF_INET ||
        ntohs(here.sin_port) != local_port)
      continue;
    const bool connected = getpeername(fd, reinterpret_cast<sockaddr*>(&there), &b) == 0;
    int listening = 0;
    socklen_t len = sizeof listening;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    if (peer_port == 0 ? listening == 1 : connected && ntohs(there.sin_port) == peer_port) found = fd;
  }
  closedir(d);
  return found;
}

// The TCP_NODELAY setting of that socket; -1 when there is none.
int NoDelayOf(int local_port, int peer_port) {
  const int fd = SocketOf(local_port, peer_port);
  int on = 0;
  socklen_t len = sizeof on;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
  return on;
}

// Waits until the count of bytes queued for reading on fd passes the test;
// false after 10 s.
bool WaitForQueued(int fd, const std::function<bool(int)>& test) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int queued = -1;
    if (::ioctl(fd, FIONREAD, &queued) != 0) return false;
    if (test(queued)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

TEST_F(StreamSocket, ConnectedAndAcceptedSocketsSendWithoutDelay) {
  // A small reply must not wait for the acknowledgement of what went before.
  std::unique_ptr<xIClientSocket> client(xIClientSocket::Factory(kLoopback, server_->port(), 0));
  auto accepted = accept_one();
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(NoDelayOf(client->local_port(), server_->port()), 1);
  EXPECT_EQ(NoDelayOf(server_->port(), client->local_port()), 1);
}

TEST_F(StreamSocket, ReceiveBoundaries) {
  RawPeer peer(server_->port());
  auto c = accept_waiting(0, 1000);
  ASSERT_NE(c, nullptr);

  socket_packet p;
  peer.send(100, 'a');
  ASSERT_TRUE(c->receive(p));
  EXPECT_EQ(p.size(), 100u);

  // 10 bytes, then 30 more once the receive has taken the 10 and waits for
  // more within the further wait: one receive of 40.
  const int accepted = SocketOf(server_->port(), peer.port());
  ASSERT_GE(accepted, 0);
  socket_packet q;
  peer.send(10, 'b');
  std::thread later([&peer, accepted] {
    EXPECT_TRUE(WaitForQueued(accepted, [](int n) { return n == 0; }));
    peer.send(30, 'c');
  });
  ASSERT_TRUE(c->receive(q));
  later.join();
  EXPECT_EQ(q.size(), 40u);

  // More than the room of one receive, all of it there: 8200 now, the rest
  // next time.
  peer.send(9000, 'd');
  ASSERT_TRUE(WaitForQueued(accepted, [](int n) { return n == 9000; }));
  socket_packet big;
  ASSERT_TRUE(c->receive(big));
  EXPECT_EQ(big.size(), 8200u);
  socket_packet rest;
  ASSERT_TRUE(c->receive(rest));
  EXPECT_EQ(rest.size(), 800u);

  // Fewer than 32 bytes is never a result: the further wait runs out.
  socket_packet short_one;
  peer.send(20, 'e');
  EXPECT_FALSE(c->receive(short_one));
  EXPECT_EQ(short_one.size(), 8200u);
  EXPECT_EQ(short_one.get_data()[19], 'e');
  EXPECT_EQ(short_one.get_data()[20], 0);
}

TEST_F(StreamSocket, FirstWaitRunsOutWithoutChange) {
  RawPeer peer(server_->port());
  auto c = accept_one();
  ASSERT_NE(c, nullptr);
  std::vector<char> v = {1, 2, 3};
  socket_packet p(v);
  EXPECT_FALSE(c->receive(p));
  EXPECT_EQ(v, (std::vector<char>{1, 2, 3}));
  c->set_timeout(0, nullptr);
  EXPECT_EQ(c->timeout(0), nullptr);
  EXPECT_FALSE(c->receive(p));  // a poll
  EXPECT_THROW(c->timeout(4), std::out_of_range);
}

TEST_F(StreamSocket, ReceiveExactBoundaries) {
  RawPeer peer(server_->port());
  auto c = accept_one();
  ASSERT_NE(c, nullptr);
  socket_packet p(32);
  EXPECT_TRUE(c->receive_exact(p, 0));
  EXPECT_TRUE(c->receive_exact(p, -5));
  EXPECT_EQ(p.size(), 32u);
  peer.send(50, 'x');
  ASSERT_TRUE(c->receive_exact(p, 50));
  EXPECT_EQ(p.size(), 82u);
  EXPECT_EQ(p.get_data()[81], 'x');
  EXPECT_EQ(p.get_data()[31], 0);

  socket_packet empty;
  EXPECT_TRUE(c->send(empty));
  peer.send(5, 'y');
  socket_packet part;
  EXPECT_FALSE(c->receive_exact(part, 10));  // the rest never comes
  EXPECT_EQ(part.size(), 10u);
}

TEST_F(StreamSocket, PeerThatClosesIsReportedWithoutCode) {
  RawPeer peer(server_->port());
  auto c = accept_one();
  ASSERT_NE(c, nullptr);
  peer.send(3, 'z');
  peer.close();
  socket_packet p;
  try {
    c->receive_exact(p, 10);
    FAIL() << "no error";
  } catch (const socket_error& e) {
    EXPECT_STREQ(e.what(), "Receive: socket was closed");
    EXPECT_EQ(e.GetSysCode(), 0);
  }
}

TEST_F(StreamSocket, PeerThatResets) {
  RawPeer peer(server_->port());
  auto c = accept_one();
  ASSERT_NE(c, nullptr);
  peer.reset();  // the receive's wait ends when the reset arrives
  socket_packet p;
  try {
    c->receive(p);
    FAIL() << "no error";
  } catch (const socket_error& e) {
    EXPECT_EQ(e.GetSysCode(), 10054);
    EXPECT_STREQ(e.what(), "Socket recieve error (system code = 10054)");
  }
  // Sending to the reset connection fails, never with a signal.
  socket_packet out;
  out.modify_data().assign(100000, 's');
  try {
    for (int i = 0; i < 5; ++i) c->send(out);
    FAIL() << "no error";
  } catch (const socket_error& e) {
    EXPECT_EQ(e.GetSysCode(), 10054);
  }
}

TEST_F(StreamSocket, SendWaitIsBoundedWhenThePeerStopsReading) {
  RawPeer peer(server_->port());
  auto c = accept_waiting(2, 100);
  ASSERT_NE(c, nullptr);
  socket_packet out;
  out.modify_data().assign(64 << 20, 'w');
  EXPECT_FALSE(c->send(out));
}

TEST_F(StreamSocket, SendSomeSaysWhereTheStreamStands) {
  RawPeer peer(server_->port());
  auto c = accept_waiting(2, 100);
  ASSERT_NE(c, nullptr);
  socket_packet out;
  out.modify_data().resize(64 << 20);  // more than both socket buffers hold
  for (std::size_t i = 0; i < out.size(); ++i) out.modify_data()[i] = static_cast<char>(i % 251);
  const int size = static_cast<int>(out.size());
  int sent = 0;
  int n = 0;
  while (sent < size && (n = c->send_some(out, sent, size - sent)) > 0) sent += n;
  EXPECT_EQ(n, 0);  // the peer stopped taking: the wait ran out
  ASSERT_GT(sent, 0);
  ASSERT_LT(sent, size);
  EXPECT_EQ(c->send_some(out, sent, 0), 0);
  // What the peer gets is exactly the first `sent` bytes, nothing lost or doubled.
  c->shutdown_send();
  std::vector<char> got = peer.read(static_cast<std::size_t>(size));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sent));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), out.get_data().begin()));
}

// What the peer has not taken stays queued, and the queue shrinks as the
// peer reads (each step waited for, bounded: the acknowledgements come
// from the system's own time).
TEST_F(StreamSocket, QueuedBytesShrinkAsThePeerTakes) {
  RawPeer peer(server_->port());
  auto c = accept_waiting(2, 100);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->queued_bytes(), 0);
  socket_packet out;
  out.modify_data().assign(64 << 20, 'q');  // more than both socket buffers hold
  const int size = static_cast<int>(out.size());
  int sent = 0, n = 0;
  while (sent < size && (n = c->send_some(out, sent, size - sent)) > 0) sent += n;
  const int full = c->queued_bytes();
  ASSERT_GT(full, 0);
  EXPECT_LE(full, sent);
  const auto queue_below = [&c](int limit) {
    int now = c->queued_bytes();
    for (int i = 0; i < 500 && now >= limit; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = c->queued_bytes();
    }
    return now;
  };
  ASSERT_EQ(peer.read(1 << 20).size(), 1u << 20);
  EXPECT_LT(queue_below(full), full);
  ASSERT_EQ(peer.read(static_cast<std::size_t>(sent - (1 << 20))).size(),
            static_cast<std::size_t>(sent - (1 << 20)));
  EXPECT_EQ(queue_below(1), 0);
}

TEST_F(StreamSocket, AcceptedSocketsTakeTheSettingsOfTheirTime) {
  RawPeer first(server_->port());
  auto a = accept_one();
  int ms = 100;
  server_->set_client_timeout(0, &ms);
  ms = 700;
  server_->set_client_timeout(0, &ms);
  RawPeer second(server_->port());
  auto b = accept_one();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*a->timeout(0), 100);
  EXPECT_EQ(*b->timeout(0), 700);
  EXPECT_EQ(*b->timeout(1), 1000);
  EXPECT_THROW(server_->set_client_timeout(-1, &ms), std::out_of_range);
}

TEST_F(StreamSocket, ConnectFailCarriesRefusedCode) {
  const int port = server_->port();
  server_.reset();
  try {
    std::unique_ptr<xIClientSocket> c(xIClientSocket::Factory(kLoopback, port, 0));
    FAIL() << "connected to a closed port";
  } catch (const socket_error& e) {
    EXPECT_EQ(e.GetSysCode(), 10061);
    EXPECT_STREQ(e.what(), "Connect fail (system code = 10061)");
  }
}

TEST_F(StreamSocket, PortInUseAndRestart) {
  const int port = server_->port();
  try {
    std::unique_ptr<xIServerSocket> second(xIServerSocket::Factory(port, kLoopback, -1));
    FAIL() << "second listener on one port";
  } catch (const socket_error& e) {
    EXPECT_EQ(e.GetSysCode(), 10048);
    EXPECT_STREQ(e.what(), "Bind socket error (system code = 10048)");
  }
  // The server closes first, so its side of the connection lingers in
  // TIME_WAIT; a restart still binds the port at once.
  {
    RawPeer peer(port);
    auto c = accept_one();
    ASSERT_NE(c, nullptr);
    c.reset();
    EXPECT_TRUE(peer.read(1).empty());  // the server's end reached the peer
  }
  server_.reset();
  std::unique_ptr<xIServerSocket> again(xIServerSocket::Factory(port, kLoopback, -1));
  EXPECT_EQ(again->port(), port);
}

TEST_F(StreamSocket, OutOfDescriptorsGivesNoConnection) {
  RawPeer peer(server_->port());
  // The connection waits in the listener's queue before descriptors run out.
  const int listener = SocketOf(server_->port(), 0);
  ASSERT_GE(listener, 0);
  pollfd queued{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 10000), 1);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = ::dup(0);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  int wait = 50;
  server_->set_accept_timeout(&wait);
  xIClientSocket* none = server_->accept();
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(none, nullptr);
  delete none;
  // The connection waited in the queue and is taken now.
  auto c = accept_one();
  EXPECT_NE(c, nullptr);
}

TEST(TcpTransport, OwnsOneSocket) {
  xTTCPTransport t(INVALID_SOCKET);
  char byte;
  EXPECT_EQ(t.receive(&byte, 1), -1);
  EXPECT_EQ(t.send(&byte, 1), -1);
  EXPECT_EQ(t.wait_receive(nullptr), -1);
  EXPECT_EQ(t.security_level(), 0);
  const SOCKET s = t.create_socket();
  EXPECT_NE(s, INVALID_SOCKET);
  try {
    t.create_socket();
    FAIL() << "second socket";
  } catch (const socket_error& e) {
    EXPECT_STREQ(e.what(), "Socket already created");
    EXPECT_EQ(e.GetSysCode(), 0);
  }
  EXPECT_EQ(t.handle(), s);
}

// What every operation gives once the socket was aborted.
void ExpectAborted(const std::function<void()>& operation, const char* name) {
  try {
    operation();
    ADD_FAILURE() << name << ": no error";
  } catch (const socket_error& e) {
    EXPECT_EQ(e.GetSysCode(), WSAEINTR) << name;
    EXPECT_STREQ(e.what(), "Socket operation aborted (system code = 10004)") << name;
  }
}

TEST_F(StreamSocket, AbortWakesAWaitingReceiveAndSendOnAnotherThread) {
  RawPeer peer(server_->port());
  auto c = accept_one();
  ASSERT_NE(c, nullptr);
  // Waits far beyond the test's own time limit: only the abort can end them.
  int endless = 600000;
  c->set_timeout(0, &endless);
  c->set_timeout(2, &endless);
  std::promise<void> receiving;
  auto reader = std::async(std::launch::async, [&] {
    receiving.set_value();
    socket_packet p;
    ExpectAborted([&] { c->receive(p); }, "receive");
  });
  receiving.get_future().wait();
  c->abort();
  reader.get();
  // Every later operation throws at once; the descriptor is still open.
  socket_packet p;
  ExpectAborted([&] { c->receive(p); }, "receive after");
  ExpectAborted([&] { c->receive_exact(p, 4); }, "receive_exact");
  ExpectAborted([&] { c->send(p); }, "send");
  ExpectAborted([&] { c->handshake(); }, "handshake");
  ExpectAborted([&] { c->shutdown_send(); }, "shutdown_send");
  // The peer sees the end of the stream.
  EXPECT_TRUE(peer.read(1).empty());

  // A send that waits for a peer who does not read.
  RawPeer slow(server_->port());
  auto s = accept_one();
  ASSERT_NE(s, nullptr);
  s->set_timeout(2, &endless);
  auto writer = std::async(std::launch::async, [&] {
    socket_packet out;
    out.modify_data().assign(64 << 20, 'w');
    ExpectAborted([&] { s->send(out); }, "blocked send");
  });
  // The abort may come before the send starts waiting, or during it.
  s->abort();
  writer.get();
}

TEST_F(StreamSocket, ShutdownSendEndsTheStreamAndReadingGoesOn) {
  RawPeer peer(server_->port());
  auto c = accept_one();
  ASSERT_NE(c, nullptr);
  socket_packet out;
  out.modify_data().assign(40, 'a');
  ASSERT_TRUE(c->send(out));
  c->shutdown_send();
  EXPECT_EQ(peer.read(41), std::vector<char>(40, 'a'));  // then the end of the stream
  peer.send(32, 'b');
  socket_packet in;
  ASSERT_TRUE(c->receive(in));
  EXPECT_EQ(in.get_data(), std::vector<char>(32, 'b'));
  peer.close();
  EXPECT_THROW(c->receive(in), socket_error);
}

TEST_F(StreamSocket, AcceptUnattachedGivesAPlainConnectionWhole) {
  RawPeer peer(server_->port());
  std::unique_ptr<xIClientSocket> c(server_->accept_unattached());
  ASSERT_NE(c, nullptr);
  c->handshake();  // nothing to do on a plain connection
  c->handshake();
  peer.send(32, 'x');
  socket_packet in;
  ASSERT_TRUE(c->receive(in));
  EXPECT_EQ(in.size(), 32u);
  int wait = 100;
  server_->set_accept_timeout(&wait);
  EXPECT_EQ(server_->accept_unattached(), nullptr);
  EXPECT_NO_THROW(CheckServerSecurity(0));
}

TEST(AcceptFailure, PendingConnectionErrorsAreNoError) {
  const std::pair<int, eTAcceptFailure> cases[] = {
      {ECONNABORTED, eTAcceptFailure::kNoConnection}, {ECONNRESET, eTAcceptFailure::kNoConnection},
      {EPROTO, eTAcceptFailure::kNoConnection},       {EAGAIN, eTAcceptFailure::kNoConnection},
      {ENETUNREACH, eTAcceptFailure::kNoConnection},  {EMFILE, eTAcceptFailure::kWaitThenNoConnection},
      {ENFILE, eTAcceptFailure::kWaitThenNoConnection}, {ENOBUFS, eTAcceptFailure::kWaitThenNoConnection},
      {EBADF, eTAcceptFailure::kError},               {EINVAL, eTAcceptFailure::kError},
      {ENOTSOCK, eTAcceptFailure::kError},
  };
  for (const auto& [err, kind] : cases) EXPECT_EQ(classify_accept_failure(err), kind) << err;
}

}  // namespace
}  // namespace kel
