// ASCII text is the same bytes in UTF-8 and in every code page the engine
// reads or writes, so conversions can pass it as it is.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace engine {

inline bool IsAscii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) & 0x80) return false;
  return true;
}

}  // namespace engine
