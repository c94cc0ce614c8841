// A service manager handle that closes itself.
#pragma once

#include <memory>

#include "platform/scm/scm.h"

namespace setupaid {

struct sTServiceHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using xTServiceHandle = std::unique_ptr<SC_HANDLE__, sTServiceHandleCloser>;

}  // namespace setupaid
