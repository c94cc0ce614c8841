// kel::xTSeriatedBuff: an ordered list of typed items (numbers, strings,
// arrays and time values) with its compact byte form, the body of every
// request and answer that the server exchanges with its clients. The byte
// form is described for client writers in docs/wire-encoding.md.
//
// Ownership: a buffer owns all its items; it is neither copied nor assigned
// (swap moves whole contents). Pointers handed out by get_string(pos) and
// get_wstring(pos) stay valid until the content is cleared, replaced or the
// buffer destroyed; appending never moves stored values.
//
// Memory: each item is kept as its record of the byte form, and a decoded
// body is copied once and used where it lies, so a buffer costs about its
// encoded size plus one pointer per item.
//
// Threads: none inside. One thread at a time uses a buffer; const members may
// run at once on a buffer that nobody changes.
//
// Errors: every failure throws kel::serialize_error (texts in
// seriated_types.h). A failed get or add changes nothing; a failed decode
// keeps the items decoded before the bad record; encoders append to the
// caller's vector and never clear it. Running out of memory throws
// std::bad_alloc and leaves the buffer as it was before the failing add.
//
// Widths: int32/uint32 are exactly 32 bits, int64/uint64 64 bits (long long
// goes there too), long double travels as an IEEE double, and wide strings
// are UTF-16 units (one per wchar_t; text beyond U+FFFF is a surrogate pair). The destructor is not virtual: destroy a facade as itself,
// never through a pointer to this class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kel/core/time/chrono.h"
#include "kel/serialize/seriated_types.h"

namespace kel {

class xTSeriatedBuffImpl;
struct sTSeriatedItem;

class xTSeriatedBuff {
 public:
  using pos_t = const serial_iterator_impl_*;

  xTSeriatedBuff();
  // Decodes the bytes; on failure nothing is kept and the error passes on.
  explicit xTSeriatedBuff(const std::vector<char>& data);
  xTSeriatedBuff(const char* first, const char* last);
  ~xTSeriatedBuff();

  xTSeriatedBuff(const xTSeriatedBuff&) = delete;
  xTSeriatedBuff& operator=(const xTSeriatedBuff&) = delete;

  unsigned size() const;
  pos_t begin() const { return seriated_position(0); }
  pos_t end() const { return seriated_position(size()); }
  unsigned position(pos_t pos) const { return seriated_index(pos); }
  void swap(xTSeriatedBuff& other) noexcept;

  // Content as a whole. Set drops the content first; Append decodes behind
  // it; the Get forms append the encoding of [first, last) or of everything
  // to `out`. A range that reaches past the items is "Bad extract positioner".
  virtual void SetSeriatedData(const std::vector<char>& data);
  virtual void SetSeriatedDataRange(const char* first, const char* last);
  virtual void AppendSeriatedData(const std::vector<char>& data);
  virtual void AppendSeriatedDataRange(const char* first, const char* last);
  virtual void GetSeriatedDataRange(pos_t first, pos_t last, std::vector<char>& out) const;
  virtual void GetSeriatedData(std::vector<char>& out) const;
  virtual void Clear();

  // Single values and arrays. An array add with a null source and a count
  // above 0 is "Bad array pointer". An array get with a null destination
  // returns the element count; otherwise it copies and returns the count, or
  // throws "Array buffer too small" when capacity is below it.
  void add_bool(bool v);
  void add_bool(const bool* p, unsigned n);
  bool get_bool(pos_t pos) const;
  unsigned get_bool(pos_t pos, bool* dest, unsigned capacity) const;

  void add_char(char v);
  void add_char(const char* p, unsigned n);
  char get_char(pos_t pos) const;
  unsigned get_char(pos_t pos, char* dest, unsigned capacity) const;

  void add_byte(unsigned char v);
  void add_byte(const unsigned char* p, unsigned n);
  unsigned char get_byte(pos_t pos) const;
  unsigned get_byte(pos_t pos, unsigned char* dest, unsigned capacity) const;

  void add_wchar_t(std::uint16_t v);
  void add_wchar_t(const std::uint16_t* p, unsigned n);
  std::uint16_t get_wchar_t(pos_t pos) const;
  unsigned get_wchar_t(pos_t pos, std::uint16_t* dest, unsigned capacity) const;

  void add_int16(std::int16_t v);
  void add_int16(const std::int16_t* p, unsigned n);
  std::int16_t get_int16(pos_t pos) const;
  unsigned get_int16(pos_t pos, std::int16_t* dest, unsigned capacity) const;

  void add_uint16(std::uint16_t v);
  void add_uint16(const std::uint16_t* p, unsigned n);
  std::uint16_t get_uint16(pos_t pos) const;
  unsigned get_uint16(pos_t pos, std::uint16_t* dest, unsigned capacity) const;

  void add_int32(std::int32_t v);
  void add_int32(const std::int32_t* p, unsigned n);
  std::int32_t get_int32(pos_t pos) const;
  unsigned get_int32(pos_t pos, std::int32_t* dest, unsigned capacity) const;

