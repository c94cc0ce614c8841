// The life of a buffer and its typed adds and gets. Every get checks the
// position and the type before it reads, so that a body from a client can
// never make a get read the wrong storage.
#include "kel/serialize/seriated_buff.h"

#include <bit>
#include <cstring>
#include <utility>

#include "kel/serialize/seriated_buff_impl.h"

namespace kel {

// Adds and gets memcpy values between host variables and records with no byte swapping, so only
// little-endian hosts build.
static_assert(std::endian::native == std::endian::little,
              "values are kept in the byte order of the wire form");
// The float and double records rely on these widths, and so does long double, which is kept as a
// double.
static_assert(sizeof(double) == 8 && sizeof(float) == 4);

// The kErr text passed in becomes the what() message, and callers compare that text to tell
// failures apart.
serialize_error::serialize_error(const std::string& text) : std::runtime_error(text) {}
serialize_error::serialize_error(const serialize_error& other) = default;
serialize_error& serialize_error::operator=(const serialize_error& other) = default;
serialize_error::~serialize_error() = default;

namespace {

using pos_t = xTSeriatedBuff::pos_t;

// Maps a position to its item's record, whose first byte is the type code. Any index at or past
// the item count throws kErrBadPositioner, so an end position never reaches items[].
const unsigned char* Record(const xTSeriatedBuffImpl& impl, pos_t pos) {
  const unsigned i = seriated_index(pos);
  if (i >= impl.items.size()) throw serialize_error(kErrBadPositioner);
  return impl.items[i].record();
}

// Record is called here only for its bounds check. The code must match exactly, so a record of the
// same code with the array flag set fails with kErrTypeMismatch instead of being read as a single
// value.
const sTSeriatedItem& ScalarItem(const xTSeriatedBuffImpl& impl, pos_t pos,
                                 unsigned char code) {
  Record(impl, pos);
  const sTSeriatedItem& item = impl.items[seriated_index(pos)];
  if (item.record()[0] != code) throw serialize_error(kErrTypeMismatch);
  return item;
}

// The payload of a single value, read as T.
template <class T>
T Payload(const sTSeriatedItem& item) {
  // The payload starts one byte after the type code. memcpy copes with that offset, which leaves
  // most payload widths unaligned.
  T v;
  std::memcpy(&v, item.record() + 1, sizeof(T));
  return v;
}

// The record of an array item of `code`. Only the code bits are compared, so
// an array whose type byte arrived with bit 6 or 7 set reads like any other.
const unsigned char* ArrayRecord(const xTSeriatedBuffImpl& impl, pos_t pos,
                                 unsigned char code) {
  const unsigned char* record = Record(impl, pos);
  // The code is checked before the flag. A single value of another code reports kErrTypeMismatch,
  // and a single value of the same code reports kErrNotArray.
  if ((record[0] & kSeriatedCodeMask) != code) throw serialize_error(kErrTypeMismatch);
  if ((record[0] & kSeriatedArrayFlag) == 0) throw serialize_error(kErrNotArray);
  return record;
}

// Array get with an element conversion; Stored is the element as kept.
template <class Stored, class T, class Convert>
unsigned GetArray(const xTSeriatedBuffImpl& impl, pos_t pos, unsigned char code,
                  T* dest, unsigned capacity, Convert convert) {
  // An array record is the type byte, a 4-byte count, then count elements of sizeof(Stored) bytes
  // each, so the elements start at record + 5.
  const unsigned char* record = ArrayRecord(impl, pos, code);
  const std::uint32_t count = SeriatedRecordCount(record);
  // A null destination asks only for the count. Capacity is not checked and nothing is copied,
  // which lets callers size their buffer first.
  if (dest == nullptr) return count;
  // Capacity is checked before any element is written, so a buffer that is too small is left
  // untouched. For example, count 3 with capacity 2 throws kErrArrayTooSmall.
  if (capacity < count) throw serialize_error(kErrArrayTooSmall);
  const unsigned char* src = record + 5;
  for (std::uint32_t k = 0; k < count; ++k) {
    // Each element goes through a temporary because its bytes may be unaligned. Convert then turns
    // the stored form into T, for example a nonzero byte into true.
    Stored element;
    std::memcpy(&element, src + static_cast<std::size_t>(k) * sizeof(Stored),
                sizeof(Stored));
    dest[k] = convert(element);
  }
  return count;
}

// Used where the stored element has the same bytes as T, so the whole run is copied in one memcpy
// instead of element by element.
template <class T>
unsigned GetPlainArray(const xTSeriatedBuffImpl& impl, pos_t pos, unsigned char code,
                       T* dest, unsigned capacity) {
  const unsigned char* record = ArrayRecord(impl, pos, code);
  const std::uint32_t count = SeriatedRecordCount(record);
  if (dest == nullptr) return count;
  if (capacity < count) throw serialize_error(kErrArrayTooSmall);
  // A zero count copies nothing and still returns 0.
  if (count > 0) std::memcpy(dest, record + 5, static_cast<std::size_t>(count) * sizeof(T));
  return count;
}

// Reserves a record with the array flag, count n and n * sizeof(Stored) payload bytes through
// add_counted. It then writes each converted element into that space.
template <class Stored, class T, class Convert>
void AddArray(xTSeriatedBuffImpl& impl, unsigned char code, const T* p, unsigned n,
              Convert convert) {
  // A null pointer is allowed only with n == 0, which adds an empty array. Null with any elements
  // throws before anything is added.
  if (p == nullptr && n > 0) throw serialize_error(kErrBadArrayPointer);
  unsigned char* dst = impl.add_counted(code | kSeriatedArrayFlag, n,
                                        static_cast<std::size_t>(n) * sizeof(Stored));
  for (unsigned k = 0; k < n; ++k) {
    const Stored element = convert(p[k]);
    std::memcpy(dst + static_cast<std::size_t>(k) * sizeof(Stored), &element,
                sizeof(Stored));
  }
}

// The same record as AddArray, filled with one block copy because T is already the stored form.
template <class T>
void AddPlainArray(xTSeriatedBuffImpl& impl, unsigned char code, const T* p,
                   unsigned n) {
  if (p == nullptr && n > 0) throw serialize_error(kErrBadArrayPointer);
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(T);
  unsigned char* dst = impl.add_counted(code | kSeriatedArrayFlag, n, bytes);
  if (bytes > 0) std::memcpy(dst, p, bytes);
}

// Writes one record of the type code and sizeof(T) bytes of v, so T decides the payload width.
// add_bool passes unsigned char to store one byte, and add_long_double passes a double to store
// eight.
template <class T>
void AddValue(xTSeriatedBuffImpl& impl, unsigned char code, T v) {
  impl.add_value(code, &v, sizeof(T));
}

// A string record is counted but carries st_string without the array flag, so its gets go through
// scalar_item. Its count is the byte length.
void AddString(xTSeriatedBuffImpl& impl, const void* p, std::size_t n) {
  // 0xFFFFFFFF is the largest count the 4-byte field holds. A longer string throws
  // kErrStringTooLong before anything is added.
  if (n > 0xFFFFFFFFu) throw serialize_error(kErrStringTooLong);
  unsigned char* dst = impl.add_counted(st_string, static_cast<std::uint32_t>(n), n);
  if (n > 0) std::memcpy(dst, p, n);
}

}  // namespace

// ---- life and positions ----

xTSeriatedBuff::xTSeriatedBuff() : impl_(new xTSeriatedBuffImpl) {}

// Parses the vector's bytes through the range constructor.
xTSeriatedBuff::xTSeriatedBuff(const std::vector<char>& data)
    : xTSeriatedBuff(data.data(), data.data() + data.size()) {}

// impl_ is allocated before parsing. If set_seriated_data throws, no destructor runs for a partly
// built object, so clean_up frees impl_ here before the exception goes on.
xTSeriatedBuff::xTSeriatedBuff(const char* first, const char* last)
    : impl_(new xTSeriatedBuffImpl) {
  try {
    set_seriated_data(first, last);
  } catch (...) {
    clean_up();
    throw;
  }
}

xTSeriatedBuff::~xTSeriatedBuff() { clean_up(); }

void xTSeriatedBuff::clear_data() { impl_->clear(); }

const sTSeriatedItem& xTSeriatedBuff::scalar_item(pos_t pos, unsigned char code) const {
  return ScalarItem(*impl_, pos, code);
}

// impl_ is set to null after the delete, so a second clean_up deletes nothing.
void xTSeriatedBuff::clean_up() {
  delete impl_;
  impl_ = nullptr;
}

unsigned xTSeriatedBuff::size() const {
  return static_cast<unsigned>(impl_->items.size());
}

// Only the impl pointers change hands, so the contents swap without copying items or allocating.
void xTSeriatedBuff::swap(xTSeriatedBuff& other) noexcept {
  std::swap(impl_, other.impl_);
}

// ---- single values and arrays ----

void xTSeriatedBuff::add_bool(bool v) {
  // A bool is kept as one byte, 1 or 0.
  AddValue<unsigned char>(*impl_, st_bool, v ? 1 : 0);
}
void xTSeriatedBuff::add_bool(const bool* p, unsigned n) {
  AddArray<unsigned char>(*impl_, st_bool, p, n,
                          [](bool b) -> unsigned char { return b ? 1 : 0; });
}
bool xTSeriatedBuff::get_bool(pos_t pos) const {
  // Any nonzero byte reads as true, so a body from a client with other byte values still gives a
  // bool.
  return Payload<unsigned char>(scalar_item(pos, st_bool)) != 0;
}
// A byte from the wire may be any value; each is read as a truth value.
unsigned xTSeriatedBuff::get_bool(pos_t pos, bool* dest, unsigned capacity) const {
  return GetArray<unsigned char>(*impl_, pos, st_bool, dest, capacity,
                                 [](unsigned char b) { return b != 0; });
}

void xTSeriatedBuff::add_char(char v) {
  AddValue(*impl_, st_char, v);
}
void xTSeriatedBuff::add_char(const char* p, unsigned n) {
  AddPlainArray(*impl_, st_char, p, n);
}
char xTSeriatedBuff::get_char(pos_t pos) const {
  return Payload<char>(scalar_item(pos, st_char));
}
unsigned xTSeriatedBuff::get_char(pos_t pos, char* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_char, dest, capacity);
}

