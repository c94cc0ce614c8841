// Stream-like access on top of kel::xTSeriatedBuff: xTOutSerialize appends
// items with operator<<, xTInSerialize reads them in order with operator>>
// from a read position of its own, and xTSerialize is both over one buffer.
// The buffer is a virtual base, so every typed and content operation of
// xTSeriatedBuff is available on the facade itself.
//
// Ownership: a facade owns its buffer and is not copied; swap exchanges
// contents (and, for readers, read positions).
// Threads: one thread at a time, like the buffer.
// Errors: nothing of their own; every failure is the kel::serialize_error of
// the underlying operation. A failed read leaves the position and the
// argument as they were; a failed set or append through a reader leaves the
// position where it was, which may then lie at or beyond size().
//
// Widths: int32_t/uint32_t go out as codes 7/8, int64_t/uint64_t and
// long long as 9/10; an unsigned short is the wide character (code 4), never
// uint16. short, uint16 and arrays are written with the buffer's add members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kel/serialize/seriated_buff.h"

namespace kel {

class xTOutSerialize : public virtual xTSeriatedBuff {
 public:
  xTOutSerialize() = default;
  ~xTOutSerialize() = default;
  xTOutSerialize(const xTOutSerialize&) = delete;
  xTOutSerialize& operator=(const xTOutSerialize&) = delete;

  xTOutSerialize& operator<<(bool v) { add_bool(v); return *this; }
  xTOutSerialize& operator<<(char v) { add_char(v); return *this; }
  xTOutSerialize& operator<<(unsigned char v) { add_byte(v); return *this; }
  xTOutSerialize& operator<<(unsigned short v) { add_wchar_t(v); return *this; }
  xTOutSerialize& operator<<(std::int32_t v) { add_int32(v); return *this; }
  xTOutSerialize& operator<<(std::uint32_t v) { add_uint32(v); return *this; }
  xTOutSerialize& operator<<(std::int64_t v) { add_int64(v); return *this; }
  xTOutSerialize& operator<<(std::uint64_t v) { add_uint64(v); return *this; }
  xTOutSerialize& operator<<(long long v) { add_int64(v); return *this; }
  xTOutSerialize& operator<<(unsigned long long v) { add_uint64(v); return *this; }
  xTOutSerialize& operator<<(float v) { add_float(v); return *this; }
  xTOutSerialize& operator<<(double v) { add_double(v); return *this; }
  xTOutSerialize& operator<<(long double v) { add_long_double(v); return *this; }
  xTOutSerialize& operator<<(const xTTimePeriod& v) { add_timeperiod_val(v.value()); return *this; }
  xTOutSerialize& operator<<(const xTTime& v) { add_time_val(v.value()); return *this; }
  xTOutSerialize& operator<<(const xTDate& v) { add_date_val(v.value()); return *this; }
  xTOutSerialize& operator<<(const xTDateTime& v) {
    add_datetime_val(v.first, v.second);
    return *this;
  }
  xTOutSerialize& operator<<(const xTChronoInterval& v) {
    add_chronointerval_val(v.value());
    return *this;
  }
  xTOutSerialize& operator<<(const xTChrono& v) { add_chrono_val(v.value()); return *this; }
  xTOutSerialize& operator<<(const std::string& v) { add_string(v); return *this; }
  xTOutSerialize& operator<<(const std::wstring& v) { add_wstring(v); return *this; }

  // A short would silently widen to int32 and a string literal would decay
  // to a bool; both must be written explicitly.
  xTOutSerialize& operator<<(short) = delete;
  xTOutSerialize& operator<<(const char*) = delete;
  xTOutSerialize& operator<<(const wchar_t*) = delete;
};

class xTInSerialize : public virtual xTSeriatedBuff {
 public:
  xTInSerialize() = default;
  explicit xTInSerialize(const std::vector<char>& data) : xTSeriatedBuff(data) {}
  xTInSerialize(const char* first, const char* last) : xTSeriatedBuff(first, last) {}
  ~xTInSerialize() = default;
  xTInSerialize(const xTInSerialize&) = delete;
  xTInSerialize& operator=(const xTInSerialize&) = delete;

