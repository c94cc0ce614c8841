// Packets and the time-out table.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kel/kel_socket2/socket_packet.h"

namespace kel {
namespace {

std::vector<char> bytes(std::initializer_list<int> list) {
  std::vector<char> v;
  for (int b : list) v.push_back(static_cast<char>(b));
  return v;
}

TEST(SocketPacket, SizesAndBuffers) {
  socket_packet empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.rd_buffer(), nullptr);
  socket_packet five(5);
  EXPECT_EQ(five.get_data(), std::vector<char>(5, 0));

  socket_packet p(10);
  p.modify_data()[0] = 7;
  p.prepare_buffer(3);
  EXPECT_EQ(p.get_data(), std::vector<char>(3, 0));
  p.prepare_buffer(0);
  EXPECT_EQ(p.size(), 0u);

  std::vector<char> v = bytes({1, 2, 3});
  socket_packet r(v);
  r.resize(2);
  EXPECT_EQ(v, bytes({1, 2}));
  r.resize(5);
  EXPECT_EQ(v, bytes({1, 2, 0, 0, 0}));
}

TEST(SocketPacket, CallersVectorOutlivesThePacket) {
  std::vector<char> v = bytes({4, 5});
  {
    socket_packet p(v);
    EXPECT_EQ(p.rd_buffer(), v.data());
  }
  EXPECT_EQ(v, bytes({4, 5}));
  // set_data on an owning packet frees its own vector (the sanitizer build
  // would report a leak otherwise) and never frees the caller's.
  std::vector<char> w = bytes({9});
  {
    socket_packet owner(100);
    owner.set_data(w);
    EXPECT_EQ(owner.size(), 1u);
  }
  EXPECT_EQ(w, bytes({9}));

  datagram_packet d(v, inet_address(1, 2, 3, 4), 99);
  EXPECT_EQ(d.port(), 99);
  EXPECT_EQ(d.address(), inet_address(1, 2, 3, 4));
}

TEST(SocketTimeouts, DefaultsSetAndClear) {
  xTSocketTimeouts t;
  const int defaults[] = {100, 10000, 10000, 10000};
  for (int k = 0; k < 4; ++k) {
    ASSERT_NE(t.get(k), nullptr);
    EXPECT_EQ(*t.get(k), defaults[k]);
  }
  t.set(1, nullptr);
  EXPECT_EQ(t.get(1), nullptr);
  int ms = 500;
  t.set(1, &ms);
  ASSERT_NE(t.get(1), nullptr);
  EXPECT_EQ(*t.get(1), 500);

  t.set(2, nullptr);
  std::unique_ptr<xTSocketTimeouts> c(t.clone());
  EXPECT_EQ(c->get(2), nullptr);
  EXPECT_EQ(*c->get(0), 100);
  EXPECT_EQ(*c->get(1), 500);
  EXPECT_EQ(*c->get(3), 10000);
}

TEST(SocketTimeouts, KindOutOfRange) {
  xTSocketTimeouts t;
  for (int kind : {4, -1, 1000}) {
    try {
      t.get(kind);
      ADD_FAILURE() << kind;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
    }
    EXPECT_THROW(t.set(kind, nullptr), std::out_of_range);
  }
}

}  // namespace
}  // namespace kel
