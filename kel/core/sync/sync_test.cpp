// Tests of the mutex, event, semaphore and the waits, single- and
// multi-threaded.
#include "kel/core/sync/sync.h"
#include "kel/core/sync/sync_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kel {
namespace {

template <class T>
using Owned = std::unique_ptr<T>;

// Waits (bounded, 20 s) until `count` gives `n`.
bool Reaches(int (*count)(), int n) {
  for (int i = 0; i < 4000; ++i) {
    if (count() == n) return true;
    Sleep(5);
  }
  return false;
}
// Until `n` waiters sleep in the whole process.
bool Asleep(int n) { return Reaches(SyncSleepingWaiters, n); }
// Until `n` threads are blocked in a mutex's Lock.
bool BlockedLockers(int n) { return Reaches(SyncBlockedLockers, n); }

// Another thread's Lock of `m` that blocks until `m` is released; `got` tells
// when it has it.
class xTContender {
 public:
  explicit xTContender(xIMutex& m)
      : thread_([this, &m] {
          m.Lock();
          got_ = true;
          m.Unlock();
        }) {}
  ~xTContender() {
    if (thread_.joinable()) thread_.join();
  }
  bool Got() const { return got_; }
  void Join() { thread_.join(); }

 private:
  std::atomic<bool> got_{false};
  std::thread thread_;
};

TEST(SyncMutexTest, RecursiveLockNeedsAsManyUnlocks) {
  Owned<xIMutex> m(xIMutex::Factory(false));
  EXPECT_TRUE(SyncProbeLock(*m));
  m->Lock();
  m->Lock();  // must not block
  EXPECT_FALSE(SyncProbeLock(*m));
  m->Unlock();
  EXPECT_FALSE(SyncProbeLock(*m)) << "one Unlock of two released it";
  m->Lock();
  m->Unlock();
  m->Unlock();
  EXPECT_TRUE(SyncProbeLock(*m));

  // A thread blocked in Lock gets it with the last Unlock only.
  m->Lock();
  m->Lock();
  xTContender other(*m);
  ASSERT_TRUE(BlockedLockers(1));
  m->Unlock();
  EXPECT_FALSE(SyncProbeLock(*m));
  EXPECT_FALSE(other.Got());
  m->Unlock();
  other.Join();
  EXPECT_TRUE(other.Got());
  EXPECT_EQ(SyncBlockedLockers(), 0);
}

TEST(SyncMutexTest, InitiallyOwnedBlocksOthers) {
  Owned<xIMutex> m(xIMutex::Factory(true));
  EXPECT_FALSE(SyncProbeLock(*m));
  xTContender other(*m);
  ASSERT_TRUE(BlockedLockers(1));
  EXPECT_FALSE(other.Got());
  m->Unlock();
  other.Join();
  EXPECT_TRUE(other.Got());
  EXPECT_TRUE(SyncProbeLock(*m));
  EXPECT_NE(m->GetLockImpl(), nullptr);
  EXPECT_NE(m->GetLockImpl()->m_handle, nullptr);
}

TEST(SyncMutexTest, AbandonedMutexThrowsAndIsLeftFree) {
  Owned<xIMutex> m(xIMutex::Factory(false));
  std::thread([&] { m->Lock(); }).join();  // ends while holding it

  try {
    m->Lock();
    FAIL() << "expected wait mutex fail";
  } catch (const sync_obj_error& e) {
    EXPECT_STREQ(e.what(), "wait mutex fail");
    EXPECT_EQ(e.code(), EOWNERDEAD);
  }
  // The failed Lock must not have left this thread holding it.
  EXPECT_TRUE(SyncProbeLock(*m));
  xTContender other(*m);
  other.Join();
  EXPECT_TRUE(other.Got());
  m->Lock();  // usable again
  m->Unlock();
}

TEST(SyncMutexTest, DeletingAHeldOrAbandonedMutexIsSafe) {
  xIMutex* m = xIMutex::Factory(true);
  m->Lock();
  delete m;  // by its holder

  xIMutex* abandoned = xIMutex::Factory(false);
  std::thread([&] { abandoned->Lock(); }).join();
  delete abandoned;  // freed, not leaked (the leak checker would tell)

  // Unlock by a thread that does not hold it does nothing.
  Owned<xIMutex> held(xIMutex::Factory(true));
  std::thread([&] { held->Unlock(); }).join();
  EXPECT_FALSE(SyncProbeLock(*held));
  xTContender other(*held);
  ASSERT_TRUE(BlockedLockers(1));
  std::thread([&] { held->Unlock(); }).join();
  EXPECT_FALSE(SyncProbeLock(*held));
  EXPECT_FALSE(other.Got());
  held->Unlock();
  other.Join();
  EXPECT_TRUE(other.Got());
}

TEST(SyncEventTest, ResetEventTimesOutAtOnce) {
  Owned<xIManualEvent> e(xIManualEvent::Factory(false));
  EXPECT_FALSE(e->TryWait());
  EXPECT_FALSE(e->WaitFor(0));
  EXPECT_FALSE(e->IsSet());
  EXPECT_FALSE(e->WaitFor(10));
}

TEST(SyncEventTest, SetStaysSetUntilReset) {
  Owned<xIManualEvent> e(xIManualEvent::Factory(false));
  e->Set();
  EXPECT_TRUE(e->IsSet());
  EXPECT_TRUE(e->IsSet());
  e->Wait();  // returns at once
  EXPECT_TRUE(e->TryWait());
  EXPECT_TRUE(e->WaitFor(0));
  e->Reset();
  EXPECT_FALSE(e->IsSet());
  EXPECT_FALSE(e->TryWait());

  Owned<xIManualEvent> set(xIManualEvent::Factory(true));
  EXPECT_TRUE(set->IsSet());
}

TEST(SyncEventTest, WaitForWakesWhenSetByAnotherThread) {
  Owned<xIManualEvent> e(xIManualEvent::Factory(false));
  std::thread setter([&] {
    EXPECT_TRUE(Asleep(1));
    e->Set();
  });
  EXPECT_TRUE(e->WaitFor(10000));
  setter.join();

  // Infinite as a value waits without limit too.
  e->Reset();
  std::thread setter2([&] {
    EXPECT_TRUE(Asleep(1));
    e->Set();
  });
  EXPECT_TRUE(e->WaitFor(WAIT_INFINITE));
  setter2.join();
}

TEST(SyncSemaphoreTest, CountsUnits) {
  Owned<xISemaphore> s(xISemaphore::Factory(2));
  EXPECT_TRUE(s->TryWait());
  EXPECT_TRUE(s->WaitFor(0));
  EXPECT_FALSE(s->TryWait());
  s->Post();
  s->Wait();
  EXPECT_FALSE(s->WaitFor(5));
}

TEST(SyncSemaphoreTest, PostAtMaximumThrows) {
  Owned<xISemaphore> s(xISemaphore::Factory(0x7FFFFFFF));
  try {
    s->Post();
    FAIL() << "expected post semaphore fail";
  } catch (const sync_obj_error& e) {
    EXPECT_STREQ(e.what(), "post semaphore fail");
    EXPECT_EQ(e.code(), EOVERFLOW);
  }
  // The failed post changed nothing: one wait takes a unit.
  EXPECT_TRUE(s->TryWait());
  s->Post();
}

TEST(SyncSemaphoreTest, NegativeInitialCountFailsToCreate) {
  try {
    Owned<xISemaphore> s(xISemaphore::Factory(-1));
    FAIL() << "expected create semaphore fail";
  } catch (const sync_obj_error& e) {
    EXPECT_STREQ(e.what(), "create semaphore fail");
    EXPECT_EQ(e.code(), EINVAL);
  }
}

TEST(SyncErrorTest, TextHasNoCodeAndCopiesKeepBoth) {
  try {
    WaitHandle(nullptr);
    FAIL() << "expected wait event fail";
  } catch (const sync_obj_error& e) {
    EXPECT_STREQ(e.what(), "wait event fail");
    EXPECT_EQ(e.code(), EINVAL);
    sync_obj_error copy(e);
    EXPECT_STREQ(copy.what(), "wait event fail");
    EXPECT_EQ(copy.code(), EINVAL);
  }
  EXPECT_THROW(WaitHandleFor(nullptr, 0), sync_obj_error);
  EXPECT_THROW(TryWaitHandle(nullptr), sync_obj_error);
  // A sync error reaches general handlers as a standard exception.
  EXPECT_THROW(WaitHandle(nullptr), std::runtime_error);
}

// Every failure text, with the system's code, through injected failures.
TEST(SyncErrorTest, EveryFailureText) {
  Owned<xIMutex> m(xIMutex::Factory(false));
  Owned<xIManualEvent> e(xIManualEvent::Factory(false));
  Owned<xISemaphore> s(xISemaphore::Factory(0));
  struct Case {
    const char* text;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"create mutex fail", [] { delete xIMutex::Factory(false); }},
      {"create event fail", [] { delete xIManualEvent::Factory(true); }},
      {"create semaphore fail", [] { delete xISemaphore::Factory(1); }},
      {"wait mutex fail", [&] { m->Lock(); }},
      {"wait event fail", [&] { e->Wait(); }},
      {"wait event fail", [&] { e->WaitFor(10); }},
      {"wait event fail", [&] { s->TryWait(); }},
      {"set event fail", [&] { e->Set(); }},
      {"reset event fail", [&] { e->Reset(); }},
      {"post semaphore fail", [&] { s->Post(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InjectSyncFailure(EAGAIN);
    try {
      c.call();
      ADD_FAILURE() << "no throw";
    } catch (const sync_obj_error& err) {
      EXPECT_STREQ(err.what(), c.text);
      EXPECT_EQ(err.code(), EAGAIN);
    }
  }
  // Nothing was changed by the failed calls, and the objects still work.
  EXPECT_FALSE(e->IsSet());
  EXPECT_FALSE(s->TryWait());
  m->Lock();
  m->Unlock();
  // Failures of WaitMultiple and IsSet are results, not exceptions.
  e->Set();
  InjectSyncFailure(EAGAIN);
  EXPECT_FALSE(e->IsSet());
  const std::uint32_t zero = 0;
  InjectSyncFailure(EAGAIN);
  EXPECT_EQ(WaitMultiple({e.get()}, &zero, false), -1);
  EXPECT_EQ(WaitMultiple({e.get()}, &zero, false), 0);
}

// Objects made without their factory hold no system object: every call
// reports its failure text, none dereferences the missing handle.
TEST(SyncErrorTest, ObjectsMadeWithoutFactoryFailCleanly) {
  xTWinMutex m;
  xTWinManualEvent e;
  xTWinSemaphore s;
  struct Case {
    const char* text;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"wait mutex fail", [&] { m.Lock(); }},
      {"wait event fail", [&] { e.Wait(); }},
      {"wait event fail", [&] { e.WaitFor(0); }},
      {"wait event fail", [&] { s.TryWait(); }},
      {"set event fail", [&] { e.Set(); }},
      {"reset event fail", [&] { e.Reset(); }},
      {"post semaphore fail", [&] { s.Post(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.call();
      ADD_FAILURE() << "no throw";
    } catch (const sync_obj_error& err) {
      EXPECT_STREQ(err.what(), c.text);
      EXPECT_EQ(err.code(), EINVAL);
    }
  }
  m.Unlock();
  EXPECT_FALSE(e.IsSet());
  const std::uint32_t zero = 0;
  EXPECT_EQ(WaitMultiple({&e, &s}, &zero, false), -1);
}

TEST(SyncErrorTest, EventAndSemaphoreShareTheWaitFunctions) {
  Owned<xIManualEvent> e(xIManualEvent::Factory(true));
  Owned<xISemaphore> s(xISemaphore::Factory(1));
  EXPECT_TRUE(TryWaitHandle(e->GetWaitImpl()->GetHandle()));
  EXPECT_TRUE(WaitHandleFor(s->GetWaitImpl()->GetHandle(), 0));
  EXPECT_FALSE(TryWaitHandle(s->GetWaitImpl()->GetHandle()));
}

TEST(SyncWaitMultipleTest, SingleThreadedCases) {
  Owned<xIManualEvent> a(xIManualEvent::Factory(false));
  Owned<xIManualEvent> b(xIManualEvent::Factory(false));
  std::vector<xISyncWait*> both{a.get(), b.get()};
  const std::uint32_t zero = 0;
  const std::uint32_t ten = 10;

  EXPECT_EQ(WaitMultiple({}, nullptr, false), -1);  // empty: at once, even unbounded
  EXPECT_EQ(WaitMultiple(both, &zero, false), -1);
  EXPECT_EQ(WaitMultiple(both, &ten, false), -1);
  b->Set();
  EXPECT_EQ(WaitMultiple(both, &zero, false), 1);
  a->Set();
  EXPECT_EQ(WaitMultiple(both, &zero, false), 0);  // lowest index
  EXPECT_EQ(WaitMultiple(both, &zero, true), 0);
  EXPECT_EQ(WaitMultiple({a.get(), nullptr}, &zero, false), -1);
}

TEST(SyncWaitMultipleTest, ConsumesOnlyTheReturnedSemaphore) {
  Owned<xISemaphore> s0(xISemaphore::Factory(1));
  Owned<xISemaphore> s1(xISemaphore::Factory(1));
  std::vector<xISyncWait*> both{s0.get(), s1.get()};
  const std::uint32_t zero = 0;
  EXPECT_EQ(WaitMultiple(both, &zero, false), 0);
  EXPECT_EQ(WaitMultiple(both, &zero, false), 1);
  EXPECT_EQ(WaitMultiple(both, &zero, false), -1);
}

TEST(SyncWaitMultipleTest, WaitAllTakesNothingUntilAllAreSignalled) {
  Owned<xIManualEvent> e(xIManualEvent::Factory(true));
  Owned<xISemaphore> s(xISemaphore::Factory(0));
  std::vector<xISyncWait*> both{e.get(), s.get()};
  const std::uint32_t zero = 0;
  EXPECT_EQ(WaitMultiple(both, &zero, true), -1);
  s->Post();
  EXPECT_EQ(WaitMultiple(both, &zero, true), 0);
  EXPECT_FALSE(s->TryWait());  // consumed by the wait
  EXPECT_TRUE(e->IsSet());     // an event stays set
  // The same object twice cannot be waited for all.
  s->Post();
  EXPECT_EQ(WaitMultiple({s.get(), s.get()}, &zero, true), -1);
  EXPECT_EQ(WaitMultiple({s.get(), s.get()}, &zero, false), 0);
}

TEST(SyncWaitMultipleTest, SixtyFourObjectsAtMost) {
  std::vector<Owned<xIManualEvent>> events;
  std::vector<xISyncWait*> waits;
  for (int i = 0; i < 65; ++i) {
    events.emplace_back(xIManualEvent::Factory(false));
    waits.push_back(events.back().get());
  }
  events[64]->Set();
  const std::uint32_t zero = 0;
  EXPECT_EQ(WaitMultiple(waits, &zero, false), -1);  // 65: fails
  EXPECT_EQ(WaitMultiple(waits, nullptr, false), -1);
  waits.pop_back();
  events[63]->Set();
  EXPECT_EQ(WaitMultiple(waits, &zero, false), 63);
}

TEST(SyncWaitMultipleTest, UnboundedWaitWakesOnSignalFromAnotherThread) {
  Owned<xIManualEvent> stop(xIManualEvent::Factory(false));
  Owned<xISemaphore> work(xISemaphore::Factory(0));
  std::thread poster([&] {
    EXPECT_TRUE(Asleep(1));
    work->Post();
  });
  EXPECT_EQ(WaitMultiple({stop.get(), work.get()}, nullptr, false), 1);
  poster.join();

  const std::uint32_t limit = 10000;
  std::thread stopper([&] {
    EXPECT_TRUE(Asleep(1));
    stop->Set();
  });
  EXPECT_EQ(WaitMultiple({stop.get(), work.get()}, &limit, false), 0);
  stopper.join();
}

// The executors' pattern: wait on {stop, queue semaphore}, take one request
// per index 1, end at index 0. Every posted unit must be taken exactly once.
TEST(SyncWaitMultipleTest, ProducersAndConsumersLoseNoUnit) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kConsumers = 4;
  Owned<xIManualEvent> stop(xIManualEvent::Factory(false));
  Owned<xISemaphore> queue(xISemaphore::Factory(0));
  Owned<xIMutex> lock(xIMutex::Factory(false));
  long pending = 0;
  std::atomic<int> taken{0};

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      std::vector<xISyncWait*> objs{stop.get(), queue.get()};
      while (WaitMultiple(objs, nullptr, false) == 1) {
        lock->Lock();
        ASSERT_GT(pending, 0);
        --pending;
        lock->Unlock();
        ++taken;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        lock->Lock();
        ++pending;
        lock->Unlock();
        queue->Post();
      }
    });
  }
  for (auto& t : producers) t.join();
  // Drain, bounded: at most 20 s.
  for (int i = 0; i < 2000 && taken.load() < kProducers * kPerProducer; ++i) Sleep(10);
  stop->Set();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), kProducers * kPerProducer);
  EXPECT_EQ(pending, 0);
  EXPECT_FALSE(queue->TryWait());
}

