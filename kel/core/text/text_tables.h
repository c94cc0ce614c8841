// Constant tables behind the text conversions (generated into
// text_tables.cpp by gen_tables.py). Internal to kel_core_text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::text_tables {

struct CharByte {
  std::uint16_t ch;
  std::uint8_t byte;
};

struct CasePair {
  std::uint16_t from;
  std::uint16_t to;
};

// Byte to UTF-16 unit; Windows-1251 byte 0x98, undefined there, is U+0098.
extern const std::uint16_t kCp1251ToWide[256];
extern const std::uint16_t kCp866ToWide[256];
// Low byte of U+04xx to a byte; '?' where the code page lacks the letter
// (866 has Latin look-alikes for six of them).
extern const std::uint16_t kCp1251FromCyrillic[256];
extern const std::uint16_t kCp866FromCyrillic[256];
// Every character of the code page, sorted by character.
extern const CharByte kCp1251FromWide[];
extern const std::size_t kCp1251FromWideSize;
extern const CharByte kCp866FromWide[];
extern const std::size_t kCp866FromWideSize;
// Simple one-to-one case mappings, sorted by `from`.
extern const CasePair kUpperPairs[];
extern const std::size_t kUpperPairsSize;
extern const CasePair kLowerPairs[];
extern const std::size_t kLowerPairsSize;

}  // namespace kel::text_tables
