/*
 * Lets one agent per user and display hold a Unix socket name in a private folder, and lets others
 * send it a command. The name comes from the user id, the display and an optional instance
 * variable. The folder is accepted only when this user owns it with mode 0700, and it is reached
 * through its open descriptor. Bind binds the name under a folder lock and starts a thread that
 * polls the socket and an eventfd; each two-word request goes to the handler through a queued call
 * and is answered with one word. The destructor wakes and joins that thread before removing the
 * socket file.
 */
#include "agent/agent_ident.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// The socket file's name starts with this prefix; the lock file beside it shares the stem.
const char kNamePrefix[] = "TarnVal2CtlAgentIdentMsg";
const char kLockName[] = "TarnVal2CtlAgentIdentMsg.lock";

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// False when `address` does not fit.
bool MakeAddress(const std::string& address, sockaddr_un& out, socklen_t& length) {
  // Zeroing first leaves the byte after the copied path as its terminator, and the length counts
  // that terminator. An empty path, or one of sizeof sun_path bytes or more, is refused.
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof out.sun_path) return false;
  std::memcpy(out.sun_path, address.data(), address.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  return true;
}

// Compares the connected peer's user id, as the kernel reports it for the socket, with this
// process's real user id.
bool PeerIsOurUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == getuid();
}

// Reads exactly `size` bytes within `wait_ms` in all; false otherwise.
bool ReadAll(int fd, void* data, std::size_t size, int wait_ms) {
  // The deadline covers the whole read, not each poll. Example: with 1000 ms, a peer that sends 4
  // bytes after 600 ms leaves 400 ms for the rest.
  auto* out = static_cast<char*>(data);
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  std::size_t got = 0;
  while (got < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    // An interrupted poll retries with whatever is left of the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before all bytes arrived.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const void* data, std::size_t size) {
  // One non-blocking send must take the whole message, so a short send counts as failure.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a signal.
  return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(size);
}

// The folder's lock, held while a name is checked, bound or removed. Only
// agents of this user take it, each for a moment; the wait is bounded all
// the same.
class xTFolderLock {
 public:
  // The lock file is opened without following a link and without blocking. flock is retried every
  // 20 ms until kAnswerWaitMs has passed; on a timeout or any other error the descriptor is
  // dropped, so locked() is false. The lock ends when fd_ closes.
  explicit xTFolderLock(int folder)
      : fd_(openat(folder, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)) {
    if (!fd_) return;
    const auto end = Clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() > end) {
        fd_.Reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  xTFolderLock(const xTFolderLock&) = delete;
  xTFolderLock& operator=(const xTFolderLock&) = delete;
  bool locked() const { return static_cast<bool>(fd_); }

 private:
  kel::UniqueFd fd_;
};

// A socket file of this user that nobody listens on: left by an agent that
// was killed.
bool IsStale(int folder, const std::string& name, const sockaddr_un& address, socklen_t length) {
  // Only a socket file owned by this user counts. A refused connect means nobody listens on it;
  // any other result, such as a full queue, keeps the file.
  struct stat st;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != geteuid())
    return false;
  const kel::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  return connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
         errno == ECONNREFUSED;
}

}  // namespace

// Reduces a display to host and display number, so that one display gives one key. ":0.0" and
// "unix:0" both give ":0", and "h:010" gives "h:10". A display whose number is not 1 to 9 digits,
// or whose screen is not digits, is returned unchanged. The 9-digit bound keeps stoul in range.
// Without an X display the Wayland name is used.
std::string DisplayKey(const std::string& x_display, const std::string& wayland_display) {
  if (x_display.empty()) return wayland_display;
  const std::size_t colon = x_display.rfind(':');
  if (colon == std::string::npos) return x_display;
  std::string host = x_display.substr(0, colon);
  const std::string rest = x_display.substr(colon + 1);
  const std::size_t dot = rest.find('.');
  const std::string number = rest.substr(0, dot);
  if (!AllDigits(number) || number.size() > 9) return x_display;
  if (dot != std::string::npos && !AllDigits(rest.substr(dot + 1))) return x_display;
  if (host == "unix") host.clear();
  return host + ":" + std::to_string(std::stoul(number));
}

