// The engine's failures inside the C++ code: an EngineError carries the
// result code that the C interface returns, the text of what failed and up
// to four context texts (table, field, position, SQLite's message). Texts
// are UTF-8 here; the C interface converts them to Windows-1251.
#pragma once

#include <array>
#include <stdexcept>
#include <string>

#include "engine/include/idapi.h"

namespace engine {

class EngineError : public std::runtime_error {
 public:
  EngineError(uint16_t code, const std::string& what, std::array<std::string, 4> contexts = {})
      : std::runtime_error(what), code_(code), contexts_(std::move(contexts)) {}
  uint16_t code() const { return code_; }
  const std::array<std::string, 4>& contexts() const { return contexts_; }

 private:
  uint16_t code_;
  std::array<std::string, 4> contexts_;
};

}  // namespace engine
