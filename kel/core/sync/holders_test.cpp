// Tests of counted pointers, holders and the two lock guards.
#include "kel/core/sync/holders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kel {
namespace {

// Copying any of these would give two owners of one object or two unlocks of one mutex, so the
// compile-time checks pin all three classes as non-copyable.
static_assert(!std::is_copy_constructible_v<xTHolder<xIMutex>>);
static_assert(!std::is_copy_assignable_v<xTHolder<xIMutex>>);
static_assert(!std::is_copy_constructible_v<xTLockGuard>);
static_assert(!std::is_copy_constructible_v<xTScopedLock>);
static_assert(!std::is_copy_assignable_v<xTScopedLock>);

struct Base {
  virtual ~Base() = default;
};

// Records its deletion in a shared log.
struct Tracked : Base {
  Tracked(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  ~Tracked() override { log_->push_back("delete " + name_); }
  std::vector<std::string>* log_;
  std::string name_;
};

// A null pointer still gets a count, so the copy and the assignment share it (count 1, then 2,
// then 3). Each destructor then deletes a null object, which does nothing; the test passes by not
// crashing.
TEST(SyncCountedPtrTest, NullDeletesNothing) {
  xTCountedPtr<Base> p(nullptr);
  EXPECT_EQ(p.Get(), nullptr);
  xTCountedPtr<Base> q(p);
  xTCountedPtr<Base> r;
  r = q;
}

TEST(SyncCountedPtrTest, LastCopyDeletesOnce) {
  std::vector<std::string> log;
  // On the heap so the first owner can be dropped while the copy lives. The count goes 1, then 2
  // after the copy, then 1 after the delete, and the object survives until the copy's scope ends.
  auto* first = new xTCountedPtr<Tracked>(new Tracked(&log, "a"));
  EXPECT_EQ(first->UseCount(), 1);
  {
    xTCountedPtr<Tracked> copy(*first);
    EXPECT_EQ(copy.UseCount(), 2);
    delete first;
    EXPECT_EQ(copy.UseCount(), 1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(copy->name_, "a");
  }
  EXPECT_EQ(log, std::vector<std::string>{"delete a"});
}

TEST(SyncCountedPtrTest, SelfAssignmentKeepsObject) {
  std::vector<std::string> log;
  {
    xTCountedPtr<Tracked> p(new Tracked(&log, "a"));
    auto& alias = p;
    // The early return in operator= leaves the count at 1, so the single delete happens at scope
    // end.
    p = alias;
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(p->name_, "a");
  }
  EXPECT_EQ(log.size(), 1u);
}

TEST(SyncCountedPtrTest, AssignOverLastReferenceDeletesOldFirst) {
  std::vector<std::string> log;
  xTCountedPtr<Tracked> b(new Tracked(&log, "b"));
  {
    xTCountedPtr<Tracked> a(new Tracked(&log, "a"));
    // The assignment drops a's only reference, so "a" is deleted at once. b gains a second owner,
    // which a gives back at scope end, so b's object outlives the check on the next lines.
    a = b;
    EXPECT_EQ(log, std::vector<std::string>{"delete a"});
    EXPECT_EQ(a.Get(), b.Get());
  }
  EXPECT_EQ(log.size(), 1u);  // b still has one owner
}

// The assigned-from pointer lives inside the object that the assignment
// releases: it must be copied before that object goes.
struct Node : Base {
  explicit Node(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  ~Node() override { log->push_back("delete " + name); }
  std::vector<std::string>* log;
  std::string name;
  xTCountedPtr<Node> next;
};

TEST(SyncCountedPtrTest, AssignFromMemberOfReleasedObject) {
  std::vector<std::string> log;
  xTCountedPtr<Node> head(new Node(&log, "1"));
  head->next = xTCountedPtr<Node>(new Node(&log, "2"));
  // The source is node 1's own member. operator= copies object and count and increments node 2
  // from 1 to 2 before releasing node 1. Deleting node 1 then drops its next, bringing node 2 back
  // to 1, and head holds node 2.
  head = head->next;  // deletes node 1, which held the source
  EXPECT_EQ(log, std::vector<std::string>{"delete 1"});
  ASSERT_NE(head.Get(), nullptr);
  EXPECT_EQ(head->name, "2");
}

TEST(SyncCountedPtrTest, CopiesOnManyThreadsDeleteOnce) {
  std::atomic<int> deletes{0};
  struct Counted : Base {
    explicit Counted(std::atomic<int>* d) : d(d) {}
    ~Counted() override { ++*d; }
    std::atomic<int>* d;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    {
      xTCountedPtr<Counted> shared(new Counted(&deletes));
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = shared] {
          for (int i = 0; i < 200; ++i) {
            xTCountedPtr<Counted> local(copy);
            xTCountedPtr<Counted> other;
            other = local;
          }
        });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(deletes.load(), 20);
}

struct Made : Base {
  static Made* Factory(const std::wstring& name, int mode, unsigned format) {
    auto* m = new Made;
    m->name = name;
    m->mode = mode;
    m->format = format;
    return m;
  }
  std::wstring name;
  int mode = 0;
  unsigned format = 0;
};

TEST(SyncHolderTest, OwnsAndDeletes) {
  std::vector<std::string> log;
  { xTHolder<Tracked> h(new Tracked(&log, "h")); EXPECT_EQ(h->name_, "h"); }
  EXPECT_EQ(log, std::vector<std::string>{"delete h"});
  { xTHolder<Tracked> empty(nullptr); EXPECT_EQ(empty.Get(), nullptr); }
  EXPECT_EQ(log.size(), 1u);

  // Three arguments match the requires clause through Made::Factory, not the pointer constructor.
  // The wide string, int and unsigned reach Factory forwarded unchanged.
  xTHolder<Made> made(std::wstring(L"f.txt"), 1, 0x4000000u);
  EXPECT_EQ(made->name, L"f.txt");
  EXPECT_EQ(made->mode, 1);
  EXPECT_EQ(made->format, 0x4000000u);
}

// Counts calls, to see that a guard unlocks exactly once.
struct CountingLock : xISyncLock {
  void Lock() override { ++locks; }
  void Unlock() override { ++unlocks; }
  xISyncLockImpl* GetLockImpl() override { return nullptr; }
  int locks = 0;
  int unlocks = 0;
};

struct CountingMutex : xIMutex {
  void Lock() override { ++locks; }
  void Unlock() override { ++unlocks; }
  xISyncLockImpl* GetLockImpl() override { return nullptr; }
  int locks = 0;
  int unlocks = 0;
};

// The throw leaves the guard's scope, and its destructor unlocks before the catch runs, exactly
// once.
TEST(SyncLockGuardTest, ExceptionUnlocksOnce) {
  CountingLock lock;
  try {
    xTLockGuard guard(&lock);
    EXPECT_EQ(lock.locks, 1);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.locks, 1);
  EXPECT_EQ(lock.unlocks, 1);
}

TEST(SyncLockGuardTest, GuardsARealMutexAcrossThreads) {
  // A mutex from Factory, so the guard locks a real pthread mutex. Four threads times 5000
  // increments must total 20000; a lost update under contention would show as less.
  xTHolder<xIMutex> m(xIMutex::Factory(false));
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        xTLockGuard guard(m.Get());
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
}

TEST(SyncScopedLockTest, UnlocksAtScopeEndUnlessReleased) {
  // The scoped lock never locks, so each block expects the unlock count it leaves: 1, 2, 2, then
  // 3.
  CountingMutex m;
  { xTScopedLock s(&m); }
  EXPECT_EQ(m.unlocks, 1);

  {
    xTScopedLock s(&m);
    s.Unlock();
    // The first call set released_, so this one returns early.
    s.Unlock();  // the second early unlock does nothing
    EXPECT_EQ(m.unlocks, 2);
  }
  EXPECT_EQ(m.unlocks, 2);

  {
    xTScopedLock s(&m);
    // Release sets released_ without unlocking, so the destructor skips the unlock.
    s.Release();  // stays locked past the scope
  }
  EXPECT_EQ(m.unlocks, 2);

  try {
    // The exception path still runs the destructor, which unlocks, taking the count from 2 to 3.
    xTScopedLock s(&m);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(m.unlocks, 3);
  EXPECT_EQ(m.locks, 0);  // it never locks by itself
}

}  // namespace
}  // namespace kel