void xTSeriatedBuff::add_byte(unsigned char v) { AddValue(*impl_, st_byte, v); }
void xTSeriatedBuff::add_byte(const unsigned char* p, unsigned n) {
  AddPlainArray(*impl_, st_byte, p, n);
}
unsigned char xTSeriatedBuff::get_byte(pos_t pos) const {
  return Payload<unsigned char>(scalar_item(pos, st_byte));
}
unsigned xTSeriatedBuff::get_byte(pos_t pos, unsigned char* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_byte, dest, capacity);
}

// wchar_t values are 16-bit units under st_wchar_t, a code apart from st_uint16. Neither can be
// read as the other even though the payload bytes match.
void xTSeriatedBuff::add_wchar_t(std::uint16_t v) { AddValue(*impl_, st_wchar_t, v); }
void xTSeriatedBuff::add_wchar_t(const std::uint16_t* p, unsigned n) {
  AddPlainArray(*impl_, st_wchar_t, p, n);
}
std::uint16_t xTSeriatedBuff::get_wchar_t(pos_t pos) const {
  return Payload<std::uint16_t>(scalar_item(pos, st_wchar_t));
}
unsigned xTSeriatedBuff::get_wchar_t(pos_t pos, std::uint16_t* dest,
                                     unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_wchar_t, dest, capacity);
}

