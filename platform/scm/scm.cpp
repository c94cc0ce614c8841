// The manager's calls: handles, rights, installation, start, controls and
// queries over the service database.
#include "platform/scm/scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/scm/scm_store.h"
#include "kel/core/text/text.h"

using scm::store::Config;
using scm::store::Database;
using scm::store::FileLock;
using scm::store::Status;

namespace scm {

namespace {

std::atomic<long long> g_connect_ms{30000};
std::atomic<long long> g_control_ms{30000};

}  // namespace

void SetWaitTimes(std::chrono::milliseconds connect, std::chrono::milliseconds control) {
  g_connect_ms = connect.count();
  g_control_ms = control.count();
}

std::string RootFolder() {
  const char* env = std::getenv("TARN_SCM_ROOT");
  std::string root = env && *env ? std::string(env) : std::string("/var/lib/tarnval2/scm");
  // Services run in "/", so they must be given the folder absolute.
  if (root[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) root = std::string(cwd) + "/" + root;
  }
  return root;
}

}  // namespace scm

namespace {

// --- Handles -----------------------------------------------------------------

struct Handle {
  enum Kind { kManager, kService } kind;
  DWORD access = 0;
  std::string root;
  std::string key;  // service handles
  std::string id;
  bool damaged = false;  // opened on a damaged folder: only DeleteService works
};

std::mutex g_handles_mu;
std::map<std::uintptr_t, std::shared_ptr<Handle>> g_handles;
std::uintptr_t g_next_handle = 0x5C000000;

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

SC_HANDLE FailHandle(DWORD code) {
  SetLastError(code);
  return nullptr;
}

SC_HANDLE AddHandle(std::shared_ptr<Handle> h) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  g_next_handle += 4;  // never reused, so a stale handle stays invalid
  g_handles[g_next_handle] = std::move(h);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(g_next_handle);
}

std::shared_ptr<Handle> Find(SC_HANDLE h, Handle::Kind kind) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == g_handles.end() || it->second->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

// --- Rights ------------------------------------------------------------------

constexpr DWORD kManagerReadRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr DWORD kServiceReadRights =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;

DWORD MapGeneric(DWORD access, bool service) {
  DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) out |= service ? kServiceReadRights : kManagerReadRights;
  if (access & GENERIC_WRITE)
    out |= READ_CONTROL |
           (service ? SERVICE_CHANGE_CONFIG : SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG);
  if (access & GENERIC_EXECUTE)
    out |= READ_CONTROL | (service ? SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                         SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL
                                   : SC_MANAGER_CONNECT | SC_MANAGER_LOCK);
  if (access & GENERIC_ALL) out |= service ? SERVICE_ALL_ACCESS : SC_MANAGER_ALL_ACCESS;
  return out;
}

// Rights outside the read set change something and need write access.
bool MayGrant(const Database& db, DWORD access, bool service) {
  DWORD read = service ? kServiceReadRights : kManagerReadRights;
  return (access & ~read) == 0 || db.Writable();
}

bool Has(const Handle& h, DWORD right) { return (h.access & right) == right; }

// --- Service lookups ---------------------------------------------------------

bool NameOf(LPCWSTR name, std::wstring* out) {
  if (!name) return false;
  *out = name;
  return scm::store::IsValidServiceName(*out);
}

// The configuration behind a service handle; ERROR_SERVICE_MARKED_FOR_DELETE
// once the service it was opened on has been removed.
std::optional<Config> ConfigOf(const Handle& h, const Database& db) {
  if (h.damaged) {
    SetLastError(ERROR_INVALID_DATA);
    return std::nullopt;
  }
  auto c = db.ReadConfig(h.key);
  if (!c || c->id != h.id) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return std::nullopt;
  }
  return c;
}

// The status of a service, finishing a deletion that waited for its process.
Status StatusOf(const Handle& h, const Database& db, const Config& c) {
  bool died = false;
  Status s = db.ReadStatus(h.key, &died);
  if (c.marked_for_delete && s.status.dwCurrentState == SERVICE_STOPPED && db.Writable())
    db.CompleteDeletion(h.key, c.id);
  return s;
}