  const xTInSerialize& operator>>(bool& v) const;
  const xTInSerialize& operator>>(char& v) const;
  const xTInSerialize& operator>>(unsigned char& v) const;
  const xTInSerialize& operator>>(unsigned short& v) const;  // code 4
  const xTInSerialize& operator>>(std::int32_t& v) const;
  const xTInSerialize& operator>>(std::uint32_t& v) const;
  const xTInSerialize& operator>>(std::int64_t& v) const;
  const xTInSerialize& operator>>(std::uint64_t& v) const;
  const xTInSerialize& operator>>(long long& v) const;
  const xTInSerialize& operator>>(unsigned long long& v) const;
  const xTInSerialize& operator>>(float& v) const;
  const xTInSerialize& operator>>(double& v) const;
  const xTInSerialize& operator>>(long double& v) const;
  const xTInSerialize& operator>>(xTTimePeriod& v) const;
  const xTInSerialize& operator>>(xTTime& v) const;
  const xTInSerialize& operator>>(xTDate& v) const;
  const xTInSerialize& operator>>(xTDateTime& v) const;
  const xTInSerialize& operator>>(xTChronoInterval& v) const;
  const xTInSerialize& operator>>(xTChrono& v) const;
  const xTInSerialize& operator>>(std::string& v) const;
  const xTInSerialize& operator>>(std::wstring& v) const;

  const xTInSerialize& extract_int16(std::int16_t& v) const;
  const xTInSerialize& extract_uint16(std::uint16_t& v) const;
  std::int32_t extract_timeperiod() const;
  std::int32_t extract_time() const;
  std::int32_t extract_date() const;
  void extract_datetime(std::int32_t& first, std::int32_t& second) const;
  std::int64_t extract_chronointerval() const;
  std::int64_t extract_chrono() const;

  // Array reads: with a null destination they return the element count and
  // stay on the item; with one they copy, return the count and move on.
  unsigned get_bool_array(bool* dest, unsigned capacity) const;
  unsigned get_char_array(char* dest, unsigned capacity) const;
  unsigned get_byte_array(unsigned char* dest, unsigned capacity) const;
  unsigned get_wchar_t_array(std::uint16_t* dest, unsigned capacity) const;
  unsigned get_int16_array(std::int16_t* dest, unsigned capacity) const;
  unsigned get_uint16_array(std::uint16_t* dest, unsigned capacity) const;
  unsigned get_int32_array(std::int32_t* dest, unsigned capacity) const;
  unsigned get_uint32_array(std::uint32_t* dest, unsigned capacity) const;
  unsigned get_int64_array(std::int64_t* dest, unsigned capacity) const;
  unsigned get_int64_array(long long* dest, unsigned capacity) const;
  unsigned get_uint64_array(std::uint64_t* dest, unsigned capacity) const;
  unsigned get_uint64_array(unsigned long long* dest, unsigned capacity) const;
  // The count of a 64-bit array (a null pointer names neither type).
  unsigned get_int64_array(std::nullptr_t, unsigned capacity) const;
  unsigned get_uint64_array(std::nullptr_t, unsigned capacity) const;
  unsigned get_float_array(float* dest, unsigned capacity) const;
  unsigned get_double_array(double* dest, unsigned capacity) const;
  unsigned get_long_double_array(long double* dest, unsigned capacity) const;
  unsigned get_dump_data(void* dest, unsigned capacity) const;

  // Moves on by one item without reading it; no check.
  void skip() const { ++current_; }
  pos_t current() const { return seriated_position(current_); }
  // No check; a position at or beyond size() makes the next read fail.
  void set_current(pos_t pos) { current_ = seriated_index(pos); }
  // Exchanges contents and read positions.
  void swap(xTInSerialize& other) noexcept;

  // The buffer's operations, then the read position goes back to 0.
  void SetSeriatedData(const std::vector<char>& data) override;
  void SetSeriatedDataRange(const char* first, const char* last) override;
  void AppendSeriatedData(const std::vector<char>& data) override;
  void AppendSeriatedDataRange(const char* first, const char* last) override;
  void Clear() override;

 private:
  // Index of the next item to read; reading is const, so it is mutable.
  mutable unsigned current_ = 0;
};

class xTSerialize : public xTOutSerialize, public xTInSerialize {
 public:
  xTSerialize() = default;
  explicit xTSerialize(const std::vector<char>& data) : xTSeriatedBuff(data) {}
  xTSerialize(const char* first, const char* last) : xTSeriatedBuff(first, last) {}
  ~xTSerialize() = default;
  xTSerialize(const xTSerialize&) = delete;
  xTSerialize& operator=(const xTSerialize&) = delete;

  void swap(xTSerialize& other) noexcept { xTInSerialize::swap(other); }
};

}  // namespace kel