void xTSeriatedBuff::add_int16(std::int16_t v) {
  AddValue(*impl_, st_int16, v);
}
void xTSeriatedBuff::add_int16(const std::int16_t* p, unsigned n) {
  AddPlainArray(*impl_, st_int16, p, n);
}
std::int16_t xTSeriatedBuff::get_int16(pos_t pos) const {
  return Payload<std::int16_t>(scalar_item(pos, st_int16));
}
unsigned xTSeriatedBuff::get_int16(pos_t pos, std::int16_t* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_int16, dest, capacity);
}

void xTSeriatedBuff::add_uint16(std::uint16_t v) { AddValue(*impl_, st_uint16, v); }
void xTSeriatedBuff::add_uint16(const std::uint16_t* p, unsigned n) {
  AddPlainArray(*impl_, st_uint16, p, n);
}
std::uint16_t xTSeriatedBuff::get_uint16(pos_t pos) const {
  return Payload<std::uint16_t>(scalar_item(pos, st_uint16));
}
unsigned xTSeriatedBuff::get_uint16(pos_t pos, std::uint16_t* dest,
                                    unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_uint16, dest, capacity);
}

void xTSeriatedBuff::add_int32(std::int32_t v) {
  AddValue(*impl_, st_int32, v);
}
void xTSeriatedBuff::add_int32(const std::int32_t* p, unsigned n) {
  AddPlainArray(*impl_, st_int32, p, n);
}
std::int32_t xTSeriatedBuff::get_int32(pos_t pos) const {
  return Payload<std::int32_t>(scalar_item(pos, st_int32));
}
unsigned xTSeriatedBuff::get_int32(pos_t pos, std::int32_t* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_int32, dest, capacity);
}

