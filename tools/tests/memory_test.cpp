// The server's memory under the largest bodies of the smallest items: bool
// items, each of which is an item of the decoded body. Several connections
// send such a body at once; the peak follows the bodies (each held as it
// arrived and decoded, at most 4 times its size), and once the requests are
// done the server gives the memory back. TARN_BOOL_BODIES sets how many
// connections send at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kel/serialize/serialize.h"
#include "tools/tarnproto/tarn_client.h"
#include "tools/tests/server_process.h"

namespace tarn::tool::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A statement request whose body is the largest there is: the database and
// the user, then bool items where the statement's text should be.
sTRequest BoolBody(const std::string& db) {
  kel::xTOutSerialize head;
  std::string user = "bools";
  head << db << user;
  std::vector<char> body;
  head.GetSeriatedData(body);
  // Bool records are two bytes: the user name evens out the rest.
  if ((kMaxBodySize - body.size()) % 2 != 0) {
    kel::xTOutSerialize evened;
    evened << db << (user + "x");
    body.clear();
    evened.GetSeriatedData(body);
  }
  body.reserve(kMaxBodySize);
  while (body.size() < kMaxBodySize) {
    body.push_back(0x01);
    body.push_back(0x01);
  }
  return {kExecSql, 0, std::move(body)};
}

// Waits (bounded) until the server's resident memory is at most `kib`; the
// last figure read.
long ResidentFallsTo(const xTServerProcess& server, long kib, std::chrono::seconds bound) {
  const Clock::time_point end = Clock::now() + bound;
  long now = server.ResidentKiB();
  while (now > kib && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = server.ResidentKiB();
  }
  return now;
}

TEST(ServerMemory, BoolBodiesAtOnceStayBoundedAndAreGivenBack) {
  const int senders = EnvNumber("TARN_BOOL_BODIES", Sanitized() ? 2 : 4);
  xTServerProcess server;
  sTServerOptions options;
  options.tail_timeout_ms = 120000;
  ASSERT_NO_THROW(server.Start(options));
  const std::string db = server.DataFolder();
  {
    xTConnection warm(server.Endpoint(30000));
    const sTRequest r = InitValueRequest(db, "warm", "warm_gen", {});
    ASSERT_EQ(DescribeAnswer(r, warm.Exchange(r)), std::vector<std::string>{"value: 1"});
  }
  const long peak_before = server.PeakKiB();
  const long resident_before = server.ResidentKiB();

  const sTRequest big = BoolBody(db);
  ASSERT_EQ(big.body.size(), kMaxBodySize);
  // The body decodes whole; the statement's text is then a bool.
  const std::vector<std::string> results = xTSenders(server, big, senders, 240000).Join();
  for (const auto& r : results) EXPECT_NE(r.find("type mismatch"), std::string::npos) << r;

  const long body_kib = static_cast<long>(kMaxBodySize / 1024);
  const long peak = server.PeakKiB();
  // Given back: within a bound of what it held before the load.
  const long after = ResidentFallsTo(server, resident_before + 64 * 1024, std::chrono::seconds(30));
  std::cout << senders << " bodies of " << kMaxBodySize << " bytes of bool items: peak " << peak_before
            << " KiB before, " << peak << " KiB after (" << static_cast<double>(peak - peak_before) / body_kib
            << " bodies' worth); resident " << resident_before << " KiB before, " << after << " KiB after the load\n";
  if (!Sanitized()) {
    // Each body as it arrived, the decoded form (4 times) of those that the
    // executors hold at once, and room.
    const long decoding = std::min(senders, options.exec_pool);
    EXPECT_LT(peak - peak_before, senders * body_kib + decoding * body_kib * 4 + 256 * 1024);
    EXPECT_LE(after, resident_before + 64 * 1024);
  }
  // Still serving.
  xTConnection after_load(server.Endpoint(30000));
  const sTRequest r = NextValueRequest(db, "warm", "warm_gen");
  EXPECT_EQ(DescribeAnswer(r, after_load.Exchange(r)), (std::vector<std::string>{"unknown: false", "value: 2"}));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace tarn::tool::testing
