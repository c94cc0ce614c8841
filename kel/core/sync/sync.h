// Synchronisation objects: a recursive mutex, a manual-reset event and a
// counting semaphore behind small interfaces, a wait on several objects at
// once, a sleep, and interlocked increment and decrement.
//
// Ownership: every Factory returns a new object on the heap; the caller owns
// it and deletes it through the virtual destructor (usually with xTHolder).
// Deleting an object that another thread still waits on is the caller's bug.
//
// Threads: every operation may be called from any thread at the same time;
// the objects keep all their state behind their own locks.
//
// Errors: a failing system call throws kel::sync_obj_error, whose what() is
// one of the fixed texts ("create mutex fail", "wait event fail", ...) and
// whose code() is the errno value of the failure. Unlock, IsSet, the
// destructors and WaitMultiple never throw.
//
// Waits take milliseconds; kel::WAIT_INFINITE (0xFFFFFFFF) waits without
// limit. Timed waits run on the steady clock, so a change of the wall clock
// neither shortens nor lengthens them. Events and semaphores are one kind of
// waitable object: a wait on several returns the lowest index that is
// signalled and consumes only that one (a semaphore unit; an event stays set).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kel {

// The wait value that means "no limit".
inline constexpr std::uint32_t WAIT_INFINITE = 0xFFFFFFFFu;

// The most objects that one WaitMultiple can wait on; more make it fail.
inline constexpr std::size_t MAXIMUM_WAIT_OBJECTS = 64;

// Failure of a synchronisation system call. what() is the bare text; the
// code is kept apart and never appended to it.
class sync_obj_error : public std::runtime_error {
 public:
  sync_obj_error(const std::string& text, int code)
      : std::runtime_error(text), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The waitable object under an event or a semaphore, and the lock under a
// mutex. Both are opaque to callers; a handle is a pointer to one.
struct xTWaitable;
struct xTLockObject;
using SyncHandle = xTWaitable*;
using LockHandle = xTLockObject*;

class xISyncLockImpl {
 public:
  LockHandle m_handle = nullptr;  // null until the factory has created it
};

class xISyncWaitImpl {
 public:
  virtual SyncHandle GetHandle() = 0;

 protected:
  ~xISyncWaitImpl() = default;
};

class xISyncLock {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual xISyncLockImpl* GetLockImpl() = 0;
  virtual ~xISyncLock() = default;
};

// Recursive: the owning thread may lock again and unlocks once per lock.
class xIMutex : public xISyncLock {
 public:
  // A mutex owned by the calling thread when initially_owned is true.
  static xIMutex* Factory(bool initially_owned);
};

class xISyncWait {
 public:
  // True when the object was signalled within ms milliseconds.
  virtual bool WaitFor(const std::uint32_t& ms) = 0;
  virtual void Wait() = 0;
  virtual bool TryWait() = 0;
  virtual xISyncWaitImpl* GetWaitImpl() = 0;
  virtual ~xISyncWait() = default;
};

class xIEvent : public xISyncWait {
 public:
  virtual void Set() = 0;
};

// Stays set until Reset; waits do not reset it.
class xIManualEvent : public xIEvent {
 public:
  virtual bool IsSet() = 0;
  virtual void Reset() = 0;
  static xIManualEvent* Factory(bool initially_set);
};

// Counts up to 2147483647; each successful wait takes one unit.
class xISemaphore : public xISyncWait {
 public:
  virtual void Post() = 0;
  static xISemaphore* Factory(int initial_count);
};

// The waits behind Wait, WaitFor and TryWait, on a handle from GetHandle.
void WaitHandle(SyncHandle handle);
bool WaitHandleFor(SyncHandle handle, const std::uint32_t& ms);
bool TryWaitHandle(SyncHandle handle);

// Waits on all objects at once. Gives the index of the signalled object
// (with wait_all, 0 once all are signalled and consumed together), or -1 for
// an empty vector, a time-out, more than MAXIMUM_WAIT_OBJECTS objects, a
// null entry, or a failure. A null timeout waits without limit.
int WaitMultiple(const std::vector<xISyncWait*>& objects, const std::uint32_t* timeout,
                 bool wait_all);

void Sleep(const std::uint32_t& ms);

// Return the new value.
long AtomicIncrement(long* value);
long AtomicDecrement(long* value);

// The concrete objects, as the factories make them. One made directly, with
// no system object behind it, fails every operation with its error text
// (EINVAL) instead of crashing; Unlock and IsSet do nothing and give false.
class xTWinMutex : public xIMutex, private xISyncLockImpl {
 public:
  xTWinMutex();
  ~xTWinMutex() override;
  xTWinMutex(const xTWinMutex&) = delete;
  xTWinMutex& operator=(const xTWinMutex&) = delete;

  void Lock() override;
  void Unlock() override;
  ::kel::xISyncLockImpl* GetLockImpl() override;

 private:
  friend class xIMutex;
};

// The shared wait half of events and semaphores.
class xTWaitableBase : private xISyncWaitImpl {
 public:
  xTWaitableBase(const xTWaitableBase&) = delete;
  xTWaitableBase& operator=(const xTWaitableBase&) = delete;

 protected:
  xTWaitableBase() = default;
  ~xTWaitableBase();
  bool DoWaitFor(const std::uint32_t& ms);
  void DoWait();
  bool DoTryWait();
  ::kel::xISyncWaitImpl* DoGetWaitImpl() { return this; }
  SyncHandle GetHandle() override { return handle_; }

  SyncHandle handle_ = nullptr;
};

class xTWinManualEvent : public xIManualEvent, private xTWaitableBase {
 public:
  xTWinManualEvent() = default;
  ~xTWinManualEvent() override = default;

  bool WaitFor(const std::uint32_t& ms) override { return DoWaitFor(ms); }
  void Wait() override { DoWait(); }
  bool TryWait() override { return DoTryWait(); }
  ::kel::xISyncWaitImpl* GetWaitImpl() override { return DoGetWaitImpl(); }
  void Set() override;
  bool IsSet() override;
  void Reset() override;

 private:
  friend class xIManualEvent;
};

class xTWinSemaphore : public xISemaphore, private xTWaitableBase {
 public:
  xTWinSemaphore() = default;
  ~xTWinSemaphore() override = default;

  bool WaitFor(const std::uint32_t& ms) override { return DoWaitFor(ms); }
  void Wait() override { DoWait(); }
  bool TryWait() override { return DoTryWait(); }
  ::kel::xISyncWaitImpl* GetWaitImpl() override { return DoGetWaitImpl(); }
  void Post() override;

 private:
  friend class xISemaphore;
};

}  // namespace kel