void xTSeriatedBuff::add_uint32(std::uint32_t v) { AddValue(*impl_, st_uint32, v); }
void xTSeriatedBuff::add_uint32(const std::uint32_t* p, unsigned n) {
  AddPlainArray(*impl_, st_uint32, p, n);
}
std::uint32_t xTSeriatedBuff::get_uint32(pos_t pos) const {
  return Payload<std::uint32_t>(scalar_item(pos, st_uint32));
}
unsigned xTSeriatedBuff::get_uint32(pos_t pos, std::uint32_t* dest,
                                    unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_uint32, dest, capacity);
}

void xTSeriatedBuff::add_int64(std::int64_t v) {
  AddValue(*impl_, st_int64, v);
}
void xTSeriatedBuff::add_int64(const std::int64_t* p, unsigned n) {
  AddPlainArray(*impl_, st_int64, p, n);
}
// For long long, which may be a type other than int64_t, each element is converted into an int64
// record. The int64_t overload copies the same bytes in one block.
void xTSeriatedBuff::add_int64(const long long* p, unsigned n) {
  AddArray<std::int64_t>(*impl_, st_int64, p, n,
                         [](long long v) { return static_cast<std::int64_t>(v); });
}
std::int64_t xTSeriatedBuff::get_int64(pos_t pos) const {
  return Payload<std::int64_t>(scalar_item(pos, st_int64));
}
unsigned xTSeriatedBuff::get_int64(pos_t pos, std::int64_t* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_int64, dest, capacity);
}
// A literal nullptr would be ambiguous between the int64_t* and long long* overloads, so this one
// takes the int64_t path. With a null destination it can only count.
unsigned xTSeriatedBuff::get_int64(pos_t pos, std::nullptr_t, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_int64, static_cast<std::int64_t*>(nullptr), capacity);
}
// Same choice for add: a literal nullptr with n == 0 adds an empty int64 array.
void xTSeriatedBuff::add_int64(std::nullptr_t, unsigned n) {
  add_int64(static_cast<const std::int64_t*>(nullptr), n);
}
unsigned xTSeriatedBuff::get_int64(pos_t pos, long long* dest, unsigned capacity) const {
  return GetArray<std::int64_t>(*impl_, pos, st_int64, dest, capacity,
                                [](std::int64_t v) { return static_cast<long long>(v); });
}

