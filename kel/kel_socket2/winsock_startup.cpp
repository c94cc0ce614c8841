// The library's start-up object, built when the library is loaded.
#include "kel/kel_socket2/winsock_startup.h"

#include <csignal>

#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/kel_socket2/text_bridge.h"

namespace kel {

const sTWinSockApi& SystemWinSockApi() {
  static const sTWinSockApi api{&wsa::Startup, &wsa::Cleanup};
  return api;
}

xTWinSockStartup::xTWinSockStartup(const sTWinSockApi& api)
    : lock_(xIMutex::Factory(false)), api_(api) {
  error_ = api_.startup(0x0101, &data_);
  if (error_ == 0 && data_.wVersion != 0x0101) {
    api_.cleanup();
    error_ = WSAVERNOTSUPPORTED;
  }
}

xTWinSockStartup::~xTWinSockStartup() {
  if (error_ == 0) api_.cleanup();
}

int xTWinSockStartup::error() const {
  xTLockGuard guard(lock_.get());
  return error_;
}

std::wstring xTWinSockStartup::description() const {
  xTLockGuard guard(lock_.get());
  return wide_text(data_.szDescription);
}

namespace {

xTWinSockStartup& Startup() {
  static xTWinSockStartup startup(SystemWinSockApi());
  return startup;
}

// Built at load time, before any export is called.
struct sTLoadHook {
  sTLoadHook() {
    std::signal(SIGPIPE, SIG_IGN);
    Startup();
  }
} g_load_hook;

}  // namespace

int SocketInitializeErrorSysCode() { return Startup().error(); }
std::wstring SocketDescriptionText() { return Startup().description(); }

}  // namespace kel
