/*
 * Holds requests first in, first out in a deque guarded by the mutex, and posts the semaphore once
 * per Push, so its count stays equal to the requests not yet claimed. Pop relies on a unit having
 * been taken first.
 */
#include "server/protocol/request_queue.h"

#include <utility>

namespace tarn {

xTRequestQueue::xTRequestQueue()
    : mutex_(kel::xIMutex::Factory(false)), semaphore_(kel::xISemaphore::Factory(0)) {}

xTRequestQueue::~xTRequestQueue() = default;

void xTRequestQueue::Push(const sTRequest& request) {
  kel::xTLockGuard guard(mutex_.Get());
  queue_.push_back(request);
  try {
    semaphore_->Post();
  } catch (...) {
    queue_.pop_back();  // keep the count and the sequence equal
    throw;
  }
}

std::size_t xTRequestQueue::Size() {
  kel::xTLockGuard guard(mutex_.Get());
  return queue_.size();
}

sTRequest xTRequestQueue::Pop() {
  kel::xTLockGuard guard(mutex_.Get());
  // front() on an empty deque is undefined, which is why Pop must follow a successful semaphore
  // wait.
  sTRequest front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

}  // namespace tarn