  void add_uint32(std::uint32_t v);
  void add_uint32(const std::uint32_t* p, unsigned n);
  std::uint32_t get_uint32(pos_t pos) const;
  unsigned get_uint32(pos_t pos, std::uint32_t* dest, unsigned capacity) const;

  void add_int64(std::int64_t v);
  void add_int64(const std::int64_t* p, unsigned n);
  void add_int64(const long long* p, unsigned n);
  std::int64_t get_int64(pos_t pos) const;
  unsigned get_int64(pos_t pos, std::int64_t* dest, unsigned capacity) const;
  unsigned get_int64(pos_t pos, long long* dest, unsigned capacity) const;
  // A null pointer names neither 64-bit type: these take it, so that the
  // count idiom get_int64(pos, nullptr, 0) and an empty add compile.
  unsigned get_int64(pos_t pos, std::nullptr_t, unsigned capacity) const;
  void add_int64(std::nullptr_t, unsigned n);

  void add_uint64(std::uint64_t v);
  void add_uint64(const std::uint64_t* p, unsigned n);
  void add_uint64(const unsigned long long* p, unsigned n);
  std::uint64_t get_uint64(pos_t pos) const;
  unsigned get_uint64(pos_t pos, std::uint64_t* dest, unsigned capacity) const;
  unsigned get_uint64(pos_t pos, unsigned long long* dest, unsigned capacity) const;
  unsigned get_uint64(pos_t pos, std::nullptr_t, unsigned capacity) const;
  void add_uint64(std::nullptr_t, unsigned n);

  void add_float(float v);
  void add_float(const float* p, unsigned n);
  float get_float(pos_t pos) const;
  unsigned get_float(pos_t pos, float* dest, unsigned capacity) const;

  void add_double(double v);
  void add_double(const double* p, unsigned n);
  double get_double(pos_t pos) const;
  unsigned get_double(pos_t pos, double* dest, unsigned capacity) const;

  // Stored and sent as an IEEE double, element by element for arrays.
  void add_long_double(long double v);
  void add_long_double(const long double* p, unsigned n);
  long double get_long_double(pos_t pos) const;
  unsigned get_long_double(pos_t pos, long double* dest, unsigned capacity) const;

  // Untyped bytes; arrays only.
  void add_dump(const void* p, unsigned n);
  unsigned get_dump(pos_t pos, void* dest, unsigned capacity) const;

  // Time values, by class or by raw value; no arrays.
  void add_timeperiod(const xTTimePeriod& v);
  void add_timeperiod_val(std::int32_t v);
  xTTimePeriod get_timeperiod(pos_t pos) const;
  std::int32_t get_timeperiod_val(pos_t pos) const;

  void add_time(const xTTime& v);
  void add_time_val(std::int32_t v);
  xTTime get_time(pos_t pos) const;
  std::int32_t get_time_val(pos_t pos) const;

  void add_date(const xTDate& v);
  void add_date_val(std::int32_t v);
  xTDate get_date(pos_t pos) const;
  std::int32_t get_date_val(pos_t pos) const;

  void add_datetime(const xTDateTime& v);
  void add_datetime_val(std::int32_t first, std::int32_t second);
  xTDateTime get_datetime(pos_t pos) const;
  void get_datetime_val(pos_t pos, std::int32_t& first, std::int32_t& second) const;

  void add_chronointerval(const xTChronoInterval& v);
  void add_chronointerval_val(std::int64_t v);
  xTChronoInterval get_chronointerval(pos_t pos) const;
  std::int64_t get_chronointerval_val(pos_t pos) const;

  void add_chrono(const xTChrono& v);
  void add_chrono_val(std::int64_t v);
  xTChrono get_chrono(pos_t pos) const;
  std::int64_t get_chrono_val(pos_t pos) const;

  // Narrow strings (bytes). get_string(pos) gives the first byte, not
  // terminated, or null for an empty string; its length is get_string_len.
  void add_string(const std::string& s);
  void add_string(const char* p, unsigned n);
  void get_string(pos_t pos, std::string& out) const;
  const char* get_string(pos_t pos) const;
  unsigned get_string_len(pos_t pos) const;

  // Wide strings (UTF-16 units). The std::wstring add takes one unit per
  // wchar_t, as get_wstring gives them back (a character beyond U+FFFF as
  // its surrogate pair); a wchar_t above 0xFFFF is "Wide character is not
  // one UTF-16 unit" and nothing is added.
  void add_wstring(const std::wstring& s);
  void add_wstring(const std::uint16_t* p, unsigned n);
  void get_wstring(pos_t pos, std::wstring& out) const;
  const std::uint16_t* get_wstring(pos_t pos) const;
  unsigned get_wstring_len(pos_t pos) const;

 private:
  void clear_data();
  void clean_up();
  // The single item at pos whose whole type byte is `code`: "Bad extract
  // positioner" past the items, "Extracted data type mismatch" otherwise.
  const sTSeriatedItem& scalar_item(pos_t pos, unsigned char code) const;
  // The decoder (appends) and the encoder over item indexes [first, last).
  void set_seriated_data(const char* first, const char* last);
  void get_seriated_data(unsigned first, unsigned last, std::vector<char>& out) const;

  xTSeriatedBuffImpl* impl_;
};

}  // namespace kel
