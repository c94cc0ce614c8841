// The database listener: start, accept loop, connections, databases, stop.
#include "server/protocol/db_server.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "kel/kel_socket2/server_socket.h"
#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/transport.h"

namespace tarn {
namespace {

// How long a stopping listener lets its executors finish the requests they
// run before it stops the statements still running.
constexpr std::uint32_t kStopGraceMs = 5000;

// A socket error as the host shows it: its text, and the system's text of
// its code when it has one.
srv_error SocketFailure(const kel::socket_error& e) {
  std::wstring text = kel::ToWide(e.what());
  if (e.GetSysCode() != 0) {
    text = kel::ReplaceParams(L"%ERR%: %SYS%",
                              {kel::MsgParam(L"ERR", text), kel::MsgParam(L"SYS", SysErrorText(e.GetSysCode()))});
  }
  return srv_error(text);
}

// The descriptors the listener leaves free for the requests of the
// connections it holds: a request's folder walk holds up to three at once,
// its folder and table files a few more, and the log and the other threads
// open theirs meanwhile (four were too few under load). With fewer free, a
// new connection waits in the listen queue.
constexpr int kDescriptorsKeptFree = 16;

// True when the process can open `count` more descriptors now, found
// without opening any: descriptors opened to count them would be taken
// from the requests for that moment. Descriptors are given lowest first,
// so when the top `count` numbers are free, so are at least that many;
// else the open ones are counted.
bool DescriptorsFree(int count) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max()))
    return true;
  const int most = static_cast<int>(limit.rlim_cur);
  if (most <= count) return false;
  std::vector<pollfd> top(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) top[static_cast<std::size_t>(i)] = pollfd{most - 1 - i, 0, 0};
  if (::poll(top.data(), top.size(), 0) >= 0 &&
      std::all_of(top.begin(), top.end(), [](const pollfd& p) { return p.revents == POLLNVAL; }))
    return true;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  int entries = 0;
  while (::readdir(fds) != nullptr) ++entries;
  ::closedir(fds);
  const int open = entries - 3;  // ".", ".." and the listing's own descriptor
  return most - open >= count;
}

}  // namespace

xIDbServer* xIDbServer::Factory(xIServiceHost* owner, const xTConfig& config) {
  return new xTDbServer(owner, config);
}

xTDbServer::xTDbServer(xIServiceHost* owner, const xTConfig& config, DatabaseFactory open_database)
    : owner_(owner),
      port_(config.Port()),
      security_level_(config.SecurityLevel()),
      server_socket_timeout_(config.ServerSocketTimeout()),
      client_socket_timeout_(config.ClientSocketTimeout()),
      tail_socket_timeout_(config.TailSocketTimeout()),
      close_db_time_(config.CloseDbTime()),
      answer_wait_time_(config.AnswerWaitTime()),
      open_database_(std::move(open_database)),
      started_(kel::xIManualEvent::Factory(false)),
      stop_(kel::xIManualEvent::Factory(false)),
      queue_(std::make_unique<xTRequestQueue>()),
      client_lock_(kel::xIMutex::Factory(false)),
      database_lock_(kel::xIMutex::Factory(false)) {
  if (!open_database_) open_database_ = [](const sTDatabaseFolder& folder) { return xIDatabase::Factory(folder); };
  try {
    Start(config);
  } catch (...) {
    Teardown();
    throw;
  }
}

xTDbServer::~xTDbServer() { Teardown(); }

void xTDbServer::Start(const xTConfig& config) {
  // Settings that cannot serve TLS fail the start, not every connection.
  try {
    kel::CheckServerSecurity(security_level_);
  } catch (const kel::socket_error& e) {
    throw SocketFailure(e);
  }
  roots_ = std::make_unique<xTDataRoots>(xTDataRoots::FromConfig(config));
  LogDataRoots();
  if (config.Trace()) trace_.reset(NewTraceStream(config.TraceFile()));
  pool_.reset(xIExecutorPool::Factory(this, config.ExecPoolSize()));
  env_.reset(xIDatabaseEnv::Factory());
  owner_->GetInfo().SetVersionInfo(env_->Version());
  thread_.reset(kel::xIThread::Factory(this, nullptr, kel::tpNormal));
  thread_->Start(0);
  thread_->WaitStarted();
  while (!started_->WaitFor(100)) ThreadCheck();
}

