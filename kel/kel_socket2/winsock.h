// The Windows Sockets layer of the socket library on Linux.
//
// The library was written against Windows Sockets 1.1, and its callers read
// failures as Winsock numbers (10004, 10054, 11001...). This layer keeps
// those numbers: every BSD socket call of the library goes through a wrapper
// here that records the failure, translated from errno, in a per-thread last
// error that kel::wsa::GetLastError reads back (WSAGetLastError). A call that
// succeeds sets the last error to 0, so that a later report never shows a
// stale errno. An errno without a Winsock counterpart becomes
// WSASYSCALLFAILURE (10107), so that a raw errno never reaches a caller.
//
// Threads: the last error is per thread; every wrapper may be called from any
// thread. Errors: the wrappers return the system call's result and never
// throw. EINTR is retried inside the wrappers where the call can be repeated.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kel {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// The Winsock codes that the library produces (see SocketErrorTable).
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSASYSNOTREADY = 10091,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSASYSCALLFAILURE = 10107,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

namespace wsa {

// The start-up record of WSAStartup; only the version and the description
// are used.
struct WSADATA {
  std::uint16_t wVersion = 0;
  std::uint16_t wHighVersion = 0;
  char szDescription[257] = {};
  char szSystemStatus[129] = {};
};

// Always succeeds on Linux: agrees to the version asked for when it is 1.1
// or below 2.2, and describes the BSD socket interface.
int Startup(std::uint16_t version, WSADATA* data);
int Cleanup();

int GetLastError();
void SetLastError(int code);

// The Winsock code for an errno value of a socket call (0 for 0).
int CodeFromErrno(int err);
// The Winsock code for a getaddrinfo/getnameinfo result; EAI_SYSTEM takes
// the errno given.
int CodeFromResolver(int gai_result, int err);

// Wrappers: the BSD call's result; the last error is set either way.
SOCKET Socket(int family, int type, int protocol);
int Close(SOCKET s);
int Shutdown(SOCKET s, int how);
int Bind(SOCKET s, const sockaddr* addr, socklen_t len);
int Listen(SOCKET s, int backlog);
SOCKET Accept(SOCKET s, sockaddr* addr, socklen_t* len, int* raw_errno);
int Connect(SOCKET s, const sockaddr* addr, socklen_t len);
long Recv(SOCKET s, char* buffer, int length);
// Never raises SIGPIPE and never blocks: a full send buffer gives 0.
long Send(SOCKET s, const char* buffer, int length);
long RecvFrom(SOCKET s, char* buffer, int length, sockaddr* from, socklen_t* len);
long SendTo(SOCKET s, const char* buffer, int length, const sockaddr* to, socklen_t len);
int GetSockName(SOCKET s, sockaddr* addr, socklen_t* len);
int GetSockOpt(SOCKET s, int level, int name, void* value, socklen_t* len);
int SetSockOpt(SOCKET s, int level, int name, const void* value, socklen_t len);
int BytesPending(SOCKET s, int* count);
// The bytes sent that the peer has not yet acknowledged, sent or not
// (SIOCOUTQ).
int BytesUnacknowledged(SOCKET s, int* count);
int SetNonBlocking(SOCKET s, bool on);
// Sends small segments at once (no Nagle): a reply must not wait for the
// acknowledgement of what went before it (TLS session tickets, the rest of
// a partial send).
int SetNoDelay(SOCKET s);

// Waits for the events on one socket. A null wait has no limit; a zero or
// negative one is a poll. Interrupted waits go on with the time that is left.
// Gives the poll result: above 0 ready, 0 the wait ran out, -1 failure.
int Wait(SOCKET s, short events, const timeval* wait, short* revents);

}  // namespace wsa
}  // namespace kel
