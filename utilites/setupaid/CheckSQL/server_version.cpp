/*
 * Extracts a major.minor.build version from the server's text. It finds the first '.' after the
 * start that has another '.' three places on, takes the major back to the separator before it and
 * the build up to the next separator, and reads the minor as the two characters between the dots.
 */
#include "utilites/setupaid/CheckSQL/server_version.h"

#include <cstdlib>

namespace setupaid {

namespace {

// The number at the start of a piece, as atoi reads it.
int Number(const std::string& piece) { return std::atoi(piece.c_str()); }

}  // namespace

sTServerVersion ParseServerVersion(const std::string& text) {
  const char* const separators = " \t\n";
  // Starting at 1 means the major needs at least one character before its dot.
  size_t p = 1;
  for (; p + 3 < text.size(); ++p)
    if (text[p] == '.' && text[p + 3] == '.') break;
  if (p + 3 >= text.size()) return {};
  size_t s = text.find_last_of(separators, p - 1);
  size_t e = text.find_first_of(separators, p + 4);
  if (s == std::string::npos || e == std::string::npos) return {};
  sTServerVersion v;
  v.major = Number(text.substr(s + 1, p - s - 1));
  v.minor = Number(text.substr(p + 1, 2));
  v.build = Number(text.substr(p + 4, e - p - 4));
  v.text = text.substr(s + 1, e - s - 1);
  return v;
}

}  // namespace setupaid
