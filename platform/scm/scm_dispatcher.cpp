// The service's side: the dispatcher that a started program runs, its
// control socket, the control handler and the status reports.
//
// The manager starts the program with the descriptor of a socket pair
// (TARN_SCM_FD) and the liveness lock (TARN_SCM_LIVE_FD). The dispatcher
// opens its control socket, says hello over the pair, runs the service main
// on a thread of its own and serves one control request at a time on the
// calling thread until STOPPED has been reported.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel/core/console/console.h"
#include "platform/scm/scm.h"
#include "platform/scm/scm_store.h"

using scm::store::Database;
using scm::store::Status;

namespace {

const auto kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(std::uintptr_t{0x5D000004});

// The one running service of this process.
struct Dispatcher {
  std::mutex mu;
  bool running = false;
  std::string root;
  std::string key;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  bool stopped = false;
  int wake_write = -1;  // 'S' stopped, 'T' SIGTERM
};

Dispatcher g;

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

void Wake(char why) {
  if (g.wake_write >= 0) {
    ssize_t n = ::write(g.wake_write, &why, 1);
    (void)n;  // a full pipe already holds a wake-up
  }
}

// Writes the record; the caller holds g.mu.
bool RecordLocked() {
  Status s;
  s.status = g.status;
  s.pid = ::getpid();
  return Database(g.root).WriteStatus(g.key, s);
}

int EnvFd(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return -1;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  if (*end != '\0' || fd < 0 || fd > 65535) return -1;
  return static_cast<int>(fd);
}

// The descriptor that the manager gave: a socket of its socket pair.
bool IsManagerChannel(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return false;
  len = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

void ServeOne(int conn) {
  scm::store::ReplyMsg reply{};
  reply.kind = scm::store::kMsgReply;
  uid_t peer = 0;
  bool allowed = scm::store::PeerUid(conn, &peer) && (peer == 0 || peer == ::geteuid());
  scm::store::ControlMsg req{};
  long n = scm::store::RecvPacket(conn, &req, sizeof req, 1000);
  if (n != static_cast<long>(sizeof req) || req.kind != scm::store::kMsgControl) return;
  LPHANDLER_FUNCTION handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!allowed) reply.error = ERROR_ACCESS_DENIED;
    else if (g.stopped) reply.error = ERROR_SERVICE_NOT_ACTIVE;
    else if (!g.handler) reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else handler = g.handler;
  }
  if (handler) handler(req.control);
  {
    std::lock_guard<std::mutex> lock(g.mu);
    reply.status = g.status;
  }
  ::send(conn, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Shutdown() {
  LPHANDLER_FUNCTION handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.stopped) handler = g.handler;
  }
  if (handler) handler(SERVICE_CONTROL_SHUTDOWN);
}

// The service main's thread: a main that returns without reporting STOPPED
// gets it recorded, so that the dispatcher ends.
void RunMain(LPSERVICE_MAIN_FUNCTIONW main, std::vector<std::wstring>* args) {
  std::vector<wchar_t*> argv;
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  main(static_cast<DWORD>(args->size()), argv.data());
  std::lock_guard<std::mutex> lock(g.mu);
  if (!g.stopped) {
    g.status.dwCurrentState = SERVICE_STOPPED;
    g.status.dwControlsAccepted = 0;
    g.status.dwCheckPoint = 0;
    g.status.dwWaitHint = 0;
    RecordLocked();
    g.stopped = true;
    Wake('S');
  }
}

// The start arguments, queued by the manager before the process existed,
// behind the service's name.
std::vector<std::wstring> ReadStartArgs(int channel, const std::wstring& name) {
  std::vector<std::wstring> args{name};
  std::string packet(70000, '\0');
  long n = scm::store::RecvPacket(channel, packet.data(), packet.size(), 1000);
  if (n > 0) {
    packet.resize(static_cast<size_t>(n));
    if (auto a = scm::store::ParseArgs(packet)) args.insert(args.end(), a->begin(), a->end());
  }
  return args;
}

// The listening control socket of the service folder, for root (and the
// service's own user) only; -1, with nothing left behind, when it fails.
int ListenForControls(const std::string& dir) {
  scm::store::SocketAddress addr;
  std::string sock_path = dir + "/control";
  ::unlink(sock_path.c_str());
  int listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || !addr.Set(dir, "control") || ::bind(listen_fd, addr.addr(), addr.len()) != 0 ||
      ::chmod(sock_path.c_str(), 0600) != 0 || ::listen(listen_fd, 16) != 0) {
    if (listen_fd >= 0) ::close(listen_fd);
    ::unlink(sock_path.c_str());
    return -1;
  }
  return listen_fd;
}

