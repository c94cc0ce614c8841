// Who deletes a heap object, and when a lock ends.
//
// xTCountedPtr shares one object between owners, possibly on several
// threads; the count is interlocked, and the last owner to go deletes the
// object through its virtual destructor, on whatever thread that is. One
// counted-pointer object itself is not safe against concurrent assignment:
// containers that hand them between threads copy them under their own lock.
//
// xTHolder is the single owner of one object (may be null). It is neither
// copyable nor movable.
//
// xTLockGuard locks an xISyncLock when made and unlocks it when its scope
// ends, also by exception. xTScopedLock takes over a mutex that its user has
// already locked and unlocks it at scope end unless an operation released it
// first (Unlock, Release); no path unlocks it twice. Guards are used on the
// thread that took the lock. None of these throws except xTLockGuard, whose
// Lock may throw kel::sync_obj_error (then nothing is held).
#pragma once

#include <atomic>
#include <utility>

#include "kel/core/sync/sync.h"

namespace kel {

template <class T>
class xTCountedPtr {
 public:
  xTCountedPtr() : xTCountedPtr(nullptr) {}
  // Takes ownership; a count is allocated even for null.
  explicit xTCountedPtr(T* object) : object_(object), count_(new long(1)) {}

  xTCountedPtr(const xTCountedPtr& other) : object_(other.object_), count_(other.count_) {
    AtomicIncrement(count_);
  }

  xTCountedPtr& operator=(const xTCountedPtr& other) {
    if (this == &other) return *this;
    // Take the new reference before dropping the old one: `other` may be
    // owned by the very object that the release deletes.
    T* object = other.object_;
    long* count = other.count_;
    AtomicIncrement(count);
    ReleaseReference();
    object_ = object;
    count_ = count;
    return *this;
  }

  ~xTCountedPtr() { ReleaseReference(); }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  // The number of owners at this moment. Exact only while no other thread
  // copies or drops one: read it under the lock that guards the copies.
  long UseCount() const { return std::atomic_ref<long>(*count_).load(); }

 private:
  void ReleaseReference() {
    if (AtomicDecrement(count_) == 0) {
      delete object_;
      delete count_;
    }
  }

  T* object_;
  long* count_;
};

template <class T>
class xTHolder {
 public:
  xTHolder() : object_(nullptr) {}
  explicit xTHolder(T* object) : object_(object) {}

  // Holds the object made by T::Factory(a, b, c): the file stream's
  // (name, mode, format) constructor.
  template <class A, class B, class C>
    requires requires(A&& a, B&& b, C&& c) {
      { T::Factory(std::forward<A>(a), std::forward<B>(b), std::forward<C>(c)) };
    }
  xTHolder(A&& a, B&& b, C&& c)
      : object_(T::Factory(std::forward<A>(a), std::forward<B>(b), std::forward<C>(c))) {}

  ~xTHolder() { delete object_; }

  xTHolder(const xTHolder&) = delete;
  xTHolder& operator=(const xTHolder&) = delete;

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }

 private:
  T* object_;
};

class xTLockGuard {
 public:
  explicit xTLockGuard(xISyncLock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  ~xTLockGuard() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  xTLockGuard(const xTLockGuard&) = delete;
  xTLockGuard& operator=(const xTLockGuard&) = delete;

 private:
  xISyncLock* lock_;
};

class xTScopedLock {
 public:
  // `mutex` is already locked by the caller.
  explicit xTScopedLock(xIMutex* mutex) : mutex_(mutex), released_(false) {}
  ~xTScopedLock() {
    if (!released_ && mutex_ != nullptr) mutex_->Unlock();
  }
  xTScopedLock(const xTScopedLock&) = delete;
  xTScopedLock& operator=(const xTScopedLock&) = delete;

  // Unlocks now; the scope's end then does nothing.
  void Unlock() {
    if (released_) return;
    released_ = true;
    if (mutex_ != nullptr) mutex_->Unlock();
  }

  // Leaves the mutex locked past the scope (an open log record).
  void Release() { released_ = true; }

 private:
  xIMutex* mutex_;
  bool released_;
};

}  // namespace kel
