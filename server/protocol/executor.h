// The executors: ExecPoolSize threads that take requests off the request
// queue, open the request's database through their host (the listener), let
// the dispatch run the request, and post the answer frame to the connection
// that sent it. Every request gets exactly one answer or error answer; no
// request, whatever it holds, ends an executor. An executor ends only when
// its stop event is set or its own wait fails.
//
// Ownership: the listener owns the pool; the pool owns its executors; each
// executor owns its stop event, its thread and its dispatch. The host must
// outlive the pool.
// Threads: each executor runs on its own thread; Check and the destructor run
// on the listener owner's thread. Destroying the pool stops every executor,
// then waits for each, so a running request is finished and answered first;
// a listener that must end sooner stops the pool, waits a grace, and then
// interrupts what its databases still run (see db_server.h).
// Errors: the factory passes on a failure to make an executor (its thread,
// its event) after releasing those made; Check throws tarn::srv_error
// "all_exec_removed" when no executor is left.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "kel/core/log/log_stream.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/kel_thread2/kel_thread2.h"
#include "server/config/log.h"
#include "server/config/stat.h"
#include "server/db/database.h"
#include "server/dispatch/request_dispatch.h"
#include "server/protocol/message.h"
#include "server/protocol/request_queue.h"

namespace tarn {

// What an executor and its pool use of the listener.
class xIExecutorHost {
 public:
  virtual xTLog& GetLog() = 0;
  virtual xIStat* GetStat() = 0;
  virtual xTRequestQueue* GetRequestQueue() = 0;
  // The open database of `folder` (as sent), opened on first use; throws
  // tarn::db_error when it cannot be opened.
  virtual kel::xTCountedPtr<xIDatabase> OpenDatabase(const std::string& folder) = 0;
  // Hands the answer to request request_no of connection client_id, or drops
  // it when that connection is gone or waits for another request.
  virtual void PostAnswer(int client_id, unsigned request_no, const kel::xTCountedPtr<xIMessage>& answer) = 0;
  // Null when tracing is off.
  virtual kel::xILogFileStream* GetTraceLog() = 0;

 protected:
  ~xIExecutorHost() = default;
};

class xTRequestExecutor final : public kel::xIThreadBody, public xIRequestDispatchHost {
 public:
  // Starts the thread; it waits for requests at once.
  xTRequestExecutor(xIExecutorHost* host, int number);
  // Stops and joins the thread (errors swallowed).
  ~xTRequestExecutor() override;
  xTRequestExecutor(const xTRequestExecutor&) = delete;
  xTRequestExecutor& operator=(const xTRequestExecutor&) = delete;

  bool IsAlive();
  // Sets the stop event: no further request is taken.
  void Stop();
  // Waits up to `ms` for the thread to end; false when it still runs.
  bool WaitEnded(std::uint32_t ms);
  int Number() const { return number_; }

  int Run(int arg) override;
  xTLog& GetLog() override;

 private:
  void WorkerLoop(xIRequestDispatch& dispatch);
  // One request, answered once whatever happens.
  void RunRequest(xIRequestDispatch& dispatch, const sTRequest& request);
  // Runs it and posts the type-1 answer; `answered` is set once posted.
  void Execute(xIRequestDispatch& dispatch, const sTRequest& request, bool& answered);
  void PostErrorAnswer(const sTRequest& request, const std::string& text);

  xIExecutorHost* host_;
  int number_;
  kel::xTHolder<kel::xIManualEvent> stop_event_;
  kel::xTHolder<kel::xIManualEvent> ended_event_;  // set as Run returns
  std::atomic<bool> stop_counted_{false};
  kel::xTHolder<kel::xIThread> thread_;
};

// Executors of this process whose stop event has been set: tests wait for a
// stop to reach busy executors before they let them go on.
int StoppedExecutorsForTesting();

class xIExecutorPool {
 public:
  static xIExecutorPool* Factory(xIExecutorHost* host, int count);
  virtual ~xIExecutorPool() = default;
  // Releases ended executors ("exec_removed"); throws when none is left.
  virtual void Check() = 0;
  // Every executor stops taking requests; a running one finishes its request.
  virtual void StopAll() = 0;
  // Waits up to `ms` in all for every executor to end; false when one still
  // runs its request.
  virtual bool WaitEnded(std::uint32_t ms) = 0;
};

class xTExecutorPool final : public xIExecutorPool {
 public:
  xTExecutorPool(xIExecutorHost* host, int count);
  ~xTExecutorPool() override;
  xTExecutorPool(const xTExecutorPool&) = delete;
  xTExecutorPool& operator=(const xTExecutorPool&) = delete;

  void Check() override;
  void StopAll() override;
  bool WaitEnded(std::uint32_t ms) override;

 private:
  xTLog& log_;
  // One slot per executor in creation order; a removed one leaves its slot
  // empty, so the length stays the configured size.
  std::vector<kel::xTCountedPtr<xTRequestExecutor>> executors_;
};

}  // namespace tarn
