// The status server's request line.
#include "server/http/http_request.h"

namespace tarn {

// E.g. "GET /a/b.html HTTP/1.0": the first '/' is at 4 and the blank at 13, so path is 13 - 4 - 1
// = 8 bytes, "a/b.html"; "GET / HTTP/1.0" gives "index.html".
bool ParseRequestLine(std::string_view request, std::string& path) {
  path.clear();
  if (request.substr(0, 3) != "GET") return false;
  std::size_t slash = request.find('/', 3);
  if (slash == std::string_view::npos) return false;
  std::size_t end = request.find_first_of(" \t\r\n", slash + 1);
  // With no blank or line end the path runs to the end of the text.
  path.assign(request.substr(slash + 1, end == std::string_view::npos ? end : end - slash - 1));
  if (path.empty()) path = "index.html";
  return true;
}

bool RequestHeadComplete(std::string_view received) {
  return received.find("\r\n\r\n") != std::string_view::npos ||
         received.find("\n\n") != std::string_view::npos;
}

}  // namespace tarn
