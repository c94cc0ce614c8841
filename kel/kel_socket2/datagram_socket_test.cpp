// Datagram sockets on loopback, and the broadcast rewrite without sending
// to a broadcast address.
#include <gtest/gtest.h>

#include <memory>

#include "kel/kel_socket2/datagram_socket.h"
#include "kel/kel_socket2/socket_error.h"

namespace kel {
namespace {

const inet_address kLoopback(127, 0, 0, 1);

bool send_to(xIDatagramSocket& from, const xIDatagramSocket& to, std::vector<char> bytes) {
  datagram_packet p(bytes, kLoopback, to.port());
  return from.send(p);
}

TEST(DatagramSocket, ReceivesOneDatagramWithItsSender) {
  std::unique_ptr<xIDatagramSocket> a(xIDatagramSocket::Factory(false, 0, kLoopback));
  std::unique_ptr<xIDatagramSocket> b(xIDatagramSocket::Factory(false));
  EXPECT_GT(a->port(), 0);
  EXPECT_GT(b->port(), 0);
  EXPECT_TRUE(b->address().empty());
  EXPECT_EQ(a->address(), kLoopback);

  ASSERT_TRUE(send_to(*b, *a, std::vector<char>(10, 'x')));
  ASSERT_TRUE(send_to(*b, *a, std::vector<char>(20, 'y')));
  int wait = 1000;
  a->set_timeout(0, &wait);
  datagram_packet p;
  ASSERT_TRUE(a->receive(p));
  EXPECT_EQ(p.get_data(), std::vector<char>(10, 'x'));
  EXPECT_EQ(p.port(), b->port());
  EXPECT_EQ(p.address(), kLoopback);
  EXPECT_TRUE(p.address().host_name().empty());
  ASSERT_TRUE(a->receive(p));
  EXPECT_EQ(p.get_data(), std::vector<char>(20, 'y'));
}

TEST(DatagramSocket, NothingWithinTheWait) {
  std::unique_ptr<xIDatagramSocket> a(xIDatagramSocket::Factory(false, 0, kLoopback));
  datagram_packet p;
  EXPECT_FALSE(a->receive(p));
  EXPECT_EQ(a->clear_error(), 0);
  EXPECT_EQ(a->max_message_size(), 65507);
}

TEST(DatagramSocket, ZeroLengthDatagramIsTaken) {
  std::unique_ptr<xIDatagramSocket> a(xIDatagramSocket::Factory(false, 0, kLoopback));
  std::unique_ptr<xIDatagramSocket> b(xIDatagramSocket::Factory(false, 0, kLoopback));
  ASSERT_TRUE(send_to(*b, *a, {}));
  ASSERT_TRUE(send_to(*b, *a, std::vector<char>(3, 'n')));
  int wait = 1000;
  a->set_timeout(0, &wait);
  datagram_packet p;
  p.modify_data().assign(5, 'o');
  ASSERT_TRUE(a->receive(p));
  EXPECT_EQ(p.size(), 0u);
  EXPECT_EQ(p.port(), b->port());
  ASSERT_TRUE(a->receive(p));
  EXPECT_EQ(p.get_data(), std::vector<char>(3, 'n'));
}

TEST(DatagramSocket, PortInUse) {
  std::unique_ptr<xIDatagramSocket> a(xIDatagramSocket::Factory(false, 0, kLoopback));
  try {
    std::unique_ptr<xIDatagramSocket> b(xIDatagramSocket::Factory(false, a->port(), kLoopback));
    FAIL() << "bound twice";
  } catch (const socket_error& e) {
    EXPECT_EQ(e.GetSysCode(), 10048);
  }
}

TEST(DatagramSocket, BroadcastDestination) {
  EXPECT_EQ(broadcast_destination(inet_address(192, 168, 5, 17)), inet_address(192, 168, 5, 255));
  EXPECT_EQ(broadcast_destination(inet_address()), inet_address(255, 255, 255, 255));
  EXPECT_TRUE(broadcast_destination(inet_address(L"n", ip_addr(10, 1, 2, 3))).host_name().empty());
}

TEST(DatagramSocket, BroadcastSocketSendsToTheRewrittenAddress) {
  // 127.0.0.255 is an address of the loopback network like any other (its
  // broadcast address is 127.255.255.255), so the rewrite can be seen end to
  // end without a broadcast: a packet for 127.0.0.9 reaches the socket bound
  // to 127.0.0.255 only when the broadcast socket rewrote it.
  const inet_address rewritten(127, 0, 0, 255);
  std::unique_ptr<xIDatagramSocket> to(xIDatagramSocket::Factory(false, 0, rewritten));
  int wait = 1000;
  to->set_timeout(0, &wait);
  std::vector<char> bytes(4, 'b');
  datagram_packet p(bytes, inet_address(127, 0, 0, 9), to->port());
  std::unique_ptr<xIDatagramSocket> s(xIDatagramSocket::Factory(true, 0, kLoopback));
  ASSERT_TRUE(s->send(p));
  EXPECT_EQ(p.address(), inet_address(127, 0, 0, 9));  // the packet keeps its address
  datagram_packet got;
  ASSERT_TRUE(to->receive(got));
  EXPECT_EQ(got.get_data(), bytes);
  EXPECT_EQ(got.port(), s->port());

  // A plain socket sends to the address as given: nothing reaches .255.
  std::unique_ptr<xIDatagramSocket> plain(xIDatagramSocket::Factory(false, 0, kLoopback));
  ASSERT_TRUE(plain->send(p));
  int short_wait = 100;
  to->set_timeout(0, &short_wait);
  datagram_packet none;
  EXPECT_FALSE(to->receive(none));
}

}  // namespace
}  // namespace kel
