// The request queue: order across connections, one wake per request, and
// the references it holds.
#include "server/protocol/request_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// Counts its live instances through the shared atomic, so a test can see when the queue and every
// other holder have released a message.
class CountedMessage : public xIMessage {
 public:
  explicit CountedMessage(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  ~CountedMessage() override { --*alive_; }
  int GetType() const override { return 3; }
  const char* GetData() const override { return nullptr; }
  const char* GetDataEnd() const override { return nullptr; }
  void AppendData(const kel::xTSeriatedBuff&) override {}
  void Send(kel::xIClientSocket&) override {}

 private:
  std::atomic<int>* alive_;
};

sTRequest Request(int client, std::atomic<int>* alive) {
  sTRequest r;
  r.client_id = client;
  // request_no is the client times 10 (client 3 gives 30), so each popped request shows that its
  // own fields came back with it.
  r.request_no = static_cast<unsigned>(client) * 10;
  r.message = kel::xTCountedPtr<xIMessage>(new CountedMessage(alive));
  return r;
}

TEST(RequestQueue, PushOrderAcrossConnectionsAndOneUnitPerRequest) {
  std::atomic<int> alive{0};
  xTRequestQueue queue;
  EXPECT_FALSE(queue.GetSemaphore()->TryWait());  // starts at 0
  for (int client : {3, 1, 2}) queue.Push(Request(client, &alive));
  EXPECT_EQ(alive, 3);
  for (int client : {3, 1, 2}) {
    ASSERT_TRUE(queue.GetSemaphore()->TryWait());
    sTRequest r = queue.Pop();
    EXPECT_EQ(r.client_id, client);
    EXPECT_EQ(r.request_no, static_cast<unsigned>(client) * 10);
    EXPECT_EQ(r.message.UseCount(), 1);  // the queue has let go of it
  }
  EXPECT_FALSE(queue.GetSemaphore()->TryWait());
  EXPECT_EQ(alive, 0);
}

TEST(RequestQueue, DestroyedWithRequestsReleasesEachOnce) {
  std::atomic<int> alive{0};
  kel::xTCountedPtr<xIMessage> kept;
  {
    xTRequestQueue queue;
    queue.Push(Request(1, &alive));
    queue.Push(Request(2, &alive));
    ASSERT_TRUE(queue.GetSemaphore()->TryWait());
    // Only the first request is popped; the second stays queued until the scope ends, so
    // afterwards alive can only be 1.
    kept = queue.Pop().GetMessage();
  }
  EXPECT_EQ(alive, 1);  // the popped one lives on with its holder
  kept = kel::xTCountedPtr<xIMessage>();
  EXPECT_EQ(alive, 0);
}

TEST(RequestQueue, EachRequestWakesOneWaiter) {
  std::atomic<int> alive{0};
  xTRequestQueue queue;
  kel::xTHolder<kel::xIManualEvent> stop(kel::xIManualEvent::Factory(false));
  std::atomic<int> taken{0};
  std::vector<std::thread> executors;
  for (int i = 0; i < 4; ++i) {
    executors.emplace_back([&] {
      const std::vector<kel::xISyncWait*> wait{stop.Get(), queue.GetSemaphore()};
      // The loop goes on only while the wait reports index 1, the semaphore, so each unit taken
      // leads to exactly one Pop and index 0, the stop event, ends it.
      while (kel::WaitMultiple(wait, nullptr, false) == 1) {
        queue.Pop();
        ++taken;
      }
    });
  }
  for (int i = 0; i < 100; ++i) queue.Push(Request(i + 1, &alive));
  while (alive != 0) std::this_thread::yield();
  // Stop is set only after every popped request has been destroyed, so all 100 Pops are done; join
  // then waits for each thread's last increment.
  stop->Set();
  for (auto& t : executors) t.join();
  EXPECT_EQ(taken, 100);
  // No unit is left over: 100 posts matched 100 waits.
  EXPECT_FALSE(queue.GetSemaphore()->TryWait());
}

}  // namespace
}  // namespace tarn
