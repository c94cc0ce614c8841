// The frame reader's checks in their order, the writer, and the body that
// grows with its bytes, over a scripted socket.
#include "server/protocol/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kel/serialize/serialize.h"

namespace tarn {
namespace {

// A connected socket whose peer's bytes are a script: receive takes the next
// arrival (fewer than 32 bytes is a wait that runs out, as the real socket
// gives), receive_exact takes bytes from what is left.
class ScriptedSocket : public kel::xIClientSocket {
 public:
  // Each string is one arrival of the peer. `exact_asks` records each count asked of
  // receive_exact, `sent` gathers what was sent, and `send_ok` set to false makes every send fail.
  std::deque<std::string> arrivals;
  std::vector<int> exact_asks;
  std::string sent;
  bool send_ok = true;

  const kel::inet_address& local_address() const override { return address_; }
  int local_port() const override { return 1; }
  const kel::inet_address& remote_address() const override { return address_; }
  int remote_port() const override { return 2; }
  const int* timeout(int) const override { return nullptr; }
  void set_timeout(int, const int*) override {}
  int security_level() const override { return 0; }
  bool receive(kel::socket_packet& packet) override {
    // Takes the whole rest of the front arrival, but only when at least 32 bytes of it are left;
    // fewer take nothing and report a wait that ran out.
    if (arrivals.empty() || arrivals.front().size() - taken_ < 32) return false;
    Take(packet, arrivals.front().size() - taken_);
    return true;
  }
  bool receive_exact(kel::socket_packet& packet, int count) override {
    exact_asks.push_back(count);
    std::size_t left = 0;
    for (const auto& a : arrivals) left += a.size();
    // `left` sums whole arrivals, so the bytes already taken from the front one are subtracted.
    // When too few remain, nothing is taken, which is how the "body shorter than announced" case
    // fails.
    if (left - taken_ < static_cast<std::size_t>(count)) return false;
    Take(packet, static_cast<std::size_t>(count));
    return true;
  }
  bool send(const kel::socket_packet& packet) override {
    sent.append(packet.get_data().begin(), packet.get_data().end());
    return send_ok;
  }
  bool send_range(const kel::socket_packet&, int, int) override { return send_ok; }
  int send_some(const kel::socket_packet&, int, int length) override { return send_ok ? length : 0; }
  int queued_bytes() const override { return 0; }
  void handshake() override {}
  void abort() override {}
  void shutdown_send() override {}

