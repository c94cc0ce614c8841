// Statistics: wrapping counters and the up-time on a steady clock of the test.
#include "server/config/stat.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

TEST(Stat, StartsAtZeroAndCountersWrapLikeInts) {
  std::unique_ptr<tarn::xIStat> stat(tarn::xIStat::Factory());
  EXPECT_EQ(stat->GetStartTime().value(), 0);
  EXPECT_EQ(stat->GetUptime(), 0);
  using Get = int (tarn::xIStat::*)();
  using Set = void (tarn::xIStat::*)(int);
  using Inc = void (tarn::xIStat::*)();
  const struct {
    Get get;
    Set set;
    Inc inc;
  } counters[] = {
      {&tarn::xIStat::GetRequestCount, &tarn::xIStat::SetRequestCount, &tarn::xIStat::IncRequestCount},
      {&tarn::xIStat::GetHttpRequestCount, &tarn::xIStat::SetHttpRequestCount,
       &tarn::xIStat::IncHttpRequestCount},
      {&tarn::xIStat::GetErrorCount, &tarn::xIStat::SetErrorCount, &tarn::xIStat::IncErrorCount},
  };
  // Each counter with an increment goes 0, then 1; INT_MAX plus one wraps to INT_MIN, and -1 plus
  // one gives 0.
  for (const auto& c : counters) {
    EXPECT_EQ(((*stat).*c.get)(), 0);
    ((*stat).*c.inc)();
    EXPECT_EQ(((*stat).*c.get)(), 1);
    ((*stat).*c.set)(INT_MAX);
    ((*stat).*c.inc)();
    EXPECT_EQ(((*stat).*c.get)(), INT_MIN);
    ((*stat).*c.set)(-1);
    ((*stat).*c.inc)();
    EXPECT_EQ(((*stat).*c.get)(), 0);
  }
  // Connect and database counts only have set and get; a negative value comes back unchanged.
  stat->SetConnectCount(3);
  stat->SetDbCount(-2);
  EXPECT_EQ(stat->GetConnectCount(), 3);
  EXPECT_EQ(stat->GetDbCount(), -2);
}

TEST(Stat, UptimeRunsOnTheSteadyClockWhateverTheWallClockSays) {
  std::int64_t now_ms = 50000;
  // The clock is the test's variable, so time moves only when the test adds to it; the wall times
  // passed to SetStartTime play no part in the uptime.
  tarn::xTStat stat([&now_ms] { return now_ms; });
  stat.IncErrorCount();
  stat.SetStartTime(kel::xTChrono(1000000));
  now_ms += 61230;
  // 61230 ms after the start is 6123 hundredths.
  EXPECT_EQ(stat.GetUptime(), 6123);
  // A restart moves the start on and keeps the counters.
  stat.SetStartTime(kel::xTChrono(5));  // the wall clock went back
  EXPECT_EQ(stat.GetStartTime().value(), 5);
  EXPECT_EQ(stat.GetUptime(), 0);
  now_ms += 10;
  // The second start counts from the steady reading at that moment, so 10 ms later the uptime is
  // 1, and the error counted earlier is kept.
  EXPECT_EQ(stat.GetUptime(), 1);
  EXPECT_EQ(stat.GetErrorCount(), 1);
}

}  // namespace
