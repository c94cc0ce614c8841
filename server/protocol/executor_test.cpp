// The executor pool's Check: executors that ended are removed and reported,
// and a pool with none left fails the check.
#include "server/protocol/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "kel/core/sync/sync.h"
#include "server/config/errors.h"
#include "server/protocol/road_test_util.h"

namespace tarn {
namespace {

// An executor host whose first `failing` executors cannot start: their
// trace log cannot be had, as when one of their own objects fails.
class StartFailingHost : public xIExecutorHost {
 public:
  explicit StartFailingHost(int failing) : host_("[Server]\nPort=0\n"), failing_(failing) {}

  xTLog& GetLog() override { return host_.GetLog(); }
  xIStat* GetStat() override { return host_.GetStat(); }
  xTRequestQueue* GetRequestQueue() override { return &queue_; }
  kel::xTCountedPtr<xIDatabase> OpenDatabase(const std::string& folder) override {
    throw db_error("no database here: " + folder);
  }
  void PostAnswer(int, unsigned, const kel::xTCountedPtr<xIMessage>&) override {}
  kel::xILogFileStream* GetTraceLog() override {
    if (calls_++ < failing_) throw kel::sync_obj_error("event failed", 22);
    return nullptr;
  }

  road::TestHost host_;

 private:
  xTRequestQueue queue_;
  int failing_;
  std::atomic<int> calls_{0};
};

// Calls Check until `done` holds for what it did (bounded).
bool CheckUntil(xIExecutorPool& pool, const std::function<bool(const char* thrown)>& done) {
  return road::WaitUntil([&] {
    try {
      pool.Check();
      return done(nullptr);
    } catch (const srv_error& e) {
      return done(e.what());
    }
  });
}

TEST(ExecutorPool, EndedExecutorsAreRemovedAndReported) {
  StartFailingHost host(1);
  std::unique_ptr<xIExecutorPool> pool(xIExecutorPool::Factory(&host, 3));
  ASSERT_TRUE(CheckUntil(*pool, [&](const char* thrown) {
    EXPECT_EQ(thrown, nullptr);
    return host.host_.Count("1 ended executor(s) removed from the pool of 3.") == 1;
  })) << host.host_.LogText();
  EXPECT_EQ(host.host_.Count("ended with an error: event failed"), 1);
  pool->Check();  // nothing more to remove, nothing more reported
  EXPECT_EQ(host.host_.Count("removed from the pool"), 1);
}

TEST(ExecutorPool, NoExecutorLeftFailsTheCheck) {
  StartFailingHost host(3);
  std::unique_ptr<xIExecutorPool> pool(xIExecutorPool::Factory(&host, 3));
  std::string failure;
  ASSERT_TRUE(CheckUntil(*pool, [&](const char* thrown) {
    if (thrown != nullptr) failure = thrown;
    return thrown != nullptr;
  }));
  EXPECT_EQ(failure, "All 3 executors have ended.");
  EXPECT_THROW(pool->Check(), srv_error);
}

// The dispatch reaches its executor only as its dispatch host, whose log is
// the server log of the executor's host.
TEST(Executor, IsTheDispatchHostWithTheServerLog) {
  StartFailingHost host(0);
  xTRequestExecutor executor(&host, 1);
  xIRequestDispatchHost& dispatch_host = executor;
  EXPECT_EQ(&dispatch_host.GetLog(), &host.GetLog());
  executor.Stop();
}

}  // namespace
}  // namespace tarn