 private:
  // Moves `count` bytes of the arrivals into the packet, in place (a body
  // of 60 MiB is not copied again for every step).
  void Take(kel::socket_packet& packet, std::size_t count) {
    std::vector<char>& data = packet.modify_data();
    // A count may span arrivals: the loop moves past the end of one arrival into the next,
    // resetting `taken_` each time.
    while (count > 0) {
      const std::string& front = arrivals.front();
      const std::size_t n = std::min(count, front.size() - taken_);
      data.insert(data.end(), front.data() + taken_, front.data() + taken_ + n);
      taken_ += n;
      count -= n;
      if (taken_ == front.size()) {
        arrivals.pop_front();
        taken_ = 0;
      }
    }
  }
  kel::inet_address address_;
  std::size_t taken_ = 0;  // bytes of arrivals.front() already taken
};

// The magic is padded with zeros to 32 bytes, the type goes at offset 20, and the size is
// little-endian at 24. For example, size 40 gives bytes 40, 0, 0, 0.
std::string Header(int type, std::uint32_t size, const std::string& magic = "TARNVAL21001") {
  std::string h = magic;
  h.resize(32, '\0');
  h[20] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) h[24 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return h;
}

TEST(MessageReceive, BadFramesInTheOrderOfTheChecks) {
  std::string reserved = Header(3, 4) + "body";
  // Sets bytes in every reserved gap (12–19, 21–23, 28–31) to show that the reader ignores them.
  for (int i : {12, 19, 21, 23, 28, 31}) reserved[static_cast<std::size_t>(i)] = '\x7F';
  const struct Case {
    const char* what;
    std::vector<std::string> arrivals;
    // "20 bytes only" gives null because receive refuses fewer than 32 bytes. "type 0x80" is read
    // signed as -128, below Answer. "two frames in one read" receives 64 bytes where 32 are
    // expected, and "trailing bytes" receives 35 where 34 are expected. "body shorter" asks for
    // the missing 95 bytes and gets none.
    const char* error;  // null: a frame; "": no frame
    int type;
  } cases[] = {
      {"empty body", {Header(3, 0)}, nullptr, 3},
      {"type 1 passes the reader", {Header(1, 0)}, nullptr, 1},
      {"type 2 passes the reader", {Header(2, 0)}, nullptr, 2},
      {"reserved bytes set", {reserved}, nullptr, 3},
      {"body in a second part", {Header(4, 40), std::string(40, 'b')}, nullptr, 4},
      {"nothing came", {}, "", 0},
      {"20 bytes only", {std::string(20, 'x')}, "", 0},
      {"lower-case magic", {Header(3, 0, "tarnval21001")}, "no message magic", 0},
      {"version 1002", {Header(3, 0, "TARNVAL21002")}, "message version mismatch", 0},
      {"type 0", {Header(0, 0)}, "invalid message type", 0},
      {"type 8", {Header(8, 0)}, "invalid message type", 0},
      {"type 0x80", {Header(0x80, 0)}, "invalid message type", 0},
      {"one byte above 60 MiB", {Header(3, 62914561)}, "message data too big", 0},
      {"body shorter than announced", {Header(3, 100) + "short"}, "message tail timeout exceed", 0},
      {"two frames in one read", {Header(3, 0) + Header(3, 0)}, "wrong data size in message header", 0},
      {"trailing bytes", {Header(3, 2) + "abc"}, "wrong data size in message header", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSocket socket;
    socket.arrivals.assign(c.arrivals.begin(), c.arrivals.end());
    try {
      std::unique_ptr<xIMessage> m(xIMessage::Receive(socket));
      // An unexpected frame fails against "" unless a null was expected. An unexpected error fails
      // against "(no error)", which shows its text.
      if (c.error == nullptr) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetType(), c.type);
      } else {
        EXPECT_STREQ(c.error, "");
        EXPECT_EQ(m, nullptr);
      }
    } catch (const msg_error& e) {
      EXPECT_STREQ(e.what(), c.error == nullptr ? "(no error)" : c.error);
    }
  }
}

TEST(MessageReceive, SixtyMebibytesPassAndTheBodyGrowsWithItsBytes) {
  ScriptedSocket socket;
  // The header comes alone, so the first ask is min(60 MiB, max(64 KiB, 32)) = 65536. After it
  // 65568 bytes are held, so the next ask is at most 65568, and so on, doubling.
  socket.arrivals = {Header(3, kMessageMaxBody), std::string(kMessageMaxBody, 'z')};
  std::unique_ptr<xIMessage> m(xIMessage::Receive(socket));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetDataEnd() - m->GetData(), static_cast<long>(kMessageMaxBody));
  // First a small step, then never more than what is held already.
  ASSERT_FALSE(socket.exact_asks.empty());
  EXPECT_LE(socket.exact_asks.front(), 64 * 1024);
  long held = 32 + socket.exact_asks.front();
  for (std::size_t i = 1; i < socket.exact_asks.size(); ++i) {
    EXPECT_LE(socket.exact_asks[i], held);
    held += socket.exact_asks[i];
  }
  EXPECT_EQ(held, 32L + kMessageMaxBody);

  // A bare header that announces the same asks for one small step only.
  ScriptedSocket bare;
  bare.arrivals = {Header(3, kMessageMaxBody)};
  EXPECT_THROW(std::unique_ptr<xIMessage>(xIMessage::Receive(bare)), msg_error);
  // The single failed 64 KiB ask shows that an announced 60 MiB never led to a larger request for
  // bytes.
  EXPECT_EQ(bare.exact_asks, std::vector<int>{64 * 1024});
}

TEST(MessageWrite, HeaderBodyAndSend) {
  std::unique_ptr<xIMessage> m(xIMessage::Factory(ErrorAnswer));
  EXPECT_EQ(m->GetType(), 2);
  EXPECT_EQ(m->GetData(), m->GetDataEnd());
  ScriptedSocket socket;
  m->Send(socket);
  // An exact match also shows that Factory leaves every reserved byte zero.
  EXPECT_EQ(socket.sent, Header(2, 0));

  kel::xTOutSerialize body;
  body.add_string("error text");
  m->AppendData(body);
  std::vector<char> encoded;
  body.GetSeriatedData(encoded);
  EXPECT_EQ(std::string(m->GetData(), m->GetDataEnd()), std::string(encoded.begin(), encoded.end()));
  socket.sent.clear();
  m->Send(socket);
  // AppendData must have set the size field to the length of the encoding.
  EXPECT_EQ(socket.sent.substr(0, 32), Header(2, static_cast<std::uint32_t>(encoded.size())));

  // What the writer makes, the reader takes back.
  ScriptedSocket peer;
  peer.arrivals = {socket.sent};
  std::unique_ptr<xIMessage> back(xIMessage::Receive(peer));
  ASSERT_NE(back, nullptr);
  kel::xTInSerialize in(back->GetData(), back->GetDataEnd());
  std::string text;
  in >> text;
  EXPECT_EQ(text, "error text");

  // A failed send must become the fixed "send message timeout" text.
  socket.send_ok = false;
  try {
    m->Send(socket);
    FAIL() << "no error";
  } catch (const msg_error& e) {
    EXPECT_STREQ(e.what(), "send message timeout");
  }
}

}  // namespace
}  // namespace tarn
