// A shared library of the tests that carries its own hidden copy of the path
// code, as the socket and localisation libraries do.
#include <string>

#include "kel/core/path/path.h"

extern "C" __attribute__((visibility("default"))) bool PathOtherCopyToFileName(const wchar_t* path,
                                                                               std::string* name) {
  return kel::PathToFileName(path, *name);
}
