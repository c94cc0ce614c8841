// Thread objects: start, join, finish, refusal and the attached thread.
#include "kel/kel_thread2/kel_thread2.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Runs until released, so the test sees it running and then finished.
class GatedBody : public kel::xIThreadBody {
 public:
  // arg is recorded before the wait, then Run blocks until Release. The result 40 + arg lets the
  // test check both values: Start(2) gives an exit code of 42.
  int Run(int arg) override {
    arg_ = arg;
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate covers a Release that comes before the wait, and it also covers spurious
    // wakeups.
    released_.wait(guard, [this] { return open_; });
    return 40 + arg;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    released_.notify_all();
  }
  // The field is atomic because the body thread writes it and the test thread reads it. A value of
  // -1 means Run never ran.
  std::atomic<int> arg_{-1};

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool open_ = false;
};

TEST(Thread, RunsTheBodyOnceAndJoins) {
  GatedBody body;
  std::unique_ptr<kel::xIThread> thread(kel::xIThread::Factory(&body, nullptr, kel::tpNormal));
  EXPECT_FALSE(thread->IsFinished());
  // Before Start, WaitStarted returns false instead of waiting forever.
  EXPECT_FALSE(thread->WaitStarted());
  thread->Start(2);
  EXPECT_TRUE(thread->WaitStarted());
  // The body is held at the gate, so it has started but not finished.
  EXPECT_FALSE(thread->IsFinished());
  EXPECT_THROW(thread->Start(0), kel::thread_error);
  body.Release();
  EXPECT_TRUE(thread->Join());
  EXPECT_TRUE(thread->IsFinished());
  EXPECT_EQ(body.arg_, 2);
  EXPECT_EQ(thread->ExitCode(), 42);
  // A second Join returns true at once, because joined_ is already set.
  EXPECT_TRUE(thread->Join());
}

TEST(Thread, DeletingAStartedThreadJoinsIt) {
  // The body runs until the owner says its delete has returned, a second at
  // most: a delete that joins returns after Run, one that does not wait
  // returns while Run still waits.
  struct Body : kel::xIThreadBody {
    std::mutex lock;
    std::condition_variable changed;
    bool deleted = false, returned = false;
    int Run(int) override {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait_for(guard, std::chrono::seconds(1), [this] { return deleted; });
      returned = true;
      changed.notify_all();
      return 0;
    }
  } body;
  kel::xIThread* thread = kel::xIThread::Factory(&body, nullptr, kel::tpLow);
  thread->Start(0);
  ASSERT_TRUE(thread->WaitStarted());
  // delete runs without body.lock, so Run can take the lock and return. If delete joins, returned
  // is already true when the test locks.
  delete thread;
  std::unique_lock<std::mutex> guard(body.lock);
  EXPECT_TRUE(body.returned) << "delete returned before Run had";
  body.deleted = true;
  body.changed.notify_all();
  // A thread left running ends before the body goes.
  ASSERT_TRUE(body.changed.wait_for(guard, std::chrono::seconds(30), [&] { return body.returned; }));
}

// Each case builds an object whose Start must fail. One case fails through the start fault and the
// other through the system itself.
TEST(Thread, RefusedStartsThrowAndLeaveNothingRunning) {
  GatedBody body;
  const struct {
    const char* what;
    std::function<void(kel::xIThread*&)> make;
  } cases[] = {
      {"start fault", [&](kel::xIThread*& t) {
         kel::SetThreadStartFault([] { return EAGAIN; });
         t = kel::xIThread::Factory(&body, nullptr, kel::tpNormal);
       }},
      {"stack the system cannot give", [&](kel::xIThread*& t) {
         kel::xIThreadTraits traits;
         // 2^62 bytes is beyond what pthread_attr_setstacksize or pthread_create can give, so rc
         // is non-zero.
         traits.stack_size = std::size_t(1) << 62;
         t = kel::xIThread::Factory(&body, &traits, kel::tpNormal);
       }},
  };
  for (const auto& c : cases) {
    kel::xIThread* raw = nullptr;
    c.make(raw);
    std::unique_ptr<kel::xIThread> thread(raw);
    try {
      thread->Start(0);
      ADD_FAILURE() << c.what << ": started";
    } catch (const kel::thread_error& e) {
      EXPECT_STREQ(e.what(), "create thread fail") << c.what;
      EXPECT_NE(e.code(), 0) << c.what;
    }
    // The fault is process-wide, so it is cleared after each case, before the next case or the
    // final Start can see it.
    kel::SetThreadStartFault(nullptr);
    EXPECT_FALSE(thread->IsFinished()) << c.what;
    // A refused Start leaves the object not started, so Join returns at once.
    EXPECT_TRUE(thread->Join()) << c.what;
  }
  // Without the fault the next start works.
  std::unique_ptr<kel::xIThread> thread(kel::xIThread::Factory(&body, nullptr, kel::tpNormal));
  // Start(1) gives 40 + 1, so the expected exit code is 41.
  thread->Start(1);
  body.Release();
  thread->Join();
  EXPECT_EQ(thread->ExitCode(), 41);
}

TEST(Thread, AttachGivesTheCallingThreadUntilDetach) {
  kel::xIThread* a = kel::xIThread::Attach();
  ASSERT_NE(a, nullptr);
  // A second Attach on the same thread returns the same object.
  EXPECT_EQ(kel::xIThread::Attach(), a);
  EXPECT_FALSE(a->IsFinished());
  EXPECT_THROW(a->Start(0), kel::thread_error);
  kel::xIThread* other = nullptr;
  std::thread([&other] {
    other = kel::xIThread::Attach();
    kel::xIThread::Detach();
  }).join();
  // a is still alive at this point, so the other thread's object, even though it has been freed,
  // cannot share a's address.
  EXPECT_NE(other, a);
  kel::xIThread::Detach();
}

TEST(Thread, JoinFromTheThreadItselfDoesNotHang) {
  struct SelfJoin : kel::xIThreadBody {
    kel::xIThread* self = nullptr;
    std::atomic<int> joined{-1};
    // Join runs on the body's own thread, so current_thread matches and Join returns false instead
    // of blocking.
    int Run(int) override {
      joined = self->Join() ? 1 : 0;
      return 0;
    }
  } body;
  std::unique_ptr<kel::xIThread> thread(kel::xIThread::Factory(&body, nullptr, kel::tpNormal));
  body.self = thread.get();
  thread->Start(0);
  thread->Join();
  EXPECT_EQ(body.joined, 0);
}

}  // namespace