// Escapes '%' and '/' so the name stays a single path part; for example an instance "a/b" ends the
// name with "a%2Fb".
std::string AgentSocketName() {
  std::string raw = std::string(kNamePrefix) + "." + std::to_string(getuid()) + "." +
                    DisplayKey(Getenv("DISPLAY"), Getenv("WAYLAND_DISPLAY"));
  if (const char* instance = std::getenv("TARN_AGENT_INSTANCE")) {
    raw += ".";
    raw += instance;
  }
  std::string name;
  for (char c : raw) {
    if (c == '/') name += "%2F";
    else if (c == '%') name += "%25";
    else name += c;
  }
  return name;
}

xTAgentFolder::xTAgentFolder(const std::string& tmp) {
  // The runtime folder is used only when its path is absolute and OpenChecked accepts it.
  // Otherwise tmp/tarn2ctl-<euid> is made or reused and checked the same way, and OpenChecked
  // clears the error left by the first try.
  const std::string runtime = Getenv("XDG_RUNTIME_DIR");
  // Another user's runtime folder (the caller's, under sudo) is not ours.
  if (!runtime.empty() && runtime[0] == '/' && OpenChecked(runtime, false)) return;
  const std::string path = tmp + "/tarn2ctl-" + std::to_string(geteuid());
  const bool made = mkdir(path.c_str(), 0700) == 0;
  // Only a failure other than an existing folder stops here; error_ and path_ then describe it and
  // fd_ stays empty.
  if (!made && errno != EEXIST) {
    path_ = path;
    error_ = path + ": " + std::strerror(errno);
    return;
  }
  OpenChecked(path, made);
}

xTAgentFolder::~xTAgentFolder() = default;

bool xTAgentFolder::OpenChecked(const std::string& path, bool made) {
  path_ = path;
  error_.clear();
  // O_NOFOLLOW and O_DIRECTORY reject a link or a non-folder at the path, and both cases are
  // reported as "not a folder".
  kel::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    error_ = path + ": " +
             (errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
    return false;
  }
  // A folder just made has what the umask left of its mode.
  if (made) fchmod(fd.get(), 0700);
  struct stat st;
  char mode[8];
  if (fstat(fd.get(), &st) != 0) {
    error_ = path + ": " + std::strerror(errno);
  } else if (st.st_uid != geteuid()) {
    error_ = path + ": belongs to user " + std::to_string(st.st_uid) + ", not to this one";
  } else if ((st.st_mode & 0777) != 0700) {
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    error_ = path + ": has mode " + mode + ", not 0700";
  }
  if (!error_.empty()) return false;
  fd_ = std::move(fd);
  return true;
}

std::string xTAgentFolder::Address(const std::string& name) const {
  if (!fd_) return std::string();
  // The address goes through /proc/self/fd, so bind and connect use the checked folder's
  // descriptor. The result is empty when no folder is open or the path does not fit sun_path.
  const std::string address = "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + name;
  sockaddr_un unused;
  socklen_t length = 0;
  return MakeAddress(address, unused, length) ? address : std::string();
}

// True only when a peer of this user accepted the connection, took both words and answered with
// kAgentReplyWord within kAnswerWaitMs. Every failure gives false.
bool SendAgentCommand(int command) {
  const xTAgentFolder folder;
  sockaddr_un address;
  socklen_t length = 0;
  if (!folder.ok() || !MakeAddress(folder.Address(AgentSocketName()), address, length)) return false;
  const kel::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  bool answered = false;
  // A local connect succeeds or fails at once; a holder whose queue is full
  // counts as no answer.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 && PeerIsOurUser(fd.get())) {
    const std::uint32_t request[2] = {kAgentRequestWord, static_cast<std::uint32_t>(command)};
    std::uint32_t reply = 0;
    answered = SendAll(fd.get(), request, sizeof request) &&
               ReadAll(fd.get(), &reply, sizeof reply, kAnswerWaitMs) && reply == kAgentReplyWord;
  }
  return answered;
}

xTAgentIdent::xTAgentIdent() = default;