TEST(SyncWaitMultipleTest, TimedWaitersRaceWithPosts) {
  Owned<xISemaphore> s0(xISemaphore::Factory(0));
  Owned<xISemaphore> s1(xISemaphore::Factory(0));
  std::atomic<int> got{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      const std::uint32_t ms = 1;
      std::vector<xISyncWait*> objs{s0.get(), s1.get()};
      while (!done) {
        if (WaitMultiple(objs, &ms, false) >= 0) ++got;
      }
    });
  }
  for (int i = 0; i < 1000; ++i) (i % 2 ? s1 : s0)->Post();
  for (int i = 0; i < 2000 && got.load() < 1000; ++i) Sleep(10);
  done = true;
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), 1000);
}

// A pool of executors on {own stop, one queue}: one post wakes one of them,
// not the whole pool.
TEST(SyncWaitMultipleTest, OnePostWakesOneWaiter) {
  constexpr int kWaiters = 5;
  Owned<xISemaphore> queue(xISemaphore::Factory(0));
  std::vector<Owned<xIManualEvent>> stops;
  for (int i = 0; i < kWaiters; ++i) stops.emplace_back(xIManualEvent::Factory(false));
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      std::vector<xISyncWait*> objs{stops[static_cast<std::size_t>(i)].get(), queue.get()};
      while (WaitMultiple(objs, nullptr, false) == 1) ++taken;
    });
  }
  ASSERT_TRUE(Asleep(kWaiters));
  for (int round = 1; round <= 3; ++round) {
    const long before = SyncWakeups();
    queue->Post();
    for (int i = 0; i < 4000 && taken.load() < round; ++i) Sleep(5);
    ASSERT_EQ(taken.load(), round);
    ASSERT_TRUE(Asleep(kWaiters)) << "round " << round;
    EXPECT_EQ(SyncWakeups() - before, 1) << "round " << round;
  }
  for (auto& s : stops) s->Set();
  for (auto& t : waiters) t.join();
}