// The dispatcher runs: START_PENDING is recorded, now with our pid, and the
// manager is told over the start channel, which is closed then.
void BeginRun(const char* root, const std::string& key, int wake_write, int channel) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.running = true;
    g.root = root;
    g.key = key;
    g.handler = nullptr;
    g.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    g.stopped = false;
    g.wake_write = wake_write;
    RecordLocked();
  }
  scm::store::ChildMsg hello{scm::store::kMsgHello, static_cast<std::int32_t>(::getpid())};
  ::send(channel, &hello, sizeof hello, MSG_NOSIGNAL);
  ::close(channel);
  ::unsetenv("TARN_SCM_FD");
  ::unsetenv("TARN_SCM_LIVE_FD");
}

// SIGTERM (system shutdown, systemd stop) is the SHUTDOWN control, for a
// service that accepts it; otherwise the default action ends the process.
// The handler's token, 0 when none could be added.
int AddShutdownHandler() {
  return console::AddSignalHandler([](int signo) {
    if (signo != SIGTERM) return false;
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.running || g.stopped || !g.handler ||
        !(g.status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN))
      return false;
    Wake('T');
    return true;
  });
}

// Serves control connections one at a time, and the shutdown the signal
// handler asks for through the wake pipe, until the service has stopped.
void ServeControls(int listen_fd, int wake_read) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g.mu);
      if (g.stopped) return;
    }
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      char why[16];
      ssize_t n = ::read(wake_read, why, sizeof why);
      for (ssize_t i = 0; i < n; ++i)
        if (why[i] == 'T') Shutdown();
    }
    if (fds[0].revents & POLLIN) {
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        ServeOne(conn);
        ::close(conn);
      }
    }
  }
}

void EndRun() {
  std::lock_guard<std::mutex> lock(g.mu);
  g.running = false;
  g.handler = nullptr;
  g.wake_write = -1;
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  int channel = EnvFd("TARN_SCM_FD");
  const char* name = std::getenv("TARN_SCM_SERVICE");
  const char* root = std::getenv("TARN_SCM_ROOT");
  // The inherited socket is the proof of a start by the manager; the
  // environment alone proves nothing.
  if (!name || !*name || !root || !*root || !IsManagerChannel(channel))
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) return Fail(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.running) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  int live = EnvFd("TARN_SCM_LIVE_FD");
  if (live >= 0) ::fcntl(live, F_SETFD, FD_CLOEXEC);  // not for the service's own children
  ::fcntl(channel, F_SETFD, FD_CLOEXEC);

  std::wstring wname = scm::store::Utf8ToUtf16(name);
  Database db(root);
  std::string key = scm::store::KeyOf(wname);
  std::string dir = db.ServiceDir(key);
  std::vector<std::wstring> args = ReadStartArgs(channel, wname);

  int listen_fd = ListenForControls(dir);
  if (listen_fd < 0) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd);
    ::unlink((dir + "/control").c_str());
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  BeginRun(root, key, wake[1], channel);
  int token = AddShutdownHandler();
  std::thread main_thread(RunMain, table[0].lpServiceProc, &args);
  ServeControls(listen_fd, wake[0]);
  ::close(listen_fd);
  ::unlink((dir + "/control").c_str());
  main_thread.join();
  if (token) console::RemoveSignalHandler(token);
  EndRun();
  ::close(wake[0]);
  ::close(wake[1]);
  // The service has ended: free the liveness lock, then finish a deletion
  // that waited for it.
  if (live >= 0) ::close(live);
  if (auto c = db.ReadConfig(key); c && c->marked_for_delete && db.Writable())
    db.CompleteDeletion(key, c->id);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR /*name*/, LPHANDLER_FUNCTION handler) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (!g.running) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  g.handler = handler;
  SetLastError(ERROR_SUCCESS);
  return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  std::lock_guard<std::mutex> lock(g.mu);
  // After STOPPED no control is served any more: a later report would
  // record a service that nobody can stop, or bury the stop's exit codes.
  if (handle != kStatusHandle || !g.running || g.stopped) return Fail(ERROR_INVALID_HANDLE);
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return Fail(ERROR_INVALID_DATA);
  g.status = *status;
  bool recorded = RecordLocked();
  if (status->dwCurrentState == SERVICE_STOPPED) {  // ends the dispatcher even unrecorded
    g.stopped = true;
    Wake('S');
  }
  if (!recorded) return Fail(ERROR_ACCESS_DENIED);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
