// The version of an SQL Server as its server information gives it: the
// first "major.mm.build" between blanks, TABs or line feeds.
#pragma once

#include <string>

namespace setupaid {

struct sTServerVersion {
  int major = 0;
  int minor = 0;
  int build = 0;
  std::string text = "???";
};

// "Microsoft SQL Server  2000 - 8.00.760 (Intel X86)" gives 8, 0, 760 and
// "8.00.760". The first '.' (not at the start) that has another '.' three
// characters on is taken; without a separator before it and one after the
// build, or without such a '.', the version is 0.0.0 "???". Only the text's
// own characters are read.
sTServerVersion ParseServerVersion(const std::string& text);

}  // namespace setupaid
