// The server at the end of its resources: more clients than it has
// descriptors, a client that never reads its answers, and bodies of the
// largest size at several connections at once. It may refuse or delay the
// greedy ones, but the others go on being served, and its memory stays
// within a bound that follows the bodies (peak resident size, VmHWM).
// TARN_BIG_BODIES sets how many connections send the largest body at once.
// A stop does not wait for statements that never end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/tarnproto/tarn_client.h"
#include "tools/tests/server_process.h"
#include "tools/tests/table_readers.h"

namespace tarn::tool::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A well-behaved client that asks for generator values in a thread of its
// own until it is told to stop; every request must be answered in order.
class xTBystander {
 public:
  xTBystander(const xTServerProcess& server, const std::string& db)
      : connection_(server.Endpoint(30000)), db_(db) {
    const sTAnswer a = connection_.Exchange(InitValueRequest(db_, "bystander", "by_gen", {}));
    if (a.type != kAnswer) throw std::runtime_error("bystander set-up refused: " + ErrorText(a));
    thread_ = std::thread([this] {
      try {
        for (std::uint32_t expected = 2; !stop_.load(); ++expected) {
          const sTRequest r = NextValueRequest(db_, "bystander", "by_gen");
          const std::vector<std::string> got = DescribeAnswer(r, connection_.Exchange(r));
          if (got != std::vector<std::string>{"unknown: false", "value: " + std::to_string(expected)}) {
            fault_ = "unexpected answer " + got.front();
            return;
          }
          ++answered_;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      } catch (const std::exception& e) {
        fault_ = std::string("connection broke: ") + e.what();
      }
    });
  }
  ~xTBystander() { Finish(); }

  // Waits (bounded) until `n` more answers have come.
  bool AnswersMore(int n, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const int target = answered_.load() + n;
    const Clock::time_point end = Clock::now() + bound;
    while (answered_.load() < target && fault_.empty() && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return answered_.load() >= target;
  }
  std::string Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return fault_;
  }
  int Answered() const { return answered_.load(); }

 private:
  xTConnection connection_;
  std::string db_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::string fault_;
  std::thread thread_;
};

class ServerExhaustion : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << server_.LogText().substr(0, 20000) << "\n";
  }
  xTServerProcess server_;
};

