// The status server's request line: what it asks for, and when a request
// has fully arrived.
//
// Only GET is served. The path is everything after the first '/' at or
// after position 3 up to the first blank, TAB, CR or LF, taken as it is: no
// decoding, so a query part or a %-escape stays in the name. An empty path
// is "index.html". Threads: no state; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// True for a GET request; `path` is then its narrow path.
bool ParseRequestLine(std::string_view request, std::string& path);

// True once `received` holds the whole request head: it ends with an empty
// line (CR LF CR LF, or LF LF).
bool RequestHeadComplete(std::string_view received);

// Requests are read up to this many bytes; the rest is not looked at.
inline constexpr std::size_t kMaxRequestBytes = 16384;

}  // namespace tarn
