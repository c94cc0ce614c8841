// The reader's operations: each read calls the buffer's get at the read
// position and moves on only when the get succeeded.
#include "kel/serialize/serialize.h"

#include <utility>

namespace kel {

// The getter runs before v is assigned and before current_ is incremented. A get that throws
// serialize_error therefore leaves both the position and v unchanged.
#define KEL_READ(T, getter)                                        \
  const xTInSerialize& xTInSerialize::operator>>(T& v) const {     \
    v = getter(seriated_position(current_));                       \
    ++current_;                                                    \
    return *this;                                                  \
  }

// unsigned short reads the wide character (code 4), and long long shares the 64-bit getters,
// mirroring the operator<< overloads.
KEL_READ(bool, get_bool)
KEL_READ(char, get_char)
KEL_READ(unsigned char, get_byte)
KEL_READ(unsigned short, get_wchar_t)
KEL_READ(std::int32_t, get_int32)
KEL_READ(std::uint32_t, get_uint32)
KEL_READ(std::int64_t, get_int64)
KEL_READ(std::uint64_t, get_uint64)
KEL_READ(long long, get_int64)
KEL_READ(unsigned long long, get_uint64)
KEL_READ(float, get_float)
KEL_READ(double, get_double)
KEL_READ(long double, get_long_double)
#undef KEL_READ

const xTInSerialize& xTInSerialize::operator>>(xTTimePeriod& v) const {
  // current() is seriated_position(current_), the same position that the macro computes.
  v = xTTimePeriod(get_timeperiod_val(current()));
  ++current_;
  return *this;
}
const xTInSerialize& xTInSerialize::operator>>(xTTime& v) const {
  v = xTTime(get_time_val(current()));
  ++current_;
  return *this;
}
const xTInSerialize& xTInSerialize::operator>>(xTDate& v) const {
  v = xTDate(get_date_val(current()));
  ++current_;
  return *this;
}
const xTInSerialize& xTInSerialize::operator>>(xTDateTime& v) const {
  // The values are read into locals so that v is assigned only after get_datetime_val succeeds.
  std::int32_t first, second;
  get_datetime_val(current(), first, second);
  v = xTDateTime(first, second);
  ++current_;
  return *this;
}
const xTInSerialize& xTInSerialize::operator>>(xTChronoInterval& v) const {
  v = xTChronoInterval(get_chronointerval_val(current()));
  ++current_;
  return *this;
}
const xTInSerialize& xTInSerialize::operator>>(xTChrono& v) const {
  v = xTChrono(get_chrono_val(current()));
  ++current_;
  return *this;
}
const xTInSerialize& xTInSerialize::operator>>(std::string& v) const {
  // The text goes into a local first, so v is untouched if get_string throws. swap then hands over
  // the content without a copy.
  std::string text;
  get_string(current(), text);
  v.swap(text);
  ++current_;
  return *this;
}
const xTInSerialize& xTInSerialize::operator>>(std::wstring& v) const {
  std::wstring text;
  get_wstring(current(), text);
  v.swap(text);
  ++current_;
  return *this;
}

// int16 and uint16 have no operator>>: unsigned short already means the wide character. These
// named reads fill that gap.
const xTInSerialize& xTInSerialize::extract_int16(std::int16_t& v) const {
  v = get_int16(current());
  ++current_;
  return *this;
}
const xTInSerialize& xTInSerialize::extract_uint16(std::uint16_t& v) const {
  v = get_uint16(current());
  ++current_;
  return *this;
}

// These return the raw stored value instead of a wrapper type, and they move on only after the get
// succeeds.
std::int32_t xTInSerialize::extract_timeperiod() const {
  const std::int32_t v = get_timeperiod_val(current());
  ++current_;
  return v;
}
std::int32_t xTInSerialize::extract_time() const {
  const std::int32_t v = get_time_val(current());
  ++current_;
  return v;
}
std::int32_t xTInSerialize::extract_date() const {
  const std::int32_t v = get_date_val(current());
  ++current_;
  return v;
}
// f and s are locals so that first and second stay unchanged when the get throws.
void xTInSerialize::extract_datetime(std::int32_t& first, std::int32_t& second) const {
  std::int32_t f, s;
  get_datetime_val(current(), f, s);
  first = f;
  second = s;
  ++current_;
}
std::int64_t xTInSerialize::extract_chronointerval() const {
  const std::int64_t v = get_chronointerval_val(current());
  ++current_;
  return v;
}
std::int64_t xTInSerialize::extract_chrono() const {
  const std::int64_t v = get_chrono_val(current());
  ++current_;
  return v;
}

// With a null dest, the getter only counts and the position stays, so the caller can size a buffer
// and then read the same item. For example, get_int32_array(nullptr, 0) returns n, and
// get_int32_array(buf, n) copies the item and moves on. A get that throws leaves the position
// where it was.
#define KEL_READ_ARRAY(name, T, getter)                                 \
  unsigned xTInSerialize::name(T* dest, unsigned capacity) const {      \
    const unsigned n = getter(current(), dest, capacity);               \
    if (dest != nullptr) ++current_;                                    \
    return n;                                                           \
  }

KEL_READ_ARRAY(get_bool_array, bool, get_bool)
KEL_READ_ARRAY(get_char_array, char, get_char)
KEL_READ_ARRAY(get_byte_array, unsigned char, get_byte)
KEL_READ_ARRAY(get_wchar_t_array, std::uint16_t, get_wchar_t)
KEL_READ_ARRAY(get_int16_array, std::int16_t, get_int16)
KEL_READ_ARRAY(get_uint16_array, std::uint16_t, get_uint16)
KEL_READ_ARRAY(get_int32_array, std::int32_t, get_int32)
KEL_READ_ARRAY(get_uint32_array, std::uint32_t, get_uint32)
KEL_READ_ARRAY(get_int64_array, std::int64_t, get_int64)
KEL_READ_ARRAY(get_int64_array, long long, get_int64)
KEL_READ_ARRAY(get_uint64_array, std::uint64_t, get_uint64)
KEL_READ_ARRAY(get_uint64_array, unsigned long long, get_uint64)
KEL_READ_ARRAY(get_float_array, float, get_float)
KEL_READ_ARRAY(get_double_array, double, get_double)
KEL_READ_ARRAY(get_long_double_array, long double, get_long_double)
KEL_READ_ARRAY(get_dump_data, void, get_dump)
#undef KEL_READ_ARRAY

unsigned xTInSerialize::get_int64_array(std::nullptr_t, unsigned capacity) const {
  // A bare nullptr would be ambiguous between the two pointer overloads, so this overload exists
  // for counting. It never moves the position.
  return get_int64(current(), nullptr, capacity);
}
unsigned xTInSerialize::get_uint64_array(std::nullptr_t, unsigned capacity) const {
  return get_uint64(current(), nullptr, capacity);
}

// The buffer contents are swapped through the base, and then the read positions are swapped.
void xTInSerialize::swap(xTInSerialize& other) noexcept {
  xTSeriatedBuff::swap(other);
  std::swap(current_, other.current_);
}

void xTInSerialize::SetSeriatedData(const std::vector<char>& data) {
  // If the base call throws, the reset below is skipped, so the old position stays and may lie at
  // or beyond size().
  xTSeriatedBuff::SetSeriatedData(data);
  current_ = 0;
}
void xTInSerialize::SetSeriatedDataRange(const char* first, const char* last) {
  xTSeriatedBuff::SetSeriatedDataRange(first, last);
  current_ = 0;
}
void xTInSerialize::AppendSeriatedData(const std::vector<char>& data) {
  xTSeriatedBuff::AppendSeriatedData(data);
  // Even after an append, reading starts again at the first item, not at the appended data.
  current_ = 0;
}
void xTInSerialize::AppendSeriatedDataRange(const char* first, const char* last) {
  xTSeriatedBuff::AppendSeriatedDataRange(first, last);
  current_ = 0;
}
void xTInSerialize::Clear() {
  xTSeriatedBuff::Clear();
  current_ = 0;
}

}  // namespace kel