TEST_F(ServerExhaustion, ClientsBeyondTheDescriptorLimitDoNotStopTheOthers) {
  // The undefined-behaviour checker proves a vtable readable through a pipe of
  // its own; at the descriptor limit it gets none and reports sound virtual
  // calls as bad types. The release build runs this case.
  if (Sanitized()) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the limit";
  const long limit = 128;
  // The listener leaves a few descriptors free for its clients' requests.
  const long kNearLimit = 24;
  sTServerOptions o;
  o.open_files = limit;
  ASSERT_NO_THROW(server_.Start(o));
  const std::string db = server_.DataFolder();
  xTBystander bystander(server_, db);
  ASSERT_TRUE(bystander.AnswersMore(5));

  // More connections than the server has descriptors left, all held open.
  // A connect can finish on this side while the server's side waits for its
  // handshake to be resent (the listen queue was full), which can take half
  // a minute on a loaded machine: the flood goes on in waves (bounded) until
  // the server is at its limit.
  std::vector<std::unique_ptr<xTRawConnection>> held;
  int connected = 0;
  const Clock::time_point full = Clock::now() + std::chrono::seconds(30);
  while (server_.OpenDescriptors() < limit - kNearLimit && Clock::now() < full &&
         held.size() < static_cast<std::size_t>(limit) * 4) {
    const int wave = static_cast<int>(limit) - server_.OpenDescriptors() + 40;
    const std::size_t first = held.size();
    held.resize(first + static_cast<std::size_t>(wave));
    // Made side by side: once the listener's backlog is full, each connect
    // waits out its own bound.
    std::vector<std::thread> openers;
    for (std::size_t i = first; i < held.size(); ++i) {
      openers.emplace_back([&, i] { held[i] = std::make_unique<xTRawConnection>(server_.Port()); });
    }
    for (auto& t : openers) t.join();
    for (std::size_t i = first; i < held.size(); ++i) connected += held[i]->Valid() ? 1 : 0;
    const Clock::time_point settled = std::min(full, Clock::now() + std::chrono::seconds(5));
    while (server_.OpenDescriptors() < limit - kNearLimit && Clock::now() < settled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::cout << held.size() << " connections tried at the limit of " << limit << " descriptors, "
            << connected << " connected\n";
  EXPECT_GE(server_.OpenDescriptors(), limit - kNearLimit) << "the flood did not reach the limit";
  EXPECT_TRUE(bystander.AnswersMore(20)) << "the connected client was not served at the limit";
  EXPECT_TRUE(server_.Running());

  held.clear();
  EXPECT_TRUE(bystander.AnswersMore(20));
  // Once the descriptors are back, new clients and table files work again.
  const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
  bool served = false;
  while (!served && Clock::now() < end) {
    try {
      xTConnection c(server_.Endpoint(10000));
      const sTAnswer a = c.Exchange(SqlRequest(db, "later", "CREATE TABLE later (n INTEGER)"));
      ASSERT_EQ(a.type, kAnswer) << ErrorText(a);
      served = c.Exchange(SqlRequest(db, "later", "INSERT INTO later VALUES (1)")).type == kAnswer;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(served) << "no new client served after the flood";
  EXPECT_EQ(bystander.Finish(), "");
  EXPECT_EQ(server_.Stop(), 0) << server_.Output();
}

TEST_F(ServerExhaustion, AClientThatNeverReadsIsDroppedAndTheOthersGoOn) {
  ASSERT_NO_THROW(server_.Start());
  const std::string db = server_.DataFolder();
  // Every answer to the greedy client carries the owner's 16 MiB name, more
  // than the socket buffers on both sides hold.
  const std::string owner(16 << 20, 'o');
  {
    xTConnection c(server_.Endpoint());
    const sTRequest r = LockRequest(db, owner, "big", 1);
    ASSERT_EQ(DescribeAnswer(r, c.Exchange(r)), std::vector<std::string>{"locked: true"});
  }
  xTBystander bystander(server_, db);
  const long peak_before = server_.PeakKiB();

  xTRawConnection greedy(server_.Port(), 4096);
  ASSERT_TRUE(greedy.Valid());
  const std::vector<char> frame = Frame(LockRequest(db, "greedy", "big", 1));
  // One request at a time, as a client that waits for nothing would send
  // them; two in one read would be refused as a bad frame instead.
  int sent = 0;
  while (sent < 20 && greedy.Send(frame, 2000)) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(bystander.AnswersMore(20)) << "the others were not served while one client did not read";
  // The server gives up on it, without the client ever reading: only the
  // bystander's connection is left.
  const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
  long connections = -1;
  while (Clock::now() < end && (connections = server_.Figures()["connections"]) != 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(connections, 1) << "the connection of the client that never reads stays open";
  EXPECT_TRUE(greedy.ClosedByPeer(30000));
  EXPECT_TRUE(bystander.AnswersMore(20));
  EXPECT_EQ(bystander.Finish(), "");
  const long peak = server_.PeakKiB();
  std::cout << "never-reading client: " << sent << " requests sent; peak " << peak_before << " KiB before, " << peak
            << " KiB after\n";
  EXPECT_LT(peak - peak_before, 128 * 1024) << "memory grew with the answers nobody read";
  EXPECT_NE(server_.LogText().find("send message timeout"), std::string::npos) << "the dropped client is not logged";
  EXPECT_EQ(server_.Stop(), 0) << server_.Output();
}

TEST_F(ServerExhaustion, LargestBodiesAtOnceKeepMemoryBoundedAndOthersServed) {
  const int senders = EnvNumber("TARN_BIG_BODIES", Sanitized() ? 2 : 4);
  ASSERT_NO_THROW(server_.Start());
  const std::string db = server_.DataFolder();
  xTBystander bystander(server_, db);
  ASSERT_TRUE(bystander.AnswersMore(5));
  const long peak_before = server_.PeakKiB();

  // One request of exactly the largest body: a statement far beyond what
  // the engine takes, so each is answered with an error.
  const std::string user = "big";
  const std::size_t sql_size = kMaxBodySize - (5 + db.size()) - (5 + user.size()) - 5;
  std::string sql = "SELECT '";
  sql.resize(sql_size - 1, 'x');
  sql += '\'';
  const sTRequest big = SqlRequest(db, user, sql);
  ASSERT_EQ(big.body.size(), kMaxBodySize);
  sql.clear();
  sql.shrink_to_fit();

  xTSenders sending(server_, big, senders, 120000, [&](int i, xTConnection& c, std::string& outcome) {
    // The connection serves on after its error answer.
    const sTRequest small = InitValueRequest(db, user, "big_gen" + std::to_string(i), {});
    if (DescribeAnswer(small, c.Exchange(small)) != std::vector<std::string>{"value: 1"}) {
      outcome += "; small request misanswered";
    }
  });
  EXPECT_TRUE(bystander.AnswersMore(20, std::chrono::seconds(60))) << "the others were not served meanwhile";
  const std::vector<std::string> results = sending.Join();
  EXPECT_EQ(bystander.Finish(), "");
  for (const auto& r : results) {
    EXPECT_EQ(r.rfind("error: ", 0), 0u) << r;
    EXPECT_EQ(r.find("misanswered"), std::string::npos) << r;
  }
  const long peak = server_.PeakKiB();
  const long body_kib = static_cast<long>(kMaxBodySize / 1024);
  std::cout << senders << " bodies of " << kMaxBodySize << " bytes: peak " << peak_before << " KiB before, " << peak
            << " KiB after (" << static_cast<double>(peak - peak_before) / static_cast<double>(body_kib)
            << " bodies' worth)\n";
  // A body is held once as it arrives and once while it is decoded; three
  // times each, plus room for the engine, is generous.
  if (!Sanitized()) {
    EXPECT_LT(peak - peak_before, senders * body_kib * 3 + 128 * 1024);
  }
  if (results.front().rfind("error: ", 0) == 0) std::cout << "their answer: " << results.front() << "\n";
  EXPECT_EQ(server_.Stop(), 0) << server_.Output();
}

// Statements that never end hold every executor, their clients gone but
// one: SIGINT still ends the server within 15 s (a grace for the running
// requests, then they are stopped), and the client still connected gets
// its error answer or the close.
TEST_F(ServerExhaustion, AStopEndsStatementsThatNeverEnd) {
  sTServerOptions options;
  options.exec_pool = 5;
  ASSERT_NO_THROW(server_.Start(options));
  const std::string db = server_.DataFolder();
  const std::vector<char> endless = Frame(
      SqlRequest(db, "u", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c"));
  std::vector<std::unique_ptr<xTRawConnection>> clients;
  for (int i = 0; i < options.exec_pool; ++i) {
    clients.push_back(std::make_unique<xTRawConnection>(server_.Port()));
    ASSERT_TRUE(clients.back()->Valid());
    ASSERT_TRUE(clients.back()->Send(endless));
  }
  // Every executor runs one of them once a request behind them gets no
  // answer (one that came first into the queue is answered: ask again).
  xTRawConnection behind(server_.Port());
  sTAnswer answer;
  bool all_busy = false;
  for (int i = 0; i < 20 && !all_busy; ++i) {
    ASSERT_TRUE(behind.Send(Frame(NextValueRequest(db, "u", "g"))));
    all_busy = !behind.ReceiveFrame(answer, 1000);
  }
  EXPECT_TRUE(all_busy) << "an executor stayed free";
  for (size_t i = 1; i < clients.size(); ++i) clients[i]->Close();
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(server_.Stop(std::chrono::seconds(15)), 0) << server_.Output();
  std::cout << "stopped in " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
            << " ms\n";
  if (clients[0]->ReceiveFrame(answer, 1000)) {
    EXPECT_EQ(answer.type, kErrorAnswer);
  }
}

}  // namespace
}  // namespace tarn::tool::testing
