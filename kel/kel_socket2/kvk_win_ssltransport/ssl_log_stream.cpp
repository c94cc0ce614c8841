// The TLS log's stream, made from its file name alone.
#include "kel/kel_socket2/kvk_win_ssltransport/ssl_log_stream.h"

#include "kel/core/log/log_stream.h"

namespace kel {

xILogFileStream* make_ssl_log_stream(const std::wstring& file_name) {
  // The stream resolves the name itself ('\' or '/', drive and network
  // names through the path resolver), so it is handed over as written.
  return xILogFileStream::Factory(file_name, std::wstring(), true, true, nullptr);
}

}  // namespace kel