void xTDbServer::LogDataRoots() {
  if (roots_->ServesAll()) {
    LogKey(GetLog(), LOG_WARNING, 3, "data_roots_all", {});
    return;
  }
  for (const std::wstring& missing : roots_->Missing())
    LogKey(GetLog(), LOG_WARNING, 3, "data_root_missing", {kel::MsgParam(L"ROOT", missing)});
  if (roots_->Roots().empty()) LogKey(GetLog(), LOG_WARNING, 3, "no_data_roots", {});
  for (const std::string& root : roots_->Roots())
    LogKey(GetLog(), LOG_MESSAGE, 4, "data_root", {kel::MsgParam(L"ROOT", kel::Utf8ToUtf16(root))});
}

void xTDbServer::Teardown() {
  if (stop_) stop_->Set();
  if (thread_) {
    try {
      thread_->Join();
    } catch (...) {
    }
    thread_.reset();
  }
  StopExecutors();
  trace_.reset();
  {
    // Closed outside the lock: nothing else can reach the map any more.
    std::map<DatabaseKey, sTOpenDatabase> closing;
    closing.swap(databases_);
  }
  env_.reset();
  // Every connection is stopped (its socket's waits aborted) before any is
  // joined, so the teardown takes one bound, not one per connection.
  std::list<kel::xTCountedPtr<xIClient>> ending;
  {
    kel::xTLockGuard guard(client_lock_.Get());
    ending.swap(clients_);
  }
  for (auto& c : ending) {
    try {
      c->Stop();
    } catch (...) {
    }
  }
  ending.clear();
  queue_.reset();
}

// Each executor finishes the request it runs and posts its answer, within
// the grace; a statement that runs on after it is stopped through its
// database (it fails whole, before its commit, and its client gets the
// error), so that a stop never waits for a statement's own bound.
void xTDbServer::StopExecutors() {
  if (!pool_) return;
  pool_->StopAll();
  if (!pool_->WaitEnded(kStopGraceMs)) {
    std::vector<kel::xTCountedPtr<xIDatabase>> running;
    {
      kel::xTLockGuard guard(database_lock_.Get());
      for (auto& [key, open] : databases_) running.push_back(open.database);
    }
    try {
      LogKey(GetLog(), LOG_WARNING, 2, "exec_interrupted", {kel::MsgParam(L"TIME", kStopGraceMs / 1000)});
    } catch (...) {
    }
    for (auto& db : running) {
      try {
        db->Interrupt();
      } catch (...) {
      }
    }
  }
  pool_.reset();
}

void xTDbServer::ThreadCheck() {
  if (!thread_ || !thread_->IsFinished()) return;
  if (stored_error_) throw srv_error(*stored_error_);
  throw srv_error(LocalizedText("db_unkn_abort"));
}

void xTDbServer::Check() {
  ThreadCheck();
  pool_->Check();
  CheckHeap();
}

xTLog& xTDbServer::GetLog() { return owner_->GetLog(); }
xIStat* xTDbServer::GetStat() { return owner_->GetStat(); }

// ---- the listener thread ----

int xTDbServer::Run(int) {
  try {
    AcceptLoop();
    return 0;
  } catch (const srv_error& e) {
    stored_error_ = std::make_unique<srv_error>(e);
    return 1;
  } catch (const kel::socket_error& e) {
    stored_error_ = std::make_unique<srv_error>(SocketFailure(e));
    return 2;
  } catch (const std::exception& e) {
    stored_error_ = std::make_unique<srv_error>(e);
    return 3;
  } catch (...) {
    try {
      stored_error_ = std::make_unique<srv_error>(LocalizedText("unknown_err"));
    } catch (...) {
    }
    return 4;
  }
}

void xTDbServer::AcceptLoop() {
  std::unique_ptr<kel::xIServerSocket> server(kel::xIServerSocket::Factory(port_, -1));
  bound_port_ = server->port();
  server->set_accept_timeout(&server_socket_timeout_);
  server->set_client_timeout(kel::kFirstReceiveTimeout, &client_socket_timeout_);
  server->set_client_timeout(kel::kSendTimeout, &client_socket_timeout_);
  server->set_client_timeout(kel::kReceiveTimeout, &tail_socket_timeout_);
  server->set_client_security_level(security_level_);
  started_->Set();
  while (!stop_->IsSet()) {
    if (!DescriptorsFree(kDescriptorsKeptFree + 1)) {
      stop_->WaitFor(static_cast<std::uint32_t>(std::max(server_socket_timeout_, 1)));
      Housekeeping();
      continue;
    }
    // TCP only: each connection shakes hands on its own thread.
    std::unique_ptr<kel::xIClientSocket> accepted(server->accept_unattached());
    if (accepted && !stop_->IsSet()) AddClient(accepted.release());
    Housekeeping();
  }
}