void xTSeriatedBuff::add_uint64(std::uint64_t v) { AddValue(*impl_, st_uint64, v); }
void xTSeriatedBuff::add_uint64(const std::uint64_t* p, unsigned n) {
  AddPlainArray(*impl_, st_uint64, p, n);
}
void xTSeriatedBuff::add_uint64(const unsigned long long* p, unsigned n) {
  AddArray<std::uint64_t>(*impl_, st_uint64, p, n, [](unsigned long long v) {
    return static_cast<std::uint64_t>(v);
  });
}
std::uint64_t xTSeriatedBuff::get_uint64(pos_t pos) const {
  return Payload<std::uint64_t>(scalar_item(pos, st_uint64));
}
unsigned xTSeriatedBuff::get_uint64(pos_t pos, std::uint64_t* dest,
                                    unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_uint64, dest, capacity);
}
// As for int64, a literal nullptr is routed to the uint64_t overload, which can only count.
unsigned xTSeriatedBuff::get_uint64(pos_t pos, std::nullptr_t, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_uint64, static_cast<std::uint64_t*>(nullptr), capacity);
}
void xTSeriatedBuff::add_uint64(std::nullptr_t, unsigned n) {
  add_uint64(static_cast<const std::uint64_t*>(nullptr), n);
}
unsigned xTSeriatedBuff::get_uint64(pos_t pos, unsigned long long* dest,
                                    unsigned capacity) const {
  return GetArray<std::uint64_t>(*impl_, pos, st_uint64, dest, capacity,
                                 [](std::uint64_t v) {
                                   return static_cast<unsigned long long>(v);
                                 });
}

void xTSeriatedBuff::add_float(float v) {
  AddValue(*impl_, st_float, v);
}
void xTSeriatedBuff::add_float(const float* p, unsigned n) {
  AddPlainArray(*impl_, st_float, p, n);
}
float xTSeriatedBuff::get_float(pos_t pos) const {
  return Payload<float>(scalar_item(pos, st_float));
}
unsigned xTSeriatedBuff::get_float(pos_t pos, float* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_float, dest, capacity);
}

void xTSeriatedBuff::add_double(double v) {
  AddValue(*impl_, st_double, v);
}
void xTSeriatedBuff::add_double(const double* p, unsigned n) {
  AddPlainArray(*impl_, st_double, p, n);
}
double xTSeriatedBuff::get_double(pos_t pos) const {
  return Payload<double>(scalar_item(pos, st_double));
}
unsigned xTSeriatedBuff::get_double(pos_t pos, double* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_double, dest, capacity);
}

// long double is narrowed to double on add, so a value beyond double's range or precision does not
// come back unchanged. The gets widen the stored double back.
void xTSeriatedBuff::add_long_double(long double v) {
  AddValue(*impl_, st_long_double, static_cast<double>(v));
}
void xTSeriatedBuff::add_long_double(const long double* p, unsigned n) {
  AddArray<double>(*impl_, st_long_double, p, n,
                   [](long double v) { return static_cast<double>(v); });
}
long double xTSeriatedBuff::get_long_double(pos_t pos) const {
  return Payload<double>(scalar_item(pos, st_long_double));
}
unsigned xTSeriatedBuff::get_long_double(pos_t pos, long double* dest,
                                         unsigned capacity) const {
  return GetArray<double>(*impl_, pos, st_long_double, dest, capacity,
                          [](double v) { return static_cast<long double>(v); });
}

// A dump is stored as an array of bytes under st_dump, so it is read with get_dump and its array
// rules: null counts, and a short buffer throws.
void xTSeriatedBuff::add_dump(const void* p, unsigned n) {
  AddPlainArray(*impl_, st_dump, static_cast<const unsigned char*>(p), n);
}
unsigned xTSeriatedBuff::get_dump(pos_t pos, void* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_dump, static_cast<unsigned char*>(dest), capacity);
}

// ---- time values ----

