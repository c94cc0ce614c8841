// The request queue between the client connections and the executors: one
// first-in first-out sequence of {client id, request number, frame} under a
// mutex, and a semaphore whose count is the number of requests not yet
// claimed. Connections Push; an executor waits on GetSemaphore (with its own
// stop event) and then Pops the oldest request.
//
// Ownership: the listener owns the queue; the queue holds its own reference
// to each queued frame, and Pop hands out a copy that shares it.
// Threads: any number of pushers and poppers at once; the mutex guards the
// sequence only, and nothing but the semaphore post is called under it.
// Errors: kel::sync_obj_error from the mutex or the semaphore, passed on.
// Pop is called only after a semaphore unit was taken, so it never finds the
// queue empty.
#pragma once

#include <deque>

#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "server/protocol/message.h"

namespace tarn {

struct sTRequest {
  int client_id = 0;
  kel::xTCountedPtr<xIMessage> message;
  // The number of this request on its connection (1, 2, ...): an answer is
  // taken by the connection only for the request it waits for.
  unsigned request_no = 0;

  kel::xTCountedPtr<xIMessage> GetMessage() const { return message; }
};

class xTRequestQueue {
 public:
  xTRequestQueue();
  // Drops the requests still queued, without an answer.
  ~xTRequestQueue();
  xTRequestQueue(const xTRequestQueue&) = delete;
  xTRequestQueue& operator=(const xTRequestQueue&) = delete;

  void Push(const sTRequest& request);
  sTRequest Pop();
  // Requests queued and not yet taken.
  std::size_t Size();
  kel::xISemaphore* GetSemaphore() { return semaphore_.Get(); }

 private:
  kel::xTHolder<kel::xIMutex> mutex_;
  std::deque<sTRequest> queue_;
  kel::xTHolder<kel::xISemaphore> semaphore_;
};

}  // namespace tarn