void xTDbServer::AddClient(kel::xIClientSocket* accepted) {
  const kel::xTCountedPtr<kel::xIClientSocket> socket(accepted);
  const int id = ++client_counter_;
  kel::xTCountedPtr<xIClient> client;
  try {
    client = kel::xTCountedPtr<xIClient>(xIClient::Factory(this, id, socket));
  } catch (const std::exception& e) {
    // No thread (or no objects) for this connection: it is closed, and the
    // listener and every other connection go on.
    LogKey(GetLog(), LOG_ERROR, 3, "client_err",
           {kel::MsgParam(L"ID", id), kel::MsgParam(L"ERR", kel::ToWide(e.what()))});
    GetStat()->IncErrorCount();
    return;
  }
  kel::xTLockGuard guard(client_lock_.Get());
  clients_.push_back(client);
  client->Start();
}

kel::xTCountedPtr<xIClient> xTDbServer::FindClient(int client_id) {
  {
    kel::xTLockGuard guard(client_lock_.Get());
    for (const auto& c : clients_) {
      if (c->GetId() == client_id) return c;
    }
  }
  LogKey(GetLog(), LOG_WARNING, 4, "nfind_client", {kel::MsgParam(L"ID", client_id)});
  return kel::xTCountedPtr<xIClient>();
}

void xTDbServer::OnRequest(int client_id, unsigned request_no, const kel::xTCountedPtr<xIMessage>& frame) {
  sTRequest request;
  request.client_id = client_id;
  request.request_no = request_no;
  request.message = frame;
  queue_->Push(request);
}

void xTDbServer::PostAnswer(int client_id, unsigned request_no, const kel::xTCountedPtr<xIMessage>& answer) {
  const kel::xTCountedPtr<xIClient> client = FindClient(client_id);
  if (client.Get() != nullptr) client->PostAnswer(request_no, answer);
}

kel::xTCountedPtr<xIDatabase> xTDbServer::OpenDatabase(const std::string& folder) {
  const sTDatabaseFolder found = FindDatabaseFolder(folder, roots_.get());
  kel::xTCountedPtr<xIDatabase> stale;  // let go outside the lock
  kel::xTLockGuard guard(database_lock_.Get());
  auto entry = databases_.find(found.key);
  if (entry != databases_.end()) {
    DatabaseKey now;
    if (entry->second.path == found.path || (FolderIdentity(entry->second.path, now) && now == found.key))
      return entry->second.database;
    // The folder it was opened on is gone and this one has its identity
    // now: another folder, another database.
    stale = entry->second.database;
    databases_.erase(entry);
  }
  // Opened under the lock, so that one folder is opened once.
  kel::xTCountedPtr<xIDatabase> opened(open_database_(found));
  databases_.emplace(found.key, sTOpenDatabase{found.path, opened});
  LogKey(GetLog(), LOG_MESSAGE, 5, "db_open", {kel::MsgParam(L"DB", folder)});
  return opened;
}

void xTDbServer::Housekeeping() {
  const std::int64_t whole_seconds = close_db_time_ / 1000;
  std::vector<kel::xTCountedPtr<xIDatabase>> closing;
  {
    kel::xTLockGuard guard(database_lock_.Get());
    for (auto it = databases_.begin(); it != databases_.end();) {
      const kel::xTCountedPtr<xIDatabase>& held = it->second.database;
      // Strictly longer than CloseDbTime, not busy, and held by no request
      // (the map's reference is the only one).
      if (held->IdleMilliseconds() > whole_seconds * 1000 && !held->IsBusy() && held.UseCount() == 1) {
        LogKey(GetLog(), LOG_MESSAGE, 5, "db_close_timeout",
               {kel::MsgParam(L"DB", kel::Utf8ToUtf16(it->second.path)),
                kel::MsgParam(L"TIME", static_cast<int>(whole_seconds))});
        closing.push_back(held);
        it = databases_.erase(it);
      } else {
        ++it;
      }
    }
    GetStat()->SetDbCount(static_cast<int>(databases_.size()));
  }
  closing.clear();  // the engine closes them, outside the map's lock

  std::vector<kel::xTCountedPtr<xIClient>> ended;
  {
    kel::xTLockGuard guard(client_lock_.Get());
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (!(*it)->IsAlive()) {
        ended.push_back(*it);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    GetStat()->SetConnectCount(static_cast<int>(clients_.size()));
  }
  ended.clear();  // each joins its ended thread, logs and closes its socket
}

}  // namespace tarn
