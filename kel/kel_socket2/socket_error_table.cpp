// The table of Winsock codes, kept in step with the errno translation of the
// Winsock layer and with docs/sockets.md.
#include "kel/kel_socket2/socket_error_table.h"

#include "kel/kel_socket2/winsock.h"

namespace kel {

const std::vector<std::pair<int, const char*>>& SocketErrorTable() {
  static const std::vector<std::pair<int, const char*>> table = {
      {WSAEINTR, "Interrupted function call"},
      {WSAEBADF, "Bad socket handle"},
      {WSAEACCES, "Permission denied"},
      {WSAEFAULT, "Bad address"},
      {WSAEINVAL, "Invalid argument"},
      {WSAEMFILE, "Too many open sockets"},
      {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
      {WSAEINPROGRESS, "Operation now in progress"},
      {WSAEALREADY, "Operation already in progress"},
      {WSAENOTSOCK, "Socket operation on a non-socket"},
      {WSAEDESTADDRREQ, "Destination address required"},
      {WSAEMSGSIZE, "Message too long"},
      {WSAEPROTOTYPE, "Protocol wrong type for socket"},
      {WSAENOPROTOOPT, "Bad protocol option"},
      {WSAEPROTONOSUPPORT, "Protocol not supported"},
      {WSAESOCKTNOSUPPORT, "Socket type not supported"},
      {WSAEOPNOTSUPP, "Operation not supported"},
      {WSAEPFNOSUPPORT, "Protocol family not supported"},
      {WSAEAFNOSUPPORT, "Address family not supported by protocol family"},
      {WSAEADDRINUSE, "Address already in use"},
      {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
      {WSAENETDOWN, "Network is down"},
      {WSAENETUNREACH, "Network is unreachable"},
      {WSAENETRESET, "Network dropped connection on reset"},
      {WSAECONNABORTED, "Software caused connection abort"},
      {WSAECONNRESET, "Connection reset by peer"},
      {WSAENOBUFS, "No buffer space available"},
      {WSAEISCONN, "Socket is already connected"},
      {WSAENOTCONN, "Socket is not connected"},
      {WSAESHUTDOWN, "Cannot send after socket shutdown"},
      {WSAETOOMANYREFS, "Too many references"},
      {WSAETIMEDOUT, "Connection timed out"},
      {WSAECONNREFUSED, "Connection refused"},
      {WSAELOOP, "Cannot translate name"},
      {WSAENAMETOOLONG, "Name too long"},
      {WSAEHOSTDOWN, "Host is down"},
      {WSAEHOSTUNREACH, "No route to host"},
      {WSASYSNOTREADY, "Network subsystem is unavailable"},
      {WSAVERNOTSUPPORTED, "Winsock version out of range"},
      {WSANOTINITIALISED, "Successful start-up not yet performed"},
      {WSASYSCALLFAILURE, "System call failure"},
      {WSAHOST_NOT_FOUND, "Host not found"},
      {WSATRY_AGAIN, "Non-authoritative host not found"},
      {WSANO_RECOVERY, "This is a non-recoverable error"},
      {WSANO_DATA, "Valid name, no data record of requested type"},
  };
  return table;
}

}  // namespace kel
