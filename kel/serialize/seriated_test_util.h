// Helpers for the packlet2 tests: byte vectors written as hex text, and a
// check that a call fails with a given serialize_error text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kel/serialize/seriated_buff.h"

namespace kel::test {

// "01 ff 16" -> {0x01, 0xFF, 0x16}
inline std::vector<char> Hex(const std::string& text) {
  std::vector<char> out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline std::string ToHex(const std::vector<char>& bytes) {
  std::string out;
  char part[4];
  for (char c : bytes) {
    std::snprintf(part, sizeof part, out.empty() ? "%02X" : " %02X",
                  static_cast<unsigned char>(c));
    out += part;
  }
  return out;
}

inline std::vector<char> Encode(const xTSeriatedBuff& b) {
  std::vector<char> out;
  b.GetSeriatedData(out);
  return out;
}

// The text of the serialize_error that f throws, or "" when it throws none.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const serialize_error& e) {
    return e.what();
  }
  return "";
}

inline xTSeriatedBuff::pos_t At(unsigned i) { return seriated_position(i); }

}  // namespace kel::test
