// The process-wide start-up of the socket layer and the two exports that
// tell a program how it went.
//
// The library starts the layer when it is loaded and releases it when it is
// unloaded; on Linux the start always succeeds. The start-up object takes
// its start and clean-up calls from an sTWinSockApi so that a test can make
// one that fails. Loading the library also ignores SIGPIPE for the process:
// a peer that goes away is reported by the socket calls, never by a signal.
//
// Threads: both exports may be called from any thread; each reads under the
// start-up object's lock. Errors: the start-up reports through its error
// code only; SocketDescriptionText throws only what the lock throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kel/kel_socket2/winsock.h"

namespace kel {

class xIMutex;

struct sTWinSockApi {
  int (*startup)(std::uint16_t version, wsa::WSADATA* data);
  int (*cleanup)();
};

// The system's own start and clean-up.
const sTWinSockApi& SystemWinSockApi();

class xTWinSockStartup {
 public:
  explicit xTWinSockStartup(const sTWinSockApi& api);
  ~xTWinSockStartup();
  xTWinSockStartup(const xTWinSockStartup&) = delete;
  xTWinSockStartup& operator=(const xTWinSockStartup&) = delete;

  int error() const;
  std::wstring description() const;

 private:
  std::unique_ptr<xIMutex> lock_;
  sTWinSockApi api_;
  wsa::WSADATA data_;
  int error_ = 0;
};

// 0 when the socket layer is ready, otherwise the start-up's code (10092
// when the implementation did not agree to version 1.1).
int SocketInitializeErrorSysCode();
// The implementation's description text.
std::wstring SocketDescriptionText();

}  // namespace kel
