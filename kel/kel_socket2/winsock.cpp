// Winsock numbers over BSD sockets: the per-thread last error, the errno
// translation and the system call wrappers of the socket library.
#include "kel/kel_socket2/winsock.h"

#include <netinet/tcp.h>
#include <fcntl.h>
#include <netdb.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kel::wsa {
namespace {

thread_local int t_last_error = 0;

// Records the outcome of a call that returns -1 on failure.
template <typename T>
T Record(T result) {
  t_last_error = result < 0 ? CodeFromErrno(errno) : 0;
  return result;
}

}  // namespace

int Startup(std::uint16_t version, WSADATA* data) {
  if (data == nullptr) return WSAEFAULT;
  *data = WSADATA{};
  data->wVersion = version;
  data->wHighVersion = 0x0202;
  std::strncpy(data->szDescription, "BSD Sockets (Linux)", sizeof data->szDescription - 1);
  std::strncpy(data->szSystemStatus, "Running", sizeof data->szSystemStatus - 1);
  return 0;
}

int Cleanup() { return 0; }

int GetLastError() { return t_last_error; }
void SetLastError(int code) { t_last_error = code; }

int CodeFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSASYSCALLFAILURE;
  }
}

int CodeFromResolver(int gai_result, int err) {
  switch (gai_result) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return WSANO_DATA;
    case EAI_MEMORY: return WSAENOBUFS;
    case EAI_SYSTEM: return err == 0 ? WSANO_RECOVERY : CodeFromErrno(err);
    default: return WSANO_RECOVERY;
  }
}

SOCKET Socket(int family, int type, int protocol) {
  // Descriptors are not handed to programs that this process starts.
  return Record(::socket(family, type | SOCK_CLOEXEC, protocol));
}

int Close(SOCKET s) { return Record(::close(s)); }
int Shutdown(SOCKET s, int how) { return Record(::shutdown(s, how)); }
int Bind(SOCKET s, const sockaddr* addr, socklen_t len) { return Record(::bind(s, addr, len)); }
int Listen(SOCKET s, int backlog) { return Record(::listen(s, backlog)); }

SOCKET Accept(SOCKET s, sockaddr* addr, socklen_t* len, int* raw_errno) {
  socklen_t asked = len != nullptr ? *len : 0;
  for (;;) {
    if (len != nullptr) *len = asked;
    SOCKET r = ::accept4(s, addr, len, SOCK_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (raw_errno != nullptr) *raw_errno = r < 0 ? errno : 0;
    return Record(r);
  }
}

int Connect(SOCKET s, const sockaddr* addr, socklen_t len) {
  if (::connect(s, addr, len) == 0) return Record(0);
  if (errno != EINTR) return Record(-1);
  // The connection goes on after an interruption; wait for its outcome.
  pollfd p{s, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Record(-1);
  int err = 0;
  socklen_t el = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return Record(-1);
  if (err != 0) {
    errno = err;
    return Record(-1);
  }
  return Record(0);
}

long Recv(SOCKET s, char* buffer, int length) {
  ssize_t r;
  do {
    r = ::recv(s, buffer, static_cast<size_t>(length < 0 ? 0 : length), 0);
  } while (r < 0 && errno == EINTR);
  return Record(static_cast<long>(r));
}

long Send(SOCKET s, const char* buffer, int length) {
  ssize_t r;
  do {
    r = ::send(s, buffer, static_cast<size_t>(length < 0 ? 0 : length),
               MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Record(0L);
  return Record(static_cast<long>(r));
}

long RecvFrom(SOCKET s, char* buffer, int length, sockaddr* from, socklen_t* len) {
  socklen_t asked = len != nullptr ? *len : 0;
  ssize_t r;
  do {
    if (len != nullptr) *len = asked;
    r = ::recvfrom(s, buffer, static_cast<size_t>(length < 0 ? 0 : length), MSG_DONTWAIT, from, len);
  } while (r < 0 && errno == EINTR);
  return Record(static_cast<long>(r));
}

long SendTo(SOCKET s, const char* buffer, int length, const sockaddr* to, socklen_t len) {
  ssize_t r;
  do {
    r = ::sendto(s, buffer, static_cast<size_t>(length < 0 ? 0 : length), MSG_NOSIGNAL, to, len);
  } while (r < 0 && errno == EINTR);
  return Record(static_cast<long>(r));
}

int GetSockName(SOCKET s, sockaddr* addr, socklen_t* len) { return Record(::getsockname(s, addr, len)); }

int GetSockOpt(SOCKET s, int level, int name, void* value, socklen_t* len) {
  return Record(::getsockopt(s, level, name, value, len));
}

int SetSockOpt(SOCKET s, int level, int name, const void* value, socklen_t len) {
  return Record(::setsockopt(s, level, name, value, len));
}

int BytesPending(SOCKET s, int* count) { return Record(::ioctl(s, FIONREAD, count)); }

int BytesUnacknowledged(SOCKET s, int* count) { return Record(::ioctl(s, SIOCOUTQ, count)); }

int SetNoDelay(SOCKET s) {
  const int on = 1;
  return Record(::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
}

int SetNonBlocking(SOCKET s, bool on) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return Record(-1);
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return Record(::fcntl(s, F_SETFL, flags));
}

int Wait(SOCKET s, short events, const timeval* wait, short* revents) {
  using clock = std::chrono::steady_clock;
  const bool endless = wait == nullptr;
  clock::duration budget{};
  if (wait != nullptr) {
    budget = std::chrono::seconds(wait->tv_sec) + std::chrono::microseconds(wait->tv_usec);
    // A negative time is spent already: it polls, it never waits for ever.
    if (budget < clock::duration::zero()) budget = clock::duration::zero();
  }
  const clock::time_point deadline = clock::now() + budget;
  pollfd p{s, events, 0};
  for (;;) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (!endless) {
      auto left = deadline - clock::now();
      if (left < clock::duration::zero()) left = clock::duration::zero();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    p.revents = 0;
    int r = ::ppoll(&p, 1, tsp, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (revents != nullptr) *revents = p.revents;
    if (r > 0 && (p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return Record(-1);
    }
    return Record(r);
  }
}

}  // namespace kel::wsa
