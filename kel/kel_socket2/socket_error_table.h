// Every Winsock code that the socket library produces, with a short English
// description, in ascending order. The language packages describe the same
// codes (package "socksyserr"); their check reads this table.
#pragma once

#include <utility>
#include <vector>

namespace kel {

const std::vector<std::pair<int, const char*>>& SocketErrorTable();

}  // namespace kel
