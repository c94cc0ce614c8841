// A network user library that has NetUserGetInfo but lacks NetApiBufferFree.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::uint32_t NetUserGetInfo(const wchar_t*, const wchar_t*,
                                                                               std::uint32_t, std::uint8_t**) {
  return 0;
}
