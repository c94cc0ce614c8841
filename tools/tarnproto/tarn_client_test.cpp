// The tools' client half against a scripted peer on loopback: the request
// bytes it sends, the answers it takes apart, and the answer frames it refuses.
#include "tools/tarnproto/tarn_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kel/serialize/serialize.h"

namespace tarn::tool {
namespace {

// Turns a list of byte values into chars, so frames can be spelled out literally.
std::vector<char> Bytes(std::initializer_list<int> b) {
  std::vector<char> v;
  for (int x : b) v.push_back(static_cast<char>(x));
  return v;
}

// Accepts one connection, reads one frame and answers with `answer` as is.
class xTScriptedPeer {
 public:
  // Binds port 0 so the kernel picks a free port, which port() then reports. The thread accepts a
  // single connection, so each case needs a peer of its own.
  explicit xTScriptedPeer(std::vector<char> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::listen(fd_, 1));
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len));
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char h[32];
      if (Read(c, h, 32)) {
        // Only size bytes 24 to 26 are read, which is enough for the small bodies these tests
        // send.
        const std::uint32_t n = std::uint32_t(static_cast<unsigned char>(h[24])) |
                                std::uint32_t(static_cast<unsigned char>(h[25])) << 8 |
                                std::uint32_t(static_cast<unsigned char>(h[26])) << 16;
        received_.assign(h, h + 32);
        std::vector<char> body(n);
        // The answer is sent even when the body read fails; received_ then holds only the header.
        if (Read(c, body.data(), n)) received_.insert(received_.end(), body.begin(), body.end());
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  // Joins only if received() has not already done so, since joining a thread twice throws.
  ~xTScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Joining first means the whole request has been recorded before it is read. Call this at most
  // once per peer.
  const std::vector<char>& received() {
    thread_.join();
    return received_;
  }

 private:
  static bool Read(int fd, char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::recv(fd, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  std::vector<char> answer_;
  std::vector<char> received_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Builds a frame with the same header routine the client uses for its requests.
std::vector<char> Frame(int type, const std::vector<char>& body) {
  std::vector<char> f;
  AppendFrameHeader(f, type, static_cast<std::uint32_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The 5 s timeout, instead of the 60 s default, keeps a hung case short.
sTEndpoint At(int port) {
  sTEndpoint e;
  e.port = port;
  e.timeout_ms = 5000;
  return e;
}

TEST(TarnClient, SendsTheFrameByteForByte) {
  xTScriptedPeer peer(Frame(kAnswer, Bytes({0x01, 0x00, 0x08, 0x07, 0, 0, 0})));
  xTConnection c(At(peer.port()));
  const sTRequest r = NextValueRequest("D", "u", "g");
  const sTAnswer a = c.Exchange(r);
  // Byte 20 holds 4, the kNextGenValue type, and byte 24 holds 18, the body length: three items of
  // six bytes each, for D, u and g.
  const std::vector<char> expected = Bytes({'T', 'A', 'R', 'N', 'V', 'A', 'L', '2', '1', '0', '0', '1',
                                            0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0,
                                            0x16, 1, 0, 0, 0, 'D', 0x16, 1, 0, 0, 0, 'u', 0x16, 1, 0, 0, 0, 'g'});
  EXPECT_EQ(expected, peer.received());
  EXPECT_EQ((std::vector<std::string>{"unknown: false", "value: 7"}), DescribeAnswer(r, a));
}

TEST(TarnClient, DescribesEachAnswer) {
  // The refused-lock and error bodies are serialised with the library rather than spelled out as
  // bytes.
  kel::xTOutSerialize refused;
  refused << false << std::string("anna");
  std::vector<char> refused_body;
  refused.GetSeriatedData(refused_body);
  kel::xTOutSerialize err;
  err << std::string("table locked");
  std::vector<char> err_body;
  err.GetSeriatedData(err_body);
  struct Case {
    sTRequest request;
    sTAnswer answer;
    std::vector<std::string> lines;
  } cases[] = {
      {SqlRequest("d", "u", "DELETE FROM t"), {kAnswer, {}}, {"ok"}},
      {NextValueRequest("d", "u", "g"), {kAnswer, Bytes({0x01, 0x01})}, {"unknown: true"}},
      {InitValueRequest("d", "u", "g", {{"t", "id"}}), {kAnswer, Bytes({0x08, 5, 0, 0, 0})}, {"value: 5"}},
      {LockRequest("d", "u", "t", 3), {kAnswer, refused_body}, {"locked: false", "owner: anna"}},
      {UnlockRequest("d", "u", "t", 3), {kAnswer, Bytes({0x01, 0x01})}, {"unlocked: true"}},
      {UnlockAllRequest("d", "u"), {kAnswer, {}}, {"ok"}},
      {SaveRequest("d", "u", "SELECT 1", "t", "DBASE"), {kErrorAnswer, err_body}, {"error: table locked"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.lines, DescribeAnswer(c.request, c.answer));
  // An answer with an item too many does not belong to its request.
  EXPECT_THROW(DescribeAnswer(UnlockAllRequest("d", "u"), {kAnswer, Bytes({0x01, 0x01})}), frame_error);
}

TEST(TarnClient, RefusesAnswersThatAreNoFrames) {
  std::vector<char> bad_magic = Frame(kAnswer, {});
  bad_magic[0] = 't';
  std::vector<char> big = Frame(kAnswer, {});
  // Byte 27 is the top size byte, so the header announces 0x10000000 bytes, above kMaxBodySize.
  big[27] = 0x10;  // 256 MiB announced
  // Besides the bad magic and the oversized body, a kExecSql frame fails the answer-type check,
  // and the four-byte answer leaves the header read short.
  const std::vector<char> cases[] = {bad_magic, Frame(kExecSql, {}), big,
                                     Bytes({'T', 'A', 'R', 'N'})};  // cut off, then closed
  for (const std::vector<char>& answer : cases) {
    xTScriptedPeer peer(answer);
    xTConnection c(At(peer.port()));
    // Any exception is accepted, so the short-read case is not tied to one error type.
    EXPECT_ANY_THROW(c.Exchange(UnlockAllRequest("d", "u")));
  }
}

}  // namespace
}  // namespace tarn::tool
