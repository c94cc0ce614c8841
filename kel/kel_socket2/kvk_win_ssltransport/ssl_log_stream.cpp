// The TLS log's stream, made from its file name alone.
#include "kel/kel_socket2/kvk_win_ssltransport/ssl_log_stream.h"

#include <algorithm>

#include "kel/core/log/log_stream.h"

namespace kel {

xILogFileStream* make_ssl_log_stream(const std::wstring& file_name) {
  // Settings come with '\' separators; the system opens files with '/'.
  std::wstring name = file_name;
  std::replace(name.begin(), name.end(), L'\\', L'/');
  return xILogFileStream::Factory(name, std::wstring(), true, true, nullptr);
}

}  // namespace kel