void xTSeriatedBuff::add_timeperiod(const xTTimePeriod& v) { add_timeperiod_val(v.value()); }
// Time values are plain int32 or int64 payloads under their own codes. The _val forms skip the
// wrapper type.
void xTSeriatedBuff::add_timeperiod_val(std::int32_t v) {
  AddValue(*impl_, st_timeperiod, v);
}
xTTimePeriod xTSeriatedBuff::get_timeperiod(pos_t pos) const {
  return xTTimePeriod(get_timeperiod_val(pos));
}
std::int32_t xTSeriatedBuff::get_timeperiod_val(pos_t pos) const {
  return Payload<std::int32_t>(scalar_item(pos, st_timeperiod));
}

void xTSeriatedBuff::add_time(const xTTime& v) { add_time_val(v.value()); }
void xTSeriatedBuff::add_time_val(std::int32_t v) {
  AddValue(*impl_, st_time, v);
}
xTTime xTSeriatedBuff::get_time(pos_t pos) const { return xTTime(get_time_val(pos)); }
std::int32_t xTSeriatedBuff::get_time_val(pos_t pos) const {
  return Payload<std::int32_t>(scalar_item(pos, st_time));
}

void xTSeriatedBuff::add_date(const xTDate& v) { add_date_val(v.value()); }
void xTSeriatedBuff::add_date_val(std::int32_t v) {
  AddValue(*impl_, st_date, v);
}
xTDate xTSeriatedBuff::get_date(pos_t pos) const { return xTDate(get_date_val(pos)); }
std::int32_t xTSeriatedBuff::get_date_val(pos_t pos) const {
  return Payload<std::int32_t>(scalar_item(pos, st_date));
}

// The record holds the second member, then the first.
void xTSeriatedBuff::add_datetime(const xTDateTime& v) {
  add_datetime_val(v.first, v.second);
}
void xTSeriatedBuff::add_datetime_val(std::int32_t first, std::int32_t second) {
  // second goes to the low 32 bits and first to the high 32, so first 1 and second 2 give the
  // payload 02 00 00 00 01 00 00 00. Each half is cast through uint32_t, so a negative second does
  // not sign-extend into first's half.
  const std::uint64_t bits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(second)) |
                             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(first)) << 32);
  AddValue(*impl_, st_datetime, bits);
}
xTDateTime xTSeriatedBuff::get_datetime(pos_t pos) const {
  std::int32_t first, second;
  get_datetime_val(pos, first, second);
  return xTDateTime(first, second);
}
void xTSeriatedBuff::get_datetime_val(pos_t pos, std::int32_t& first,
                                      std::int32_t& second) const {
  const std::uint64_t bits = Payload<std::uint64_t>(scalar_item(pos, st_datetime));
  // The halves are split the same way and cast back through uint32_t, so negative values return
  // unchanged.
  second = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
  first = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32));
}

void xTSeriatedBuff::add_chronointerval(const xTChronoInterval& v) {
  add_chronointerval_val(v.value());
}
void xTSeriatedBuff::add_chronointerval_val(std::int64_t v) {
  AddValue(*impl_, st_chronointerval, v);
}
xTChronoInterval xTSeriatedBuff::get_chronointerval(pos_t pos) const {
  return xTChronoInterval(get_chronointerval_val(pos));
}
std::int64_t xTSeriatedBuff::get_chronointerval_val(pos_t pos) const {
  return Payload<std::int64_t>(scalar_item(pos, st_chronointerval));
}

void xTSeriatedBuff::add_chrono(const xTChrono& v) { add_chrono_val(v.value()); }
void xTSeriatedBuff::add_chrono_val(std::int64_t v) {
  AddValue(*impl_, st_chrono, v);
}
xTChrono xTSeriatedBuff::get_chrono(pos_t pos) const { return xTChrono(get_chrono_val(pos)); }
std::int64_t xTSeriatedBuff::get_chrono_val(pos_t pos) const {
  return Payload<std::int64_t>(scalar_item(pos, st_chrono));
}