// Waiters that leave through their own stop while units are posted pass
// the wake on: once all have settled, no unit is left beside a sleeper.
TEST(SyncWaitMultipleTest, AWaiterThatLeavesPassesTheUnitOn) {
  constexpr int kWaiters = 8;
  constexpr int kUnits = 4;
  for (int round = 0; round < 50; ++round) {
    Owned<xISemaphore> queue(xISemaphore::Factory(0));
    std::vector<Owned<xIManualEvent>> stops;
    for (int i = 0; i < kWaiters; ++i) stops.emplace_back(xIManualEvent::Factory(false));
    std::atomic<int> left{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        std::vector<xISyncWait*> objs{stops[static_cast<std::size_t>(i)].get(), queue.get()};
        WaitMultiple(objs, nullptr, false);
        ++left;
      });
    }
    ASSERT_TRUE(Asleep(kWaiters));
    // Half of them are told to stop while the units are posted.
    std::thread stopper([&] {
      for (int i = 0; i < kWaiters; i += 2) stops[static_cast<std::size_t>(i)]->Set();
    });
    for (int i = 0; i < kUnits; ++i) queue->Post();
    stopper.join();
    // Settled: every waiter asleep or gone, for a while.
    int settled = 0;
    int asleep = 0;
    for (int i = 0; i < 4000 && settled < 10; ++i) {
      Sleep(2);
      asleep = SyncSleepingWaiters();
      settled = asleep + left.load() == kWaiters ? settled + 1 : 0;
    }
    ASSERT_EQ(settled, 10);
    for (auto& s : stops) s->Set();  // the sleepers leave by their stop
    for (auto& t : waiters) t.join();
    long rest = 0;
    while (queue->TryWait()) ++rest;
    ASSERT_FALSE(asleep > 0 && rest > 0) << asleep << " asleep beside " << rest << " units, round " << round;
  }
}

TEST(SyncMiscTest, SleepWaitsAtLeastTheTime) {
  auto start = std::chrono::steady_clock::now();
  Sleep(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(SyncMiscTest, AtomicCountsFromManyThreads) {
  long value = 0;
  EXPECT_EQ(AtomicIncrement(&value), 1);
  EXPECT_EQ(AtomicDecrement(&value), 0);
  EXPECT_EQ(AtomicDecrement(&value), -1);
  value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        AtomicIncrement(&value);
        AtomicIncrement(&value);
        AtomicDecrement(&value);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(value, 40000);
}

}  // namespace
}  // namespace kel
