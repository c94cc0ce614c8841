// Synchronisation objects on pthreads.
//
// Each waitable object (event or semaphore) has its own mutex, its state and
// the list of threads that wait on it. A waiter brings its own condition
// variable and registers it with every object it waits on, so one Set wakes
// exactly the threads that may care, and one Post one thread. Objects of one
// wait are always locked in address order, and an object's lock is always
// taken before a waiter's, so a multi-object wait cannot deadlock with a
// signaller.
#include "kel/core/sync/sync.h"
#include "kel/core/sync/sync_testing.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <utility>

namespace kel {

namespace {

constexpr long kSemaphoreMax = 0x7FFFFFFF;

enum class WaitKind { kEvent, kSemaphore };

// Result of the common wait, besides an index of 0 or more.
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;

struct Waiter {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool woken = false;
  bool all = false;     // waits for all its objects
  bool counted = false; // in `sleeping`; under mu
};

// What the tests read (sync_testing.h). `sleeping` counts waiters asleep
// and not yet woken: one that is woken but has not run yet is not asleep.
std::atomic<long> wakeups{0};
std::atomic<int> sleeping{0};
std::atomic<int> blocked_lockers{0};

void Uncount(Waiter* waiter) {
  if (waiter->counted) {
    waiter->counted = false;
    --sleeping;
  }
}

}  // namespace

struct xTWaitable {
  pthread_mutex_t mu;
  WaitKind kind;
  bool set = false;   // event
  long count = 0;     // semaphore
  std::vector<Waiter*> waiters;
};

struct xTLockObject {
  pthread_mutex_t mu;
  // Who holds it and how often; written only by the holder, so that Unlock
  // by another thread and deletion by the holder need no failing calls.
  std::atomic<pthread_t> owner{0};
  long depth = 0;
};

namespace {

// A failure injected by tests for the next system call on this thread.
thread_local int injected_failure = 0;

int TakeInjected() {
  int e = injected_failure;
  injected_failure = 0;
  return e;
}

// Locks an object's own mutex (never a waiter's).
int LockObject(pthread_mutex_t* mu) {
  if (int e = TakeInjected()) return e;
  return pthread_mutex_lock(mu);
}

int InitMutex(pthread_mutex_t* mu, const pthread_mutexattr_t* attr) {
  if (int e = TakeInjected()) return e;
  return pthread_mutex_init(mu, attr);
}

bool IsSignalled(const xTWaitable* w) {
  return w->kind == WaitKind::kEvent ? w->set : w->count > 0;
}

void Consume(xTWaitable* w) {
  if (w->kind == WaitKind::kSemaphore) --w->count;
}

// Wakes the waiters of w that may take what it offers now; w->mu is held.
// A set event may let every waiter go. A semaphore unit goes to one waiter
// only, so a post wakes one waiter for any of its objects that is not awake
// already (waking them all would make every executor of a pool run for each
// request); a waiter that then leaves without the unit passes the wake on
// (PassOn). Waiters for all their objects are all woken, since each needs
// its other objects too.
void WakeWaiters(xTWaitable* w) {
  bool one_woken = false;
  for (Waiter* waiter : w->waiters) {
    pthread_mutex_lock(&waiter->mu);
    const bool wake = w->kind == WaitKind::kEvent || waiter->all || (!one_woken && !waiter->woken);
    if (wake) {
      if (w->kind == WaitKind::kSemaphore && !waiter->all) one_woken = true;
      waiter->woken = true;
      Uncount(waiter);
      pthread_cond_signal(&waiter->cv);
      ++wakeups;
    }
    pthread_mutex_unlock(&waiter->mu);
  }
}

// A waiter leaves (it is no longer registered): units of its semaphores that
// are left may have been meant for it, so another waiter gets the wake.
// Every object of objs is locked.
void PassOn(const std::vector<xTWaitable*>& objs) {
  for (xTWaitable* o : objs) {
    if (o->kind == WaitKind::kSemaphore && o->count > 0) WakeWaiters(o);
  }
}

void Unregister(xTWaitable* w, Waiter* waiter) {
  auto it = std::find(w->waiters.begin(), w->waiters.end(), waiter);
  if (it != w->waiters.end()) w->waiters.erase(it);
}

timespec MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

timespec AddMs(timespec ts, std::uint32_t ms) {
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool Reached(const timespec& now, const timespec& deadline) {
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Locks every object of `objs` (sorted, unique); on failure unlocks what it
// took and returns the error.
int LockAll(const std::vector<xTWaitable*>& objs) {
  for (std::size_t i = 0; i < objs.size(); ++i) {
    int rc = LockObject(&objs[i]->mu);
    if (rc != 0) {
      while (i-- > 0) pthread_mutex_unlock(&objs[i]->mu);
      return rc;
    }
  }
  return 0;
}

void UnlockAll(const std::vector<xTWaitable*>& objs) {
  for (auto it = objs.rbegin(); it != objs.rend(); ++it) pthread_mutex_unlock(&(*it)->mu);
}

// The objects of a wait, sorted and without repeats, so that they are always
// locked in one order. EINVAL for more than MAXIMUM_WAIT_OBJECTS, a null
// object, or one object given twice to a wait for all (it cannot be taken
// twice at once).
int SortedObjects(const std::vector<xTWaitable*>& handles, bool wait_all, std::vector<xTWaitable*>& objs) {
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) return EINVAL;
  objs = handles;
  if (std::find(objs.begin(), objs.end(), nullptr) != objs.end()) return EINVAL;
  std::sort(objs.begin(), objs.end(), std::less<xTWaitable*>());
  auto last = std::unique(objs.begin(), objs.end());
  if (wait_all && last != objs.end()) return EINVAL;
  objs.erase(last, objs.end());
  return 0;
}

// Under the objects' locks: takes what the wait may take now. The index of
// the lowest signalled object (its unit taken), 0 when every object is
// signalled in a wait for all (each unit taken), otherwise kWaitTimeout.
int TakeSignalled(const std::vector<xTWaitable*>& handles, bool wait_all) {
  if (wait_all) {
    if (!std::all_of(handles.begin(), handles.end(), IsSignalled)) return kWaitTimeout;
    for (xTWaitable* h : handles) Consume(h);
    return 0;
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (IsSignalled(handles[i])) {
      Consume(handles[i]);
      return static_cast<int>(i);
    }
  }
  return kWaitTimeout;
}

// A waiter whose condition waits on the steady clock; 0 or the error.
int NewWaiter(bool wait_all, std::unique_ptr<Waiter>& out) {
  std::unique_ptr<Waiter> waiter(new (std::nothrow) Waiter);
  if (waiter == nullptr) return ENOMEM;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int crc = pthread_cond_init(&waiter->cv, &attr);
  pthread_condattr_destroy(&attr);
  if (crc != 0) return crc;
  int mrc = pthread_mutex_init(&waiter->mu, nullptr);
  if (mrc != 0) {
    pthread_cond_destroy(&waiter->cv);
    return mrc;
  }
  waiter->all = wait_all;
  out = std::move(waiter);
  return 0;
}

void DestroyWaiter(Waiter* waiter) {
  pthread_cond_destroy(&waiter->cv);
  pthread_mutex_destroy(&waiter->mu);
}

// Under the objects' locks: the waiter joins every object's list, or, out of
// memory, none (ENOMEM).
int Register(const std::vector<xTWaitable*>& objs, Waiter* waiter) {
  try {
    for (xTWaitable* o : objs) o->waiters.push_back(waiter);
  } catch (const std::bad_alloc&) {
    for (xTWaitable* o : objs) Unregister(o, waiter);
    return ENOMEM;
  }
  return 0;
}

// Under the objects' locks: the waiter leaves every list, and a unit that
// may have been meant for it goes to another waiter.
void Leave(const std::vector<xTWaitable*>& objs, Waiter* waiter) {
  for (xTWaitable* o : objs) Unregister(o, waiter);
  PassOn(objs);
}

// Releases the objects' locks and sleeps until woken or past the deadline
// (none: no bound). 0 when woken, ETIMEDOUT, or the condition's error.
int SleepUntilWoken(const std::vector<xTWaitable*>& objs, Waiter* waiter, const timespec* deadline) {
  pthread_mutex_lock(&waiter->mu);
  waiter->woken = false;
  UnlockAll(objs);
  int wrc = 0;
  waiter->counted = true;
  ++sleeping;
  while (!waiter->woken && wrc == 0) {
    wrc = deadline != nullptr ? pthread_cond_timedwait(&waiter->cv, &waiter->mu, deadline)
                              : pthread_cond_wait(&waiter->cv, &waiter->mu);
  }
  Uncount(waiter);
  pthread_mutex_unlock(&waiter->mu);
  return wrc;
}

// The one wait behind every public wait. Gives the index of the signalled
// object, kWaitTimeout, or kWaitFailed with *error set. Each pass takes the
// objects' locks, takes what is signalled or else sleeps, registered with
// every object, until a change wakes it or the deadline passes.
int WaitObjects(const std::vector<xTWaitable*>& handles, const std::uint32_t* timeout,
                bool wait_all, int* error) {
  std::vector<xTWaitable*> objs;
  *error = SortedObjects(handles, wait_all, objs);
  if (*error != 0) return kWaitFailed;

  const bool limited = timeout != nullptr && *timeout != WAIT_INFINITE;
  const timespec deadline = limited ? AddMs(MonotonicNow(), *timeout) : timespec{};
  // On the heap, so that it can be left behind should an object's lock ever
  // fail while the object still lists it.
  std::unique_ptr<Waiter> waiter;
  bool registered = false;

  for (;;) {
    int rc = LockAll(objs);
    if (rc != 0) {
      *error = rc;
      // Nothing locked, so a registered waiter cannot leave the lists: the
      // objects still point at it, so it must outlive them.
      if (registered) {
        (void)waiter.release();
      } else if (waiter != nullptr) {
        DestroyWaiter(waiter.get());
      }
      return kWaitFailed;
    }
    const int found = TakeSignalled(handles, wait_all);
    const bool expired = limited && (*timeout == 0 || Reached(MonotonicNow(), deadline));
    if (found != kWaitTimeout || expired) {
      if (registered) Leave(objs, waiter.get());
      UnlockAll(objs);
      if (waiter != nullptr) DestroyWaiter(waiter.get());
      return found;
    }
    if (waiter == nullptr && (*error = NewWaiter(wait_all, waiter)) != 0) {
      UnlockAll(objs);
      return kWaitFailed;
    }
    if (!registered) {
      if ((*error = Register(objs, waiter.get())) != 0) {
        UnlockAll(objs);
        DestroyWaiter(waiter.get());
        return kWaitFailed;
      }
      registered = true;
    }
    const int wrc = SleepUntilWoken(objs, waiter.get(), limited ? &deadline : nullptr);
    if (wrc != 0 && wrc != ETIMEDOUT) {
      *error = wrc;
      if (LockAll(objs) != 0) {
        (void)waiter.release();  // still listed, as above
        return kWaitFailed;
      }
      Leave(objs, waiter.get());
      UnlockAll(objs);
      DestroyWaiter(waiter.get());
      return kWaitFailed;
    }
    // Woken or timed out: check the objects again under their locks.
  }
}

int WaitOne(SyncHandle handle, const std::uint32_t* timeout) {
  int error = 0;
  if (handle != nullptr) {
    // Most waits find the object signalled, or only poll: no waiter needed.
    error = LockObject(&handle->mu);
    if (error == 0) {
      const bool hit = IsSignalled(handle);
      if (hit) Consume(handle);
      pthread_mutex_unlock(&handle->mu);
      if (hit) return 0;
      if (timeout != nullptr && *timeout == 0) return kWaitTimeout;
    }
  }
  int r = error != 0 ? kWaitFailed : WaitObjects({handle}, timeout, false, &error);
  if (r == kWaitFailed) throw sync_obj_error("wait event fail", error);
  return r;
}

int CreateWaitable(WaitKind kind, bool set, long count, SyncHandle* out) {
  auto* w = new (std::nothrow) xTWaitable;
  if (w == nullptr) return ENOMEM;
  int rc = InitMutex(&w->mu, nullptr);
  if (rc != 0) {
    delete w;
    return rc;
  }
  w->kind = kind;
  w->set = set;
  w->count = count;
  *out = w;
  return 0;
}

}  // namespace

void InjectSyncFailure(int error) { injected_failure = error; }
long SyncWakeups() { return wakeups.load(); }
int SyncSleepingWaiters() { return sleeping.load(); }
int SyncBlockedLockers() { return blocked_lockers.load(); }

bool SyncProbeLock(xISyncLock& lock) {
  xISyncLockImpl* impl = lock.GetLockImpl();
  if (impl == nullptr || impl->m_handle == nullptr) return false;
  bool free = false;
  std::thread([&] {
    const int rc = pthread_mutex_trylock(&impl->m_handle->mu);
    free = rc == 0 || rc == EOWNERDEAD;
    // Abandoned: this thread ends holding it, so it stays abandoned.
    if (rc == 0) pthread_mutex_unlock(&impl->m_handle->mu);
  }).join();
  return free;
}

// ---- free waits --------------------------------------------------------

void WaitHandle(SyncHandle handle) { WaitOne(handle, nullptr); }

bool WaitHandleFor(SyncHandle handle, const std::uint32_t& ms) {
  return WaitOne(handle, &ms) == 0;
}

bool TryWaitHandle(SyncHandle handle) {
  const std::uint32_t zero = 0;
  return WaitOne(handle, &zero) == 0;
}

int WaitMultiple(const std::vector<xISyncWait*>& objects, const std::uint32_t* timeout,
                 bool wait_all) {
  if (objects.empty()) return -1;
  if (objects.size() > MAXIMUM_WAIT_OBJECTS) return -1;
  std::vector<xTWaitable*> handles;
  handles.reserve(objects.size());
  for (xISyncWait* o : objects) {
    if (o == nullptr) return -1;
    xISyncWaitImpl* impl = o->GetWaitImpl();
    if (impl == nullptr) return -1;
    handles.push_back(impl->GetHandle());
  }
  int error = 0;
  int r = WaitObjects(handles, timeout, wait_all, &error);
  return r >= 0 ? r : -1;
}

void Sleep(const std::uint32_t& ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

long AtomicIncrement(long* value) {
  return std::atomic_ref<long>(*value).fetch_add(1) + 1;
}

long AtomicDecrement(long* value) {
  return std::atomic_ref<long>(*value).fetch_sub(1) - 1;
}

// ---- mutex ---------------------------------------------------------------

xIMutex* xIMutex::Factory(bool initially_owned) {
  auto* m = new xTWinMutex;
  auto* lock = new (std::nothrow) xTLockObject;
  if (lock == nullptr) {
    delete m;
    throw sync_obj_error("create mutex fail", ENOMEM);
  }
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // Robust, so that a thread that ends while holding the mutex leaves it
    // abandoned (reported) rather than locked for ever.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    rc = InitMutex(&lock->mu, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) {
    delete lock;
    delete m;
    throw sync_obj_error("create mutex fail", rc);
  }
  m->m_handle = lock;
  if (initially_owned) m->Lock();
  return m;
}

xTWinMutex::xTWinMutex() = default;

xTWinMutex::~xTWinMutex() {
  if (m_handle == nullptr) return;
  const bool mine = m_handle->owner.load() == pthread_self();
  if (mine) {
    // The holder may delete a mutex it still holds; release every level, so
    // that the thread's robust list no longer points at it.
    m_handle->owner.store(0);
    for (long d = m_handle->depth; d > 0; --d) pthread_mutex_unlock(&m_handle->mu);
    m_handle->depth = 0;
  }
  if (!mine && m_handle->owner.load() != 0 &&
      pthread_mutex_trylock(&m_handle->mu) == EOWNERDEAD) {
    // Its holder ended without unlocking: take it over to free it.
    pthread_mutex_consistent(&m_handle->mu);
    pthread_mutex_unlock(&m_handle->mu);
    m_handle->owner.store(0);
  }
  if (m_handle->owner.load() == 0 && pthread_mutex_destroy(&m_handle->mu) == 0) delete m_handle;
  // Otherwise another thread still holds it and its robust list points at the
  // memory, so the memory is left alone.
}

void xTWinMutex::Lock() {
  // Made directly rather than by the factory: there is nothing to lock.
  if (m_handle == nullptr) throw sync_obj_error("wait mutex fail", EINVAL);
  int rc = TakeInjected();
  if (rc == 0) {
    // Held by another thread: counted while blocked, for the tests.
    rc = pthread_mutex_trylock(&m_handle->mu);
    if (rc == EBUSY) {
      ++blocked_lockers;
      rc = pthread_mutex_lock(&m_handle->mu);
      --blocked_lockers;
    }
  }
  if (rc == 0) {
    m_handle->owner.store(pthread_self());
    ++m_handle->depth;
    return;
  }
  if (rc == EOWNERDEAD) {
    // The previous owner ended without unlocking. The wait made us the owner;
    // give that ownership back before reporting, so that the throw leaves the
    // mutex free and usable.
    m_handle->depth = 0;
    m_handle->owner.store(0);
    pthread_mutex_consistent(&m_handle->mu);
    pthread_mutex_unlock(&m_handle->mu);
  }
  throw sync_obj_error("wait mutex fail", rc);
}

void xTWinMutex::Unlock() {
  // Only the holder can release; anyone else's Unlock does nothing.
  if (m_handle == nullptr || m_handle->owner.load() != pthread_self()) return;
  if (--m_handle->depth == 0) m_handle->owner.store(0);
  pthread_mutex_unlock(&m_handle->mu);
}

xISyncLockImpl* xTWinMutex::GetLockImpl() { return this; }

// ---- events and semaphores -----------------------------------------------

xTWaitableBase::~xTWaitableBase() {
  if (handle_ == nullptr) return;
  pthread_mutex_destroy(&handle_->mu);
  delete handle_;
}

bool xTWaitableBase::DoWaitFor(const std::uint32_t& ms) { return WaitHandleFor(handle_, ms); }
void xTWaitableBase::DoWait() { WaitHandle(handle_); }
bool xTWaitableBase::DoTryWait() { return TryWaitHandle(handle_); }

xIManualEvent* xIManualEvent::Factory(bool initially_set) {
  auto* e = new xTWinManualEvent;
  int rc = CreateWaitable(WaitKind::kEvent, initially_set, 0, &e->handle_);
  if (rc != 0) {
    delete e;
    throw sync_obj_error("create event fail", rc);
  }
  return e;
}

void xTWinManualEvent::Set() {
  if (handle_ == nullptr) throw sync_obj_error("set event fail", EINVAL);
  int rc = LockObject(&handle_->mu);
  if (rc != 0) throw sync_obj_error("set event fail", rc);
  handle_->set = true;
  WakeWaiters(handle_);
  pthread_mutex_unlock(&handle_->mu);
}

bool xTWinManualEvent::IsSet() {
  if (handle_ == nullptr || LockObject(&handle_->mu) != 0) return false;
  bool set = handle_->set;
  pthread_mutex_unlock(&handle_->mu);
  return set;
}

void xTWinManualEvent::Reset() {
  if (handle_ == nullptr) throw sync_obj_error("reset event fail", EINVAL);
  int rc = LockObject(&handle_->mu);
  if (rc != 0) throw sync_obj_error("reset event fail", rc);
  handle_->set = false;
  pthread_mutex_unlock(&handle_->mu);
}

xISemaphore* xISemaphore::Factory(int initial_count) {
  auto* s = new xTWinSemaphore;
  int rc = initial_count < 0 ? EINVAL
                             : CreateWaitable(WaitKind::kSemaphore, false, initial_count,
                                              &s->handle_);
  if (rc != 0) {
    delete s;
    throw sync_obj_error("create semaphore fail", rc);
  }
  return s;
}

void xTWinSemaphore::Post() {
  if (handle_ == nullptr) throw sync_obj_error("post semaphore fail", EINVAL);
  int rc = LockObject(&handle_->mu);
  if (rc != 0) throw sync_obj_error("post semaphore fail", rc);
  if (handle_->count >= kSemaphoreMax) {
    pthread_mutex_unlock(&handle_->mu);
    throw sync_obj_error("post semaphore fail", EOVERFLOW);
  }
  ++handle_->count;
  WakeWaiters(handle_);
  pthread_mutex_unlock(&handle_->mu);
}

}  // namespace kel
