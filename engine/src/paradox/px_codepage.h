// Text conversion between a Paradox table's code page and UTF-8.
//
// Paradox stores text as single-byte characters of the code page named in
// the table header. Windows-1251, 866 and 1252 use the engine's own tables,
// so that results never depend on the machine's locale; other single-byte pages
// (437, 850, 852, 1250, ...) get their table built once from iconv, byte by
// byte. Bytes that a page leaves undefined read as U+FFFD.
//
// Threads: CodePage objects are immutable once made and may be shared.
// Errors: Decode never fails. Encode returns false for text that is not
// valid UTF-8 or holds a character that the page cannot represent, and says
// which in *why.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace engine::paradox {

class CodePage {
 public:
  // The page with that Windows/DOS number, or null when it is not a
  // single-byte page that we know.
  static std::shared_ptr<const CodePage> Get(uint32_t number);

  uint32_t number() const { return number_; }
  std::string Decode(const std::string& bytes) const;
  bool Encode(const std::string& utf8, std::string* out, std::string* why) const;

  CodePage(uint32_t number, const std::array<char16_t, 128>& upper);

 private:
  uint32_t number_;
  std::array<char16_t, 128> upper_;  // bytes 0x80..0xFF
};

}  // namespace engine::paradox