// The thread is woken through the eventfd and joined first, so Serve no longer touches handler_ or
// receiver_. Then receiver_ goes, and queued handler calls go with it. The socket file is removed
// last.
xTAgentIdent::~xTAgentIdent() {
  if (answerer_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_.get(), &one, sizeof one);
    answerer_.join();
  }
  // Commands not yet run go with their receiver.
  receiver_.reset();
  if (fd_) {
    // The name goes only while it is still the socket this holder made.
    const xTFolderLock lock(folder_->fd());
    struct stat st;
    // The device and inode recorded at bind show whether the file at the name is still this
    // holder's, so a newer holder's socket stays.
    if (lock.locked() &&
        fstatat(folder_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == bound_dev_ && st.st_ino == bound_ino_)
      unlinkat(folder_->fd(), name_.c_str(), 0);
  }
}

// The steps must succeed in order; on any failure no thread is started and false is returned.
// handler_ and receiver_ are set before the thread starts. receiver_ is made on the calling
// thread, so queued handler calls run in that thread's event loop.
bool xTAgentIdent::Bind(std::function<void(int)> handler) {
  folder_ = std::make_unique<xTAgentFolder>();
  if (!folder_->ok()) {
    std::fprintf(stderr, "tarn2ctl: %s; this agent holds no name, so a second one may start beside it\n",
                 folder_->error().c_str());
    return false;
  }
  name_ = AgentSocketName();
  if (!BindName()) return false;
  wake_fd_.Reset(eventfd(0, EFD_CLOEXEC));
  if (!wake_fd_) return false;
  handler_ = std::move(handler);
  receiver_ = std::make_unique<QObject>();
  answerer_ = std::thread([this] { Serve(); });
  return true;
}

// The folder lock is held from bind to fstatat, so two agents never both remove a stale file and
// bind. A name in use is taken over only when IsStale finds nobody listening. After a failed
// listen or fstatat, the file just bound is removed again.
bool xTAgentIdent::BindName() {
  sockaddr_un address;
  socklen_t length = 0;
  if (!MakeAddress(folder_->Address(name_), address, length)) return false;
  const int folder = folder_->fd();
  const xTFolderLock lock(folder);
  if (!lock.locked()) return false;
  kel::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  const auto* to = reinterpret_cast<const sockaddr*>(&address);
  bool bound = bind(fd.get(), to, length) == 0;
  if (!bound && errno == EADDRINUSE && IsStale(folder, name_, address, length))
    bound = unlinkat(folder, name_.c_str(), 0) == 0 && bind(fd.get(), to, length) == 0;
  struct stat st;
  if (bound && listen(fd.get(), 8) == 0 &&
      fstatat(folder, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    bound_dev_ = st.st_dev;
    bound_ino_ = st.st_ino;
    fd_ = std::move(fd);
    return true;
  }
  if (bound) unlinkat(folder, name_.c_str(), 0);
  return false;
}

// Waits with no timeout. Only a poll error or a write to the eventfd ends the loop, and the wake
// check comes before accepting, so shutdown wins over a waiting client.
void xTAgentIdent::Serve() {
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    const int ready = poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p[1].revents & POLLIN)) return;
    if (p[0].revents & POLLIN) ServeOne();
  }
}

void xTAgentIdent::ServeOne() {
  // The accepted socket is non-blocking, so ReadAll's poll alone governs the wait.
  const kel::UniqueFd peer(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer) return;
  std::uint32_t request[2] = {0, 0};
  // The sender writes its words right after connecting; a peer that does not
  // is dropped after a short wait.
  if (PeerIsOurUser(peer.get()) && ReadAll(peer.get(), request, sizeof request, 1000) &&
      request[0] == kAgentRequestWord) {
    const int command = static_cast<int>(request[1]);
    // The handler runs later on receiver_'s thread, not on this one. The reply below only confirms
    // that the command was queued.
    QMetaObject::invokeMethod(receiver_.get(), [this, command] { handler_(command); },
                              Qt::QueuedConnection);
    SendAll(peer.get(), &kAgentReplyWord, sizeof kAgentReplyWord);
  }
}

// Appends the event as one line to the file named by TARN_AGENT_TRACE. Without that variable
// nothing is written.
void Trace(const std::string& event) {
  if (const char* file = std::getenv("TARN_AGENT_TRACE"))
    std::ofstream(file, std::ios::app) << event << "\n";
}

}  // namespace agent