// ---- strings ----

void xTSeriatedBuff::add_string(const std::string& s) { AddString(*impl_, s.data(), s.size()); }
// A null pointer with n > 0 throws. Null with 0 adds an empty string.
void xTSeriatedBuff::add_string(const char* p, unsigned n) {
  if (p == nullptr && n > 0) throw serialize_error(kErrBadArrayPointer);
  AddString(*impl_, p, n);
}
void xTSeriatedBuff::get_string(pos_t pos, std::string& out) const {
  const sTSeriatedItem& item = scalar_item(pos, st_string);
  // Copies exactly count bytes after the 5-byte header, so embedded zero bytes survive.
  out.assign(reinterpret_cast<const char*>(item.record() + 5), SeriatedRecordCount(item.record()));
}
const char* xTSeriatedBuff::get_string(pos_t pos) const {
  const sTSeriatedItem& item = scalar_item(pos, st_string);
  // Returns a pointer into the buffer's own storage, or nullptr for an empty string. The pointer
  // carries no length, so callers take it from get_string_len.
  return SeriatedRecordCount(item.record()) == 0 ? nullptr
                                               : reinterpret_cast<const char*>(item.record() + 5);
}
unsigned xTSeriatedBuff::get_string_len(pos_t pos) const {
  return SeriatedRecordCount(scalar_item(pos, st_string).record());
}

// A wchar_t holds one UTF-16 unit, so that what get_wstring gives back is
// what was added; a character beyond U+FFFF comes as its surrogate pair.
void xTSeriatedBuff::add_wstring(const std::wstring& s) {
  // Every unit is checked before the record is added, so a character above U+FFFF leaves the
  // buffer unchanged.
  for (wchar_t c : s) {
    if (static_cast<std::uint32_t>(c) > 0xFFFF) throw serialize_error(kErrNotUtf16Unit);
  }
  if (s.size() > 0xFFFFFFFFu) throw serialize_error(kErrStringTooLong);
  unsigned char* dst =
      impl_->add_counted(st_wstring, static_cast<std::uint32_t>(s.size()), 2 * s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Each wchar_t is cut to its 16-bit unit, which the check above has shown to fit.
    const auto unit = static_cast<std::uint16_t>(s[k]);
    std::memcpy(dst + 2 * k, &unit, 2);
  }
}
// Raw units are copied as given, with no check, since each is already 16 bits.
void xTSeriatedBuff::add_wstring(const std::uint16_t* p, unsigned n) {
  if (p == nullptr && n > 0) throw serialize_error(kErrBadArrayPointer);
  unsigned char* dst = impl_->add_counted(st_wstring, n, 2 * static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(dst, p, 2 * static_cast<std::size_t>(n));
}
void xTSeriatedBuff::get_wstring(pos_t pos, std::wstring& out) const {
  const sTSeriatedItem& item = scalar_item(pos, st_wstring);
  const std::uint32_t n = SeriatedRecordCount(item.record());
  const auto* units = reinterpret_cast<const std::uint16_t*>(item.record() + 5);
  // The text is built in a temporary and swapped in, so out changes only once the whole text
  // exists.
  std::wstring text(n, L'\0');
  for (std::uint32_t k = 0; k < n; ++k) text[k] = static_cast<wchar_t>(units[k]);
  out.swap(text);
}
const std::uint16_t* xTSeriatedBuff::get_wstring(pos_t pos) const {
  const sTSeriatedItem& item = scalar_item(pos, st_wstring);
  // As with get_string, an empty record gives nullptr and the length comes from get_wstring_len.
  return SeriatedRecordCount(item.record()) == 0
             ? nullptr
             : reinterpret_cast<const std::uint16_t*>(item.record() + 5);
}
unsigned xTSeriatedBuff::get_wstring_len(pos_t pos) const {
  return SeriatedRecordCount(scalar_item(pos, st_wstring).record());
}

}  // namespace kel
