// The vocabulary shared by the seriated buffer and its facades: the item type
// codes with the array flag, the one exception class of the library, the
// three time values that only this library defines, and positions.
//
// Errors: every failure of the library is a kel::serialize_error whose what()
// is one of the fixed texts below; callers may compare them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kel {

// Item type codes, in the low five bits of an item's type byte.
enum eTSeriatedType : unsigned char {
  st_bool = 1,
  st_char = 2,
  st_byte = 3,
  st_wchar_t = 4,
  st_int16 = 5,
  st_uint16 = 6,
  st_int32 = 7,
  st_uint32 = 8,
  st_int64 = 9,
  st_uint64 = 10,
  st_float = 11,
  st_double = 12,
  st_long_double = 13,
  st_dump = 14,
  st_wstring = 15,
  st_timeperiod = 16,
  st_time = 17,
  st_date = 18,
  st_datetime = 19,
  st_chronointerval = 20,
  st_chrono = 21,
  st_string = 22,
};

// Bit 5 of a type byte: the item is an array of elements of its code.
inline constexpr unsigned char kSeriatedArrayFlag = 0x20;
// Mask of the code bits of a type byte.
inline constexpr unsigned char kSeriatedCodeMask = 0x1F;

// The texts of kel::serialize_error, as callers and peers see them.
inline constexpr const char* kErrBadPositioner = "Bad extract positioner";
inline constexpr const char* kErrTypeMismatch = "Extracted data type mismatch";
inline constexpr const char* kErrNotArray = "Extracted data is not an array";
inline constexpr const char* kErrArrayTooSmall = "Array buffer too small";
inline constexpr const char* kErrBadArrayPointer = "Bad array pointer";
inline constexpr const char* kErrDataBroken = "Seriated data broken";
inline constexpr const char* kErrUnsupportedType = "Deserialization unsupported type";
inline constexpr const char* kErrNonPlainType = "Non-plain data type";
inline constexpr const char* kErrEncodeUnsupported = "Unsupproted data type";
// A string whose length does not fit the 32-bit length of the byte form.
inline constexpr const char* kErrStringTooLong = "Seriated string too long";
// A wchar_t of a std::wstring add that does not hold one UTF-16 unit.
inline constexpr const char* kErrNotUtf16Unit = "Wide character is not one UTF-16 unit";

class serialize_error : public std::runtime_error {
 public:
  explicit serialize_error(const std::string& text);
  serialize_error(const serialize_error& other);
  serialize_error& operator=(const serialize_error& other);
  ~serialize_error() override;
};

// A time span held as one signed 32-bit number (code 16).
class xTTimePeriod {
 public:
  explicit xTTimePeriod(std::int32_t raw = 0) : value_(raw) {}
  std::int32_t value() const { return value_; }
  friend bool operator==(const xTTimePeriod&, const xTTimePeriod&) = default;

 private:
  std::int32_t value_;
};

// A pair of signed 32-bit numbers (code 19). The byte form carries `second`
// before `first`.
class xTDateTime {
 public:
  explicit xTDateTime(std::int32_t first_raw = 0, std::int32_t second_raw = 0)
      : first(first_raw), second(second_raw) {}
  std::int32_t first;
  std::int32_t second;
  friend bool operator==(const xTDateTime&, const xTDateTime&) = default;
};

// An interval held as one signed 64-bit number (code 20).
class xTChronoInterval {
 public:
  explicit xTChronoInterval(std::int64_t raw = 0) : value_(raw) {}
  std::int64_t value() const { return value_; }
  friend bool operator==(const xTChronoInterval&, const xTChronoInterval&) = default;

 private:
  std::int64_t value_;
};

// Never made: a position is a `const serial_iterator_impl_*` whose numeric
// value is the 0-based item index.
struct serial_iterator_impl_;

// The position of item `index`.
inline const serial_iterator_impl_* seriated_position(unsigned index) {
  return reinterpret_cast<const serial_iterator_impl_*>(
      static_cast<std::uintptr_t>(index));
}

// The index that a position stands for.
inline unsigned seriated_index(const serial_iterator_impl_* pos) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pos));
}

}  // namespace kel
