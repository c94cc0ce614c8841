// Executors: wait, pop, open the database, dispatch, answer.
#include "server/protocol/executor.h"

#include <chrono>
#include <cstddef>
#include <exception>

#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "kel/serialize/seriated_types.h"
#include "kel/serialize/serialize.h"
#include "server/config/errors.h"

namespace tarn {

namespace {
// Counts each executor of the process once, on its first Stop; `stop_counted_` keeps the repeated
// calls from StopAll, the pool destructor and the executor's own destructor from adding more.
std::atomic<int> stopped_executors{0};
}  // namespace

int StoppedExecutorsForTesting() { return stopped_executors.load(); }

xTRequestExecutor::xTRequestExecutor(xIExecutorHost* host, int number)
    : host_(host),
      number_(number),
      stop_event_(kel::xIManualEvent::Factory(false)),
      ended_event_(kel::xIManualEvent::Factory(false)),
      thread_(kel::xIThread::Factory(this, nullptr, kel::tpNormal)) {
  // The thread is the last member, so both events exist before Run can use them; from here on the
  // executor is waiting on the stop event and the queue.
  thread_->Start(0);
}

xTRequestExecutor::~xTRequestExecutor() {
  try {
    // Stop comes first: without it the loop would keep waiting on the queue and Join would never
    // return. Each step has its own try, so a failing Stop still leads to the join.
    Stop();
  } catch (...) {
  }
  try {
    thread_->Join();
  } catch (...) {
  }
}

bool xTRequestExecutor::IsAlive() { return !thread_->IsFinished(); }

void xTRequestExecutor::Stop() {
  stop_event_->Set();
  if (!stop_counted_.exchange(true)) ++stopped_executors;
}

bool xTRequestExecutor::WaitEnded(std::uint32_t ms) { return ended_event_->WaitFor(ms); }

xTLog& xTRequestExecutor::GetLog() { return host_->GetLog(); }

// Run returns 0 when the loop ends on the stop event, 1 on a std::exception (only that path adds
// to the error count), and 2 on anything else.
int xTRequestExecutor::Run(int) {
  // Its destructor sets `ended_event_` on every way out of Run, thrown exceptions included, so
  // WaitEnded sees each end.
  struct Ended {
    kel::xIManualEvent* event;
    ~Ended() { event->Set(); }
  } ended{ended_event_.Get()};
  const kel::xTMsgParam num(L"NUM", number_);
  try {
    // The dispatch is made on the executor's own thread; if that throws (for example when
    // GetTraceLog throws), Run logs "exec_aborted" and ends, and the next Check removes the
    // executor.
    kel::xTHolder<xIRequestDispatch> dispatch(xIRequestDispatch::Factory(this, host_->GetTraceLog()));
    WorkerLoop(*dispatch);
    return 0;
  } catch (const std::exception& e) {
    try {
      LogKey(GetLog(), LOG_ERROR, 2, "exec_aborted", {num, kel::MsgParam(L"ERR", kel::ToWide(e.what()))});
      host_->GetStat()->IncErrorCount();
    } catch (...) {
    }
    return 1;
  } catch (...) {
    try {
      LogKey(GetLog(), LOG_ERROR, 2, "exec_aborted", {num, kel::MsgParam(L"ERR", LocalizedText("unknown_err"))});
    } catch (...) {
    }
    return 2;
  }
}

void xTRequestExecutor::WorkerLoop(xIRequestDispatch& dispatch) {
  xTRequestQueue* queue = host_->GetRequestQueue();
  // WaitMultiple gives the index of the signalled object. Only 1, the queue semaphore, takes a
  // request; 0 or any other result ends the loop.
  const std::vector<kel::xISyncWait*> wait{stop_event_.Get(), queue->GetSemaphore()};
  // The stop event comes first, so it wins when both are signalled.
  while (kel::WaitMultiple(wait, nullptr, false) == 1) {
    // The body size is read inside the inner scope, so that the request and its message are
    // released before the trim.
    std::size_t body_size = 0;
    {
      const sTRequest request = queue->Pop();
      const kel::xTCountedPtr<xIMessage> message = request.GetMessage();
      if (message.Get() != nullptr) body_size = static_cast<std::size_t>(message->GetDataEnd() - message->GetData());
      RunRequest(dispatch, request);
    }
    // For example, a 4 MiB body leads to a trim and a 1 MiB body does not.
    if (body_size >= kLargeBody) ReturnFreeMemory();
  }
}

void xTRequestExecutor::RunRequest(xIRequestDispatch& dispatch, const sTRequest& request) {
  // `answered` separates two failures. Before the answer was posted, the client gets an error
  // answer. After it was posted, the client already has its one answer, so the failure is only
  // logged.
  bool answered = false;
  std::string failure;
  try {
    Execute(dispatch, request, answered);
    host_->GetStat()->IncRequestCount();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = kel::ToNarrow(LocalizedText("unknown_err"));
  }
  // Whatever failed, the request gets one answer and the executor goes on.
  try {
    if (!answered) {
      PostErrorAnswer(request, failure);
    } else {
      LogKey(GetLog(), LOG_WARNING, 4, "exec_error", {kel::MsgParam(L"ERR", kel::ToWide(failure))});
    }
    host_->GetStat()->IncErrorCount();
  } catch (...) {
  }
}

void xTRequestExecutor::Execute(xIRequestDispatch& dispatch, const sTRequest& request, bool& answered) {
  const kel::xTCountedPtr<xIMessage> message = request.GetMessage();
  // Wraps db_error and serialize_error into a request_error whose text carries the executor
  // number, client id and cause; any other exception reaches RunRequest unchanged.
  const auto failed = [&](const char* key, const char* what) {
    return request_error(kel::ReplaceParams(
        LocalizedText(key), {kel::MsgParam(L"NUM", number_), kel::MsgParam(L"ID", request.client_id),
                             kel::MsgParam(L"ERR", kel::ToWide(what))}));
  };
  try {
    kel::xTInSerialize in(message->GetData(), message->GetDataEnd());
    kel::xTOutSerialize out;
    sTRequestContext context;
    in >> context.database >> context.user;
    context.client_id = request.client_id;
    context.executor = number_;
    // Held until the answer is posted, so idle closing cannot take it.
    kel::xTCountedPtr<xIDatabase> database = host_->OpenDatabase(context.database);
    dispatch.Dispatch(*database, context, message->GetType(), in, out);
    kel::xTCountedPtr<xIMessage> answer(xIMessage::Factory(Answer));
    answer->AppendData(out);
    host_->PostAnswer(request.client_id, request.request_no, answer);
    // Set only once PostAnswer has returned, so a throw from PostAnswer still leads to an error
    // answer.
    answered = true;
  } catch (const db_error& e) {
    throw failed("db_error", e.what());
  } catch (const kel::serialize_error& e) {
    throw failed("serial_error", e.what());
  }
}

// The error answer's body is the one string `text`. It also counts as a request, so a failed
// request adds to both counters.
void xTRequestExecutor::PostErrorAnswer(const sTRequest& request, const std::string& text) {
  kel::xTCountedPtr<xIMessage> answer(xIMessage::Factory(tarn::ErrorAnswer));
  kel::xTOutSerialize body;
  body.add_string(text);
  answer->AppendData(body);
  host_->PostAnswer(request.client_id, request.request_no, answer);
  host_->GetStat()->IncRequestCount();
  LogKey(GetLog(), LOG_WARNING, 4, "exec_error", {kel::MsgParam(L"ERR", kel::ToWide(text))});
}

// ---- pool ----

xIExecutorPool* xIExecutorPool::Factory(xIExecutorHost* host, int count) { return new xTExecutorPool(host, count); }

xTExecutorPool::xTExecutorPool(xIExecutorHost* host, int count) : log_(host->GetLog()) {
  // A zero or negative count leaves the pool empty. Executors are numbered from 1.
  executors_.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (int i = 1; i <= count; ++i) {
    executors_.push_back(kel::xTCountedPtr<xTRequestExecutor>(new xTRequestExecutor(host, i)));
  }
}

// If every executor is stopped before any is joined, none takes a new request while an earlier one
// is being joined.
xTExecutorPool::~xTExecutorPool() {
  // Every executor stops taking requests first; then each is joined.
  for (auto& e : executors_) {
    try {
      if (e.Get() != nullptr) e->Stop();
    } catch (...) {
    }
  }
  // Releasing the slot runs the executor's destructor, which joins its thread.
  for (auto& e : executors_) e = kel::xTCountedPtr<xTRequestExecutor>();
}

void xTExecutorPool::StopAll() {
  for (auto& e : executors_)
    if (e.Get() != nullptr) e->Stop();
}

bool xTExecutorPool::WaitEnded(std::uint32_t ms) {
  // One deadline is shared by all executors. With ms 100, if the first executor takes 70 ms to
  // end, the second gets 30 ms, and once time is up the rest are only polled with 0.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (auto& e : executors_) {
    if (e.Get() == nullptr) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!e->WaitEnded(left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0)) return false;
  }
  return true;
}

void xTExecutorPool::Check() {
  int alive = 0;
  int removed = 0;
  for (auto& e : executors_) {
    if (e.Get() == nullptr) continue;
    if (e->IsAlive()) {
      ++alive;
    } else {
      e = kel::xTCountedPtr<xTRequestExecutor>();
      ++removed;
    }
  }
  // `total` counts empty slots too. With 3 executors of which one failed, this Check logs 1
  // removed of 3, and a later Check finds nothing to remove and logs nothing. Once none is alive,
  // every Check throws.
  const int total = static_cast<int>(executors_.size());
  if (alive == 0) throw srv_error(kel::ReplaceParam(LocalizedText("all_exec_removed"), kel::MsgParam(L"TOTAL", total)));
  if (removed > 0) {
    LogKey(log_, LOG_WARNING, 3, "exec_removed", {kel::MsgParam(L"COUNT", removed), kel::MsgParam(L"TOTAL", total)});
  }
}

}  // namespace tarn