// Checks shared by CreateService and ChangeServiceConfig; 0 when all is well.
DWORD CheckSettings(DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR path,
                    LPCWSTR group, LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR start_name,
                    bool creating) {
  if (service_type != SERVICE_NO_CHANGE || creating) {
    DWORD t = service_type & ~SERVICE_INTERACTIVE_PROCESS;
    if (t != SERVICE_WIN32_OWN_PROCESS) return ERROR_INVALID_PARAMETER;
  }
  if (start_type != SERVICE_NO_CHANGE || creating) {
    if (start_type != SERVICE_AUTO_START && start_type != SERVICE_DEMAND_START &&
        start_type != SERVICE_DISABLED)
      return ERROR_INVALID_PARAMETER;
  }
  if (error_control != SERVICE_NO_CHANGE || creating) {
    if (error_control > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
  }
  if (path ? *path == L'\0' : creating) return ERROR_INVALID_PARAMETER;
  if (path && !scm::store::StoresWhole(path)) return ERROR_INVALID_PARAMETER;
  if (group && *group) return ERROR_INVALID_PARAMETER;
  if (tag_id) return ERROR_INVALID_PARAMETER;
  if (dependencies && *dependencies) return ERROR_INVALID_PARAMETER;
  if (start_name && *start_name) {
    std::wstring n = scm::store::FoldCase(start_name);
    if (n != L"localsystem" && n != L".\\localsystem") return ERROR_INVALID_SERVICE_ACCOUNT;
  }
  return 0;
}

// Whether `name` or `display` clashes with another service's names.
bool NamesClash(const Database& db, const std::string& own_key, const std::wstring& name,
                const std::wstring& display) {
  std::wstring fn = scm::store::FoldCase(name), fd = scm::store::FoldCase(display);
  for (const auto& key : db.Keys()) {
    if (key == own_key) continue;
    auto c = db.ReadConfig(key);
    if (!c) continue;
    std::wstring on = scm::store::FoldCase(c->name), od = scm::store::FoldCase(c->display_name);
    if (od == fn || on == fd || od == fd) return true;
  }
  return false;
}

// --- Starting a process ------------------------------------------------------

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are made.
struct Launch {
  std::string path;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

[[noreturn]] void RunChild(const Launch& l, int channel, int live) {
  ::setsid();
  pid_t service = ::fork();
  if (service < 0) {
    scm::store::ChildMsg m{scm::store::kMsgExecFailed, errno};
    ::send(channel, &m, sizeof m, MSG_NOSIGNAL);
    ::_exit(1);
  }
  if (service > 0) {
    scm::store::ChildMsg m{scm::store::kMsgPid, static_cast<std::int32_t>(service)};
    ::send(channel, &m, sizeof m, MSG_NOSIGNAL);
    ::_exit(0);
  }
  // The service process: nothing of the caller's survives but the two
  // descriptors it is given. All signals arrive blocked (see StartCommon),
  // so the caller's handlers never run here: dispositions first, then the
  // mask.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int ch = ::fcntl(channel, F_DUPFD_CLOEXEC, 10);
  int lv = ::fcntl(live, F_DUPFD_CLOEXEC, 10);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (ch < 0 || lv < 0 || null_fd < 0) ::_exit(126);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::dup2(ch, 3);  // dup2 clears close-on-exec on the copies
  ::dup2(lv, 4);
  if (::close_range(5, ~0U, 0) != 0) {
    for (int fd = 5; fd < 65536; ++fd) ::close(fd);
  }
  if (::chdir("/") != 0) ::_exit(126);
  ::execve(l.path.c_str(), l.argv.data(), l.envp.data());
  scm::store::ChildMsg m{scm::store::kMsgExecFailed, errno};
  ::send(3, &m, sizeof m, MSG_NOSIGNAL);
  ::_exit(127);
}

DWORD ErrnoToStartError(int e) {
  return e == ENOENT || e == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
}

void KillService(pid_t group, pid_t service) {
  if (group > 0) ::kill(-group, SIGKILL);
  if (service > 0) ::kill(service, SIGKILL);
}

// Marks a start that did not come through as STOPPED with `code`, once the
// process (if any) is gone.
void RecordFailedStart(const Database& db, const std::string& key, DWORD code) {
  for (int i = 0; i < 200 && db.IsAlive(key); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Status s;
  s.status.dwWin32ExitCode = code;
  db.WriteStatus(key, s);
}

// Under the database lock: why the service may not start now, or
// ERROR_SUCCESS. A service marked for deletion that is stopped finishes its
// deletion first (the database lock let go of before).
DWORD StartRefusal(const Handle& h, const Database& db, const Config& c, FileLock& dblock) {
  Status current = db.ReadStatus(h.key);
  if (c.marked_for_delete) {
    dblock.Release();
    if (current.status.dwCurrentState == SERVICE_STOPPED) db.CompleteDeletion(h.key, c.id);
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  if (c.start_type == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (current.status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  return ERROR_SUCCESS;
}

// Why the program cannot be run, or ERROR_SUCCESS. The child runs in "/",
// so a relative path is taken from there.
DWORD ProgramRefusal(const std::string& path) {
  std::string check = !path.empty() && path[0] == '/' ? path : "/" + path;
  struct stat st;
  if (::stat(check.c_str(), &st) != 0) return ErrnoToStartError(errno);
  if (!S_ISREG(st.st_mode) || ::access(check.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// The liveness lock is taken here and handed to the process, so the service
// counts as alive from before it exists until it has ended.
bool TakeLivenessLock(const std::string& dir, FileLock& live) {
  bool got = false;
  for (int i = 0; i < 20 && !(got = live.TryLock(dir + "/live", FileLock::kExclusive, true)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (got) ::fchmod(live.fd(), 0600);  // folders made before lock files were root-only
  return got;
}

// The program, its arguments and its clean environment.
void PrepareLaunch(const Config& c, const Database& db, Launch& l) {
  l.path = scm::store::Utf16ToUtf8(c.binary_path);
  l.argv = {l.path.data(), nullptr};
  l.env_store = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "TARN_SCM_SERVICE=" + scm::store::Utf16ToUtf8(c.name),
                 "TARN_SCM_ROOT=" + db.root(), "TARN_SCM_FD=3", "TARN_SCM_LIVE_FD=4"};
  if (const char* reg = std::getenv("TARN_REGISTRY"); reg && *reg) {
    std::string path = reg;
    char cwd[4096];
    if (path[0] != '/' && ::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    l.env_store.push_back("TARN_REGISTRY=" + path);
  }
  for (auto& e : l.env_store) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
}

// Forks the process that starts the service, with every signal blocked so
// that none of the caller's handlers runs in it, and reaps it once it has
// forked the service. The start arguments are queued on the pair before
// the process exists. The first process's id, or -1 (the pair is closed).
pid_t ForkService(const Launch& l, const std::string& args_packet, FileLock& live, int& channel) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    live.Release();
    return -1;
  }
  // The dispatcher reads the arguments after its hello.
  ::send(sv[0], args_packet.data(), args_packet.size(), MSG_NOSIGNAL);
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t first = ::fork();
  if (first == 0) RunChild(l, sv[1], live.fd());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(sv[1]);
  live.Release();
  if (first < 0) {
    ::close(sv[0]);
    return -1;
  }
  int wstatus = 0;
  while (::waitpid(first, &wstatus, 0) < 0 && errno == EINTR) {
  }
  channel = sv[0];
  return first;
}

// Reads the start's messages until the service's dispatcher says hello:
// ERROR_SUCCESS, or why the start failed. `service_pid` is the service's
// process once it was told.
DWORD AwaitHello(int channel, pid_t& service_pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scm::g_connect_ms.load());
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    scm::store::ChildMsg m{};
    long n = scm::store::RecvPacket(channel, &m, sizeof m, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == ETIMEDOUT) continue;
    // A process that ends with the start arguments unread resets the pair:
    // that is told once, ahead of what the process sent before it ended
    // (exec's refusal), which is still to be read.
    if (n < 0 && errno == ECONNRESET) continue;
    if (n <= 0) return ERROR_PROCESS_ABORTED;  // ended before its dispatcher connected
    if (n != sizeof m) continue;
    if (m.kind == scm::store::kMsgPid) service_pid = m.value;
    if (m.kind == scm::store::kMsgHello) return ERROR_SUCCESS;
    if (m.kind == scm::store::kMsgExecFailed) return ErrnoToStartError(m.value);
  }
}

BOOL StartCommon(SC_HANDLE service, const std::vector<std::wstring>& args) {
  auto h = Find(service, Handle::kService);
  if (!h) return FALSE;
  if (!Has(*h, SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
  Database db(h->root);
  std::string args_packet = scm::store::FormatArgs(args);
  if (args_packet.size() > 65536) return Fail(ERROR_INVALID_PARAMETER);

  FileLock dblock;
  if (!dblock.Lock(db.DbLockPath(), FileLock::kExclusive, true)) return Fail(ERROR_ACCESS_DENIED);
  auto c = ConfigOf(*h, db);
  if (!c) return FALSE;
  if (DWORD refusal = StartRefusal(*h, db, *c, dblock); refusal != ERROR_SUCCESS) return Fail(refusal);
  Launch l;
  PrepareLaunch(*c, db, l);
  if (DWORD refusal = ProgramRefusal(l.path); refusal != ERROR_SUCCESS) return Fail(refusal);
  FileLock live;
  if (!TakeLivenessLock(db.ServiceDir(h->key), live)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  Status pending;
  pending.status.dwCurrentState = SERVICE_START_PENDING;
  if (!db.WriteStatus(h->key, pending)) return Fail(ERROR_ACCESS_DENIED);
  dblock.Release();

  int channel = -1;
  pid_t first = ForkService(l, args_packet, live, channel);
  if (first < 0) {
    RecordFailedStart(db, h->key, ERROR_NOT_ENOUGH_MEMORY);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  pid_t service_pid = 0;
  DWORD failure = AwaitHello(channel, service_pid);
  ::close(channel);
  if (failure == ERROR_SUCCESS) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // Whatever did not connect is no service: also a process that closed its
  // descriptor and lives on, which would otherwise keep the liveness lock
  // of a service recorded as STOPPED.
  KillService(first, failure == ERROR_SERVICE_REQUEST_TIMEOUT ? service_pid : 0);
  RecordFailedStart(db, h->key, failure);
  if (db.Writable()) db.CompleteDeletion(h->key, c->id);
  return Fail(failure);
}

// --- Controls ----------------------------------------------------------------

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

// The right a control needs, or 0 for a control that cannot be sent.
DWORD RightOf(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_PAUSE_CONTINUE;
    default:
      return control >= 128 && control <= 255 ? DWORD{SERVICE_USER_DEFINED_CONTROL} : DWORD{0};
  }
}

// 0 when the service takes the control in the status it reported.
DWORD Acceptance(DWORD control, const SERVICE_STATUS& s) {
  DWORD accepted = s.dwControlsAccepted;
  DWORD mask = 0;
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return 0;
    case SERVICE_CONTROL_STOP:
      if (s.dwCurrentState == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      mask = SERVICE_ACCEPT_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      mask = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_PARAMCHANGE:
      mask = SERVICE_ACCEPT_PARAMCHANGE;
      break;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      mask = SERVICE_ACCEPT_NETBINDCHANGE;
      break;
    default:
      return 0;  // user-defined controls go to the handler as they are
  }
  if (accepted & mask) return 0;
  return IsPending(s.dwCurrentState) ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_INVALID_SERVICE_CONTROL;
}

// No dispatcher answered: the socket is gone or the connection ended.
constexpr DWORD kNoDispatcher = 0xFFFFFFFF;

// Sends the control to the dispatcher and waits for its answer: 0 or the
// dispatcher's error with the status it sends, ERROR_SERVICE_REQUEST_TIMEOUT,
// or kNoDispatcher.
DWORD Deliver(const std::string& dir, DWORD control, SERVICE_STATUS* out) {
  scm::store::SocketAddress addr;
  if (!addr.Set(dir, "control")) return kNoDispatcher;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A full backlog would block connect: the control wait bounds it too.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scm::g_control_ms.load());
  long long wait_ms = std::clamp<long long>(scm::g_control_ms.load(), 1, 0x7FFFFFFF);
  timeval tv{static_cast<time_t>(wait_ms / 1000), static_cast<suseconds_t>((wait_ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, addr.addr(), addr.len()) != 0)
    return errno == EAGAIN || errno == ETIMEDOUT ? ERROR_SERVICE_REQUEST_TIMEOUT : kNoDispatcher;
  // Talk only to a dispatcher of root or of our own user.
  uid_t peer = 0;
  if (!scm::store::PeerUid(fd, &peer) || (peer != 0 && peer != ::geteuid())) return ERROR_ACCESS_DENIED;
  scm::store::ControlMsg req{scm::store::kMsgControl, control};
  if (::send(fd, &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return kNoDispatcher;
  scm::store::ReplyMsg reply{};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  long n = scm::store::RecvPacket(fd, &reply, sizeof reply,
                                  static_cast<int>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFF)));
  if (n < 0 && errno == ETIMEDOUT) return ERROR_SERVICE_REQUEST_TIMEOUT;
  if (n != static_cast<long>(sizeof reply) || reply.kind != scm::store::kMsgReply) return kNoDispatcher;
  *out = reply.status;
  return reply.error;
}

// --- Texts in caller buffers -------------------------------------------------

template <typename Char>
size_t TextBytes(const std::basic_string<Char>& s) {
  return (s.size() + 1) * sizeof(Char);
}

std::string ToAnsi(const std::wstring& s) { return kel::ToNarrow(s); }

// One service for an enumeration.
struct Entry {
  std::wstring name;
  std::wstring display;
  SERVICE_STATUS status;
};

std::vector<Entry> ListServices(const Database& db, DWORD state) {
  std::vector<Entry> out;
  for (const auto& key : db.Keys()) {
    auto c = db.ReadConfig(key);
    if (!c) continue;
    bool died = false;
    Status s = db.ReadStatus(key, &died);
    if (c->marked_for_delete && s.status.dwCurrentState == SERVICE_STOPPED && db.Writable() &&
        db.CompleteDeletion(key, c->id))
      continue;
    bool active = s.status.dwCurrentState != SERVICE_STOPPED;
    if ((active && !(state & SERVICE_ACTIVE)) || (!active && !(state & SERVICE_INACTIVE))) continue;
    out.push_back({c->name, c->display_name, s.status});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return scm::store::FoldCase(a.name) < scm::store::FoldCase(b.name);
  });
  return out;
}

// Fills records from the front of the buffer and their texts from its back.
template <typename Record, typename Char, typename Convert>
BOOL EnumCommon(SC_HANDLE manager, DWORD service_type, DWORD state, Record* buffer, DWORD size,
                LPDWORD bytes_needed, LPDWORD services_returned, LPDWORD resume, Convert convert) {
  auto h = Find(manager, Handle::kManager);
  if (!h) return FALSE;
  if (!Has(*h, SC_MANAGER_ENUMERATE_SERVICE)) return Fail(ERROR_ACCESS_DENIED);
  if (!bytes_needed || !services_returned || (!buffer && size != 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (reinterpret_cast<std::uintptr_t>(buffer) % alignof(Record) != 0) return Fail(ERROR_INVALID_PARAMETER);
  if ((service_type & ~(SERVICE_WIN32 | SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER | 0x8)) != 0 ||
      service_type == 0 || state < SERVICE_ACTIVE || state > SERVICE_STATE_ALL)
    return Fail(ERROR_INVALID_PARAMETER);
  Database db(h->root);
  std::vector<Entry> all;
  if (service_type & SERVICE_WIN32) all = ListServices(db, state);
  size_t start = resume ? *resume : 0;
  if (start > all.size()) start = all.size();

  auto* base = reinterpret_cast<unsigned char*>(buffer);
  size_t rec_end = 0;
  size_t str_begin = size - size % sizeof(Char);
  size_t i = start;
  for (; i < all.size(); ++i) {
    std::basic_string<Char> name = convert(all[i].name), display = convert(all[i].display);
    size_t need = sizeof(Record) + TextBytes(name) + TextBytes(display);
    if (rec_end + need > str_begin) break;
    str_begin -= TextBytes(name);
    auto* name_at = reinterpret_cast<Char*>(base + str_begin);
    std::memcpy(name_at, name.c_str(), TextBytes(name));
    str_begin -= TextBytes(display);
    auto* display_at = reinterpret_cast<Char*>(base + str_begin);
    std::memcpy(display_at, display.c_str(), TextBytes(display));
    Record* r = reinterpret_cast<Record*>(base + rec_end);
    r->lpServiceName = name_at;
    r->lpDisplayName = display_at;
    r->ServiceStatus = all[i].status;
    rec_end += sizeof(Record);
  }
  *services_returned = static_cast<DWORD>(i - start);
  if (i < all.size()) {
    size_t rest = 0;
    for (size_t k = i; k < all.size(); ++k)
      rest += sizeof(Record) + TextBytes(convert(all[k].name)) + TextBytes(convert(all[k].display));
    *bytes_needed = static_cast<DWORD>(rest);
    if (resume) *resume = static_cast<DWORD>(i);
    return Fail(ERROR_MORE_DATA);
  }
  *bytes_needed = 0;
  if (resume) *resume = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

// --- The calls ---------------------------------------------------------------

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  if (machine && *machine) return FailHandle(ERROR_INVALID_PARAMETER);
  if (database && std::wstring(database) != SERVICES_ACTIVE_DATABASEW) return FailHandle(ERROR_INVALID_NAME);
  auto h = std::make_shared<Handle>();
  h->kind = Handle::kManager;
  h->root = scm::RootFolder();
  h->access = MapGeneric(access, false) | SC_MANAGER_CONNECT;
  Database db(h->root);
  if (!MayGrant(db, h->access, false)) return FailHandle(ERROR_ACCESS_DENIED);
  return AddHandle(std::move(h));
}

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
  if (machine && *machine) return FailHandle(ERROR_INVALID_PARAMETER);
  std::wstring db = database ? kel::ToWide(database) : std::wstring();
  return OpenSCManagerW(nullptr, database ? db.c_str() : nullptr, access);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  auto m = Find(manager, Handle::kManager);
  if (!m) return nullptr;
  std::wstring n;
  if (!NameOf(name, &n)) return FailHandle(ERROR_INVALID_NAME);
  Database db(m->root);
  std::string key = scm::store::KeyOf(n);
  auto c = db.ReadConfig(key);
  // A damaged folder holds the name's place: a handle on it lets
  // DeleteService clear it.
  bool damaged = db.IsDamaged(key);
  if (!damaged && (!c || scm::store::FoldCase(c->name) != scm::store::FoldCase(n)))
    return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  auto h = std::make_shared<Handle>();
  h->kind = Handle::kService;
  h->root = m->root;
  h->key = key;
  h->id = damaged ? std::string() : c->id;
  h->damaged = damaged;
  h->access = MapGeneric(access, true);
  if (!MayGrant(db, h->access, true)) return FailHandle(ERROR_ACCESS_DENIED);
  return AddHandle(std::move(h));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
  if (!name) return OpenServiceW(manager, nullptr, access);
  return OpenServiceW(manager, kel::ToWide(name).c_str(), access);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCWSTR binary_path, LPCWSTR load_order_group, LPDWORD tag_id,
                         LPCWSTR dependencies, LPCWSTR start_name, LPCWSTR /*password*/) {
  auto m = Find(manager, Handle::kManager);
  if (!m) return nullptr;
  if (!Has(*m, SC_MANAGER_CREATE_SERVICE)) return FailHandle(ERROR_ACCESS_DENIED);
  std::wstring n;
  if (!NameOf(name, &n)) return FailHandle(ERROR_INVALID_NAME);
  std::wstring display = display_name && *display_name ? display_name : n;
  if (display.size() > 256 || !scm::store::StoresWhole(display)) return FailHandle(ERROR_INVALID_NAME);
  if (DWORD e = CheckSettings(service_type, start_type, error_control, binary_path, load_order_group,
                              tag_id, dependencies, start_name, true))
    return FailHandle(e);

  Database db(m->root);
  if (!db.EnsureFolders()) return FailHandle(ERROR_ACCESS_DENIED);
  FileLock dblock;
  if (!dblock.Lock(db.DbLockPath(), FileLock::kExclusive, true)) return FailHandle(ERROR_ACCESS_DENIED);
  std::string key = scm::store::KeyOf(n);
  if (auto old = db.ReadConfig(key)) {
    bool died = false;
    Status s = db.ReadStatus(key, &died);
    if (!old->marked_for_delete) return FailHandle(ERROR_SERVICE_EXISTS);
    if (s.status.dwCurrentState != SERVICE_STOPPED || db.IsAlive(key) || !db.RemoveService(key))
      return FailHandle(ERROR_SERVICE_MARKED_FOR_DELETE);
  }
  if (NamesClash(db, key, n, display)) return FailHandle(ERROR_DUPLICATE_SERVICE_NAME);
  Config c;
  c.id = scm::store::NewId();
  c.name = n;
  c.display_name = display;
  c.binary_path = binary_path;
  c.service_type = service_type;
  c.start_type = start_type;
  c.error_control = error_control;
  if (!db.CreateService(c)) return FailHandle(errno == EEXIST ? ERROR_SERVICE_EXISTS : ERROR_ACCESS_DENIED);

  auto h = std::make_shared<Handle>();
  h->kind = Handle::kService;
  h->root = m->root;
  h->key = key;
  h->id = c.id;
  h->access = MapGeneric(access, true);
  return AddHandle(std::move(h));
}

BOOL DeleteService(SC_HANDLE service) {
  auto h = Find(service, Handle::kService);
  if (!h) return FALSE;
  if (!Has(*h, DELETE)) return Fail(ERROR_ACCESS_DENIED);
  Database db(h->root);
  FileLock dblock;
  if (!dblock.Lock(db.DbLockPath(), FileLock::kExclusive, true)) return Fail(ERROR_ACCESS_DENIED);
  if (h->damaged) {
    // Removed at once, or not at all: there is no configuration to mark.
    // Gone or whole again since the handle was opened: not ours to remove.
    if (!db.IsDamaged(h->key)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (db.IsAlive(h->key)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (!db.RemoveService(h->key)) return Fail(ERROR_ACCESS_DENIED);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  auto c = ConfigOf(*h, db);
  if (!c) return FALSE;
  if (c->marked_for_delete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  db.ReadStatus(h->key);  // records a death, so that the lock below tells the truth
  if (db.IsAlive(h->key)) {
    c->marked_for_delete = true;
    if (!db.WriteConfig(h->key, *c)) return Fail(ERROR_ACCESS_DENIED);
  } else if (!db.RemoveService(h->key)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
  if (argc && !argv) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::wstring> args;
  for (DWORD i = 0; i < argc; ++i) {
    if (!argv[i]) return Fail(ERROR_INVALID_PARAMETER);
    args.emplace_back(argv[i]);
  }
  return StartCommon(service, args);
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
  if (argc && !argv) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::wstring> args;
  for (DWORD i = 0; i < argc; ++i) {
    if (!argv[i]) return Fail(ERROR_INVALID_PARAMETER);
    args.push_back(kel::ToWide(argv[i]));
  }
  return StartCommon(service, args);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  auto h = Find(service, Handle::kService);
  if (!h) return FALSE;
  DWORD right = RightOf(control);
  if (!right || !status) return Fail(ERROR_INVALID_PARAMETER);
  if (!Has(*h, right)) return Fail(ERROR_ACCESS_DENIED);
  Database db(h->root);
  auto c = ConfigOf(*h, db);
  if (!c) return FALSE;
  Status s = StatusOf(*h, db, *c);
  *status = s.status;
  if (s.status.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  if (DWORD e = Acceptance(control, s.status)) return Fail(e);

  SERVICE_STATUS reply{};
  DWORD e = Deliver(db.ServiceDir(h->key), control, &reply);
  if (e == kNoDispatcher) {
    // The dispatcher may just have ended: what the record says now decides.
    Status now = StatusOf(*h, db, *c);
    *status = now.status;
    if (now.status.dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (e == ERROR_SERVICE_REQUEST_TIMEOUT || e == ERROR_ACCESS_DENIED || e == ERROR_NOT_ENOUGH_MEMORY) {
    *status = StatusOf(*h, db, *c).status;
    return Fail(e);
  }
  *status = reply;
  if (e) return Fail(e);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  auto h = Find(service, Handle::kService);
  if (!h) return FALSE;
  if (!Has(*h, SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  Database db(h->root);
  auto c = ConfigOf(*h, db);
  if (!c) return FALSE;
  *status = StatusOf(*h, db, *c).status;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD size,
                         LPDWORD bytes_needed) {
  auto h = Find(service, Handle::kService);
  if (!h) return FALSE;
  if (!Has(*h, SERVICE_QUERY_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  if (!bytes_needed) return Fail(ERROR_INVALID_PARAMETER);
  Database db(h->root);
  auto c = ConfigOf(*h, db);
  if (!c) return FALSE;
  const std::wstring group, account = L"LocalSystem";
  const std::wstring deps(1, L'\0');  // an empty list: two terminators
  size_t need = sizeof(QUERY_SERVICE_CONFIGW) + TextBytes(c->binary_path) + TextBytes(group) +
                TextBytes(deps) + TextBytes(account) + TextBytes(c->display_name);
  if (!config || size < need ||
      reinterpret_cast<std::uintptr_t>(config) % alignof(QUERY_SERVICE_CONFIGW) != 0) {
    *bytes_needed = static_cast<DWORD>(need);
    if (config && size >= need) return Fail(ERROR_INVALID_PARAMETER);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  auto* at = reinterpret_cast<unsigned char*>(config) + sizeof(QUERY_SERVICE_CONFIGW);
  auto put = [&at](const std::wstring& s) {
    auto* p = reinterpret_cast<wchar_t*>(at);
    std::memcpy(p, s.c_str(), TextBytes(s));
    at += TextBytes(s);
    return p;
  };
  config->dwServiceType = c->service_type;
  config->dwStartType = c->start_type;
  config->dwErrorControl = c->error_control;
  config->lpBinaryPathName = put(c->binary_path);
  config->lpLoadOrderGroup = put(group);
  config->dwTagId = 0;
  config->lpDependencies = put(deps);
  config->lpServiceStartName = put(account);
  config->lpDisplayName = put(c->display_name);
  *bytes_needed = static_cast<DWORD>(need);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCWSTR binary_path, LPCWSTR load_order_group,
                          LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR start_name,
                          LPCWSTR /*password*/, LPCWSTR display_name) {
  auto h = Find(service, Handle::kService);
  if (!h) return FALSE;
  if (!Has(*h, SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = CheckSettings(service_type, start_type, error_control, binary_path, load_order_group,
                              tag_id, dependencies, start_name, false))
    return Fail(e);
  if (display_name && (std::wstring(display_name).size() > 256 || !scm::store::StoresWhole(display_name)))
    return Fail(ERROR_INVALID_NAME);
  Database db(h->root);
  FileLock dblock;
  if (!dblock.Lock(db.DbLockPath(), FileLock::kExclusive, true)) return Fail(ERROR_ACCESS_DENIED);
  auto c = ConfigOf(*h, db);
  if (!c) return FALSE;
  if (c->marked_for_delete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (service_type != SERVICE_NO_CHANGE) c->service_type = service_type;
  if (start_type != SERVICE_NO_CHANGE) c->start_type = start_type;
  if (error_control != SERVICE_NO_CHANGE) c->error_control = error_control;
  if (binary_path) c->binary_path = binary_path;
  if (display_name && *display_name) {
    if (NamesClash(db, h->key, c->name, display_name)) return Fail(ERROR_DUPLICATE_SERVICE_NAME);
    c->display_name = display_name;
  }
  if (!db.WriteConfig(h->key, *c)) return Fail(ERROR_ACCESS_DENIED);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetServiceDisplayNameW(SC_HANDLE manager, LPCWSTR name, LPWSTR buffer, LPDWORD size) {
  auto m = Find(manager, Handle::kManager);
  if (!m) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring n;
  if (!NameOf(name, &n)) return Fail(ERROR_INVALID_NAME);
  Database db(m->root);
  auto c = db.ReadConfig(scm::store::KeyOf(n));
  if (!c) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  DWORD len = static_cast<DWORD>(c->display_name.size());
  if (!buffer || *size <= len) {
    *size = len;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, c->display_name.c_str(), (len + 1) * sizeof(wchar_t));
  *size = len;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD service_type, DWORD state,
                         LPENUM_SERVICE_STATUSW buffer, DWORD size, LPDWORD bytes_needed,
                         LPDWORD services_returned, LPDWORD resume) {
  return EnumCommon<ENUM_SERVICE_STATUSW, wchar_t>(manager, service_type, state, buffer, size,
                                                   bytes_needed, services_returned, resume,
                                                   [](const std::wstring& s) { return s; });
}

BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD state,
                         LPENUM_SERVICE_STATUSA buffer, DWORD size, LPDWORD bytes_needed,
                         LPDWORD services_returned, LPDWORD resume) {
  return EnumCommon<ENUM_SERVICE_STATUSA, char>(manager, service_type, state, buffer, size,
                                                bytes_needed, services_returned, resume, ToAnsi);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  if (g_handles.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) return Fail(ERROR_INVALID_HANDLE);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
