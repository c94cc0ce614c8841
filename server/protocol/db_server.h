// The database listener: the server's front door for clients. It listens on
// [Server] Port (TLS of [Server] SecurityLevel above 0), gives every accepted
// connection an id and a client connection with a thread of its own, and
// owns the request queue, the executor pool, the engine environment, the
// open databases and the request trace. After every accept wait it closes
// databases idle longer than CloseDbTime and drops ended connections.
//
// Clients reach only the folders under the data roots (data_roots.h), found
// and logged when the listener starts: a request for any other folder gets
// the database error naming it, and nothing is opened.
//
// Life: xIDbServer::Factory starts it (when it returns, the thread accepts);
// the host calls Check about once a second and deletes it to stop it. A
// listener is used once: a restart builds a new one.
//
// Ownership: the host owns the listener and must outlive it. Threads: the
// host's thread makes, checks and deletes it; the listener thread accepts;
// connections and executors come in through xIClientHost and xIExecutorHost.
// The client-list mutex and the database-map mutex are never held together;
// no socket call is made under either, and only the opening of a database
// (so that one folder is opened once) runs an engine call under the map's.
//
// Errors: construction throws when anything cannot be made or started: the
// TLS settings cannot serve the security level, the port cannot be bound,
// the engine does not start (the listener's thread error or the
// tarn::srv_error with the socket error and its system text). Check throws
// the stored error of a thread that ended, "all_exec_removed" when no
// executor is left, and the heap check's error. One connection's failure
// (its handshake, its frames, its thread that could not be made) stays with
// that connection.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "kel/core/log/log_stream.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_thread2/kel_thread2.h"
#include "server/app/host_interfaces.h"
#include "server/config/config.h"
#include "server/config/errors.h"
#include "server/db/bde_env.h"
#include "server/db/data_roots.h"
#include "server/db/database.h"
#include "server/protocol/client.h"
#include "server/protocol/executor.h"
#include "server/protocol/request_queue.h"

namespace tarn {

class xIDbServer {
 public:
  static xIDbServer* Factory(xIServiceHost* owner, const xTConfig& config);
  // Stops: the thread, the executors (running requests are answered; a
  // statement still running after a grace of 5 s is stopped and answered
  // with its error), the trace, the databases, the engine, the connections,
  // the queue.
  virtual ~xIDbServer() = default;
  virtual void Check() = 0;
};

class xTDbServer final : public xIDbServer,
                         public kel::xIThreadBody,
                         public xIClientHost,
                         public xIExecutorHost {
 public:
  // How an open database is made for a found folder; tests put in their own.
  using DatabaseFactory = std::function<xIDatabase*(const sTDatabaseFolder& folder)>;

  xTDbServer(xIServiceHost* owner, const xTConfig& config, DatabaseFactory open_database = nullptr);
  ~xTDbServer() override;
  xTDbServer(const xTDbServer&) = delete;
  xTDbServer& operator=(const xTDbServer&) = delete;

  void Check() override;
  // The port listened on (the one the system chose for a configured 0).
  int Port() const { return bound_port_; }

  // Thread body: the accept loop.
  int Run(int arg) override;

  // xIClientHost and xIExecutorHost.
  xTLog& GetLog() override;
  xIStat* GetStat() override;
  void OnRequest(int client_id, unsigned request_no, const kel::xTCountedPtr<xIMessage>& frame) override;
  int GetAnswerWaitTime() override { return answer_wait_time_; }
  xTRequestQueue* GetRequestQueue() override { return queue_.get(); }
  kel::xTCountedPtr<xIDatabase> OpenDatabase(const std::string& folder) override;
  void PostAnswer(int client_id, unsigned request_no, const kel::xTCountedPtr<xIMessage>& answer) override;
  kel::xILogFileStream* GetTraceLog() override { return trace_.get(); }

 private:
  void Start(const xTConfig& config);
  void LogDataRoots();
  void Teardown();
  void StopExecutors();
  void ThreadCheck();
  void AcceptLoop();
  void AddClient(kel::xIClientSocket* accepted);
  kel::xTCountedPtr<xIClient> FindClient(int client_id);
  void Housekeeping();

  xIServiceHost* owner_;
  int port_;
  int security_level_;
  int server_socket_timeout_;
  int client_socket_timeout_;
  int tail_socket_timeout_;
  int close_db_time_;
  int answer_wait_time_;
  DatabaseFactory open_database_;
  // Found at the start, before the first connection is accepted.
  std::unique_ptr<xTDataRoots> roots_;
  int bound_port_ = 0;
  std::unique_ptr<srv_error> stored_error_;
  std::unique_ptr<kel::xIManualEvent> started_;
  std::unique_ptr<kel::xIManualEvent> stop_;
  int client_counter_ = 0;
  std::unique_ptr<xTRequestQueue> queue_;
  kel::xTHolder<kel::xIMutex> client_lock_;
  std::list<kel::xTCountedPtr<xIClient>> clients_;
  std::unique_ptr<xIDatabaseEnv> env_;
  kel::xTHolder<kel::xIMutex> database_lock_;
  // By the folder's identity, with the real path it was opened on.
  struct sTOpenDatabase {
    std::string path;
    kel::xTCountedPtr<xIDatabase> database;
  };
  std::map<DatabaseKey, sTOpenDatabase> databases_;
  std::unique_ptr<kel::xILogFileStream> trace_;
  std::unique_ptr<xIExecutorPool> pool_;
  std::unique_ptr<kel::xIThread> thread_;
};

}  // namespace tarn
