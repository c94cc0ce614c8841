// The TLS log's stream: a log file stream made from a file name alone, with
// the default traits, no header line, and both the date and the time stamp.
// The file is created by the first record; the caller owns the stream.
#pragma once

#include <string>

namespace kel {

class xILogFileStream;

xILogFileStream* make_ssl_log_stream(const std::wstring& file_name);

}  // namespace kel
