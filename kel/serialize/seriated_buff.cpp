// The life of a buffer and its typed adds and gets. Every get checks the
// position and the type before it reads, so that a body from a client can
// never make a get read the wrong storage.
#include "kel/serialize/seriated_buff.h"

#include <bit>
#include <cstring>
#include <utility>

#include "kel/serialize/seriated_buff_impl.h"

namespace kel {

static_assert(std::endian::native == std::endian::little,
              "values are kept in the byte order of the wire form");
static_assert(sizeof(double) == 8 && sizeof(float) == 4);

serialize_error::serialize_error(const std::string& text) : std::runtime_error(text) {}
serialize_error::serialize_error(const serialize_error& other) = default;
serialize_error& serialize_error::operator=(const serialize_error& other) = default;
serialize_error::~serialize_error() = default;

namespace {

using pos_t = xTSeriatedBuff::pos_t;

const sTSeriatedItem& ScalarItem(const xTSeriatedBuffImpl& impl, pos_t pos,
                                 unsigned char code) {
  const unsigned i = seriated_index(pos);
  if (impl.items.empty() || i >= impl.items.size()) {
    throw serialize_error(kErrBadPositioner);
  }
  const sTSeriatedItem& item = impl.items[i];
  if ((item.descriptor & 0xFF) != code) throw serialize_error(kErrTypeMismatch);
  return item;
}

std::uint64_t SlotBits(const sTSeriatedItem& item) {
  return *reinterpret_cast<const std::uint64_t*>(item.value);
}

// The record of an array item of `code`; the reference keeps it alive while
// the caller copies.
std::shared_ptr<const sTArrayRecord> ArrayRecord(const xTSeriatedBuffImpl& impl,
                                                 pos_t pos, unsigned char code) {
  const unsigned i = seriated_index(pos);
  if (impl.items.empty() || i >= impl.items.size()) {
    throw serialize_error(kErrBadPositioner);
  }
  const sTSeriatedItem& item = impl.items[i];
  if ((item.descriptor & kSeriatedCodeMask) != code) {
    throw serialize_error(kErrTypeMismatch);
  }
  if ((item.descriptor & kSeriatedArrayFlag) == 0) throw serialize_error(kErrNotArray);
  return impl.arrays[item.value];
}

// Array get with an element conversion; Stored is the element as kept.
template <class Stored, class T, class Convert>
unsigned GetArray(const xTSeriatedBuffImpl& impl, pos_t pos, unsigned char code,
                  T* dest, unsigned capacity, Convert convert) {
  std::shared_ptr<const sTArrayRecord> rec = ArrayRecord(impl, pos, code);
  if (dest == nullptr) return rec->count;
  if (capacity < rec->count) throw serialize_error(kErrArrayTooSmall);
  const unsigned char* src = rec->data.get();
  for (std::uint32_t k = 0; k < rec->count; ++k) {
    Stored element;
    std::memcpy(&element, src + static_cast<std::size_t>(k) * sizeof(Stored),
                sizeof(Stored));
    dest[k] = convert(element);
  }
  return rec->count;
}

template <class T>
unsigned GetPlainArray(const xTSeriatedBuffImpl& impl, pos_t pos, unsigned char code,
                       T* dest, unsigned capacity) {
  std::shared_ptr<const sTArrayRecord> rec = ArrayRecord(impl, pos, code);
  if (dest == nullptr) return rec->count;
  if (capacity < rec->count) throw serialize_error(kErrArrayTooSmall);
  std::memcpy(dest, rec->data.get(), static_cast<std::size_t>(rec->count) * sizeof(T));
  return rec->count;
}

template <class Stored, class T, class Convert>
void AddArray(xTSeriatedBuffImpl& impl, unsigned char code, const T* p, unsigned n,
              Convert convert) {
  if (p == nullptr && n > 0) throw serialize_error(kErrBadArrayPointer);
  auto rec = xTSeriatedBuffImpl::make_array(sizeof(Stored), n);
  unsigned char* dst = rec->data.get();
  for (unsigned k = 0; k < n; ++k) {
    const Stored element = convert(p[k]);
    std::memcpy(dst + static_cast<std::size_t>(k) * sizeof(Stored), &element,
                sizeof(Stored));
  }
  impl.add_array(code | kSeriatedArrayFlag, std::move(rec));
}

template <class T>
void AddPlainArray(xTSeriatedBuffImpl& impl, unsigned char code, const T* p,
                   unsigned n) {
  if (p == nullptr && n > 0) throw serialize_error(kErrBadArrayPointer);
  auto rec = xTSeriatedBuffImpl::make_array(sizeof(T), n);
  if (n > 0) std::memcpy(rec->data.get(), p, static_cast<std::size_t>(n) * sizeof(T));
  impl.add_array(code | kSeriatedArrayFlag, std::move(rec));
}

// A wchar_t holds one UTF-16 unit; one above U+FFFF becomes a surrogate pair,
// and one past U+10FFFF the replacement character, so nothing is cut short.
std::vector<std::uint16_t> ToUnits(const std::wstring& s) {
  std::vector<std::uint16_t> units;
  units.reserve(s.size());
  for (wchar_t wc : s) {
    const auto c = static_cast<std::uint32_t>(wc);
    if (c <= 0xFFFF) {
      units.push_back(static_cast<std::uint16_t>(c));
    } else if (c <= 0x10FFFF) {
      const std::uint32_t v = c - 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(0xFFFD);
    }
  }
  return units;
}

}  // namespace

// ---- life and positions ----

xTSeriatedBuff::xTSeriatedBuff() : impl_(new xTSeriatedBuffImpl) {}

xTSeriatedBuff::xTSeriatedBuff(const std::vector<char>& data)
    : xTSeriatedBuff(data.data(), data.data() + data.size()) {}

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

void xTSeriatedBuff::clean_up() {
  delete impl_;
  impl_ = nullptr;
}

unsigned xTSeriatedBuff::size() const {
  return static_cast<unsigned>(impl_->items.size());
}

void xTSeriatedBuff::swap(xTSeriatedBuff& other) noexcept {
  std::swap(impl_, other.impl_);
}

// ---- single values and arrays ----

void xTSeriatedBuff::add_bool(bool v) { impl_->add_inline(st_bool, v ? 1 : 0); }
void xTSeriatedBuff::add_bool(const bool* p, unsigned n) {
  AddArray<unsigned char>(*impl_, st_bool, p, n,
                          [](bool b) -> unsigned char { return b ? 1 : 0; });
}
bool xTSeriatedBuff::get_bool(pos_t pos) const {
  return (scalar_item(pos, st_bool).value & 0xFF) != 0;
}
// A byte from the wire may be any value; each is read as a truth value.
unsigned xTSeriatedBuff::get_bool(pos_t pos, bool* dest, unsigned capacity) const {
  return GetArray<unsigned char>(*impl_, pos, st_bool, dest, capacity,
                                 [](unsigned char b) { return b != 0; });
}

void xTSeriatedBuff::add_char(char v) {
  impl_->add_inline(st_char, static_cast<unsigned char>(v));
}
void xTSeriatedBuff::add_char(const char* p, unsigned n) {
  AddPlainArray(*impl_, st_char, p, n);
}
char xTSeriatedBuff::get_char(pos_t pos) const {
  return static_cast<char>(scalar_item(pos, st_char).value & 0xFF);
}
unsigned xTSeriatedBuff::get_char(pos_t pos, char* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_char, dest, capacity);
}

void xTSeriatedBuff::add_byte(unsigned char v) { impl_->add_inline(st_byte, v); }
void xTSeriatedBuff::add_byte(const unsigned char* p, unsigned n) {
  AddPlainArray(*impl_, st_byte, p, n);
}
unsigned char xTSeriatedBuff::get_byte(pos_t pos) const {
  return static_cast<unsigned char>(scalar_item(pos, st_byte).value & 0xFF);
}
unsigned xTSeriatedBuff::get_byte(pos_t pos, unsigned char* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_byte, dest, capacity);
}

void xTSeriatedBuff::add_wchar_t(std::uint16_t v) { impl_->add_inline(st_wchar_t, v); }
void xTSeriatedBuff::add_wchar_t(const std::uint16_t* p, unsigned n) {
  AddPlainArray(*impl_, st_wchar_t, p, n);
}
std::uint16_t xTSeriatedBuff::get_wchar_t(pos_t pos) const {
  return static_cast<std::uint16_t>(scalar_item(pos, st_wchar_t).value & 0xFFFF);
}
unsigned xTSeriatedBuff::get_wchar_t(pos_t pos, std::uint16_t* dest,
                                     unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_wchar_t, dest, capacity);
}

void xTSeriatedBuff::add_int16(std::int16_t v) {
  impl_->add_inline(st_int16, static_cast<std::uint16_t>(v));
}
void xTSeriatedBuff::add_int16(const std::int16_t* p, unsigned n) {
  AddPlainArray(*impl_, st_int16, p, n);
}
std::int16_t xTSeriatedBuff::get_int16(pos_t pos) const {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>(scalar_item(pos, st_int16).value & 0xFFFF));
}
unsigned xTSeriatedBuff::get_int16(pos_t pos, std::int16_t* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_int16, dest, capacity);
}

void xTSeriatedBuff::add_uint16(std::uint16_t v) { impl_->add_inline(st_uint16, v); }
void xTSeriatedBuff::add_uint16(const std::uint16_t* p, unsigned n) {
  AddPlainArray(*impl_, st_uint16, p, n);
}
std::uint16_t xTSeriatedBuff::get_uint16(pos_t pos) const {
  return static_cast<std::uint16_t>(scalar_item(pos, st_uint16).value & 0xFFFF);
}
unsigned xTSeriatedBuff::get_uint16(pos_t pos, std::uint16_t* dest,
                                    unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_uint16, dest, capacity);
}

void xTSeriatedBuff::add_int32(std::int32_t v) {
  impl_->add_inline(st_int32, static_cast<std::uint32_t>(v));
}
void xTSeriatedBuff::add_int32(const std::int32_t* p, unsigned n) {
  AddPlainArray(*impl_, st_int32, p, n);
}
std::int32_t xTSeriatedBuff::get_int32(pos_t pos) const {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(scalar_item(pos, st_int32).value));
}
unsigned xTSeriatedBuff::get_int32(pos_t pos, std::int32_t* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_int32, dest, capacity);
}

void xTSeriatedBuff::add_uint32(std::uint32_t v) { impl_->add_inline(st_uint32, v); }
void xTSeriatedBuff::add_uint32(const std::uint32_t* p, unsigned n) {
  AddPlainArray(*impl_, st_uint32, p, n);
}
std::uint32_t xTSeriatedBuff::get_uint32(pos_t pos) const {
  return static_cast<std::uint32_t>(scalar_item(pos, st_uint32).value);
}
unsigned xTSeriatedBuff::get_uint32(pos_t pos, std::uint32_t* dest,
                                    unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_uint32, dest, capacity);
}

void xTSeriatedBuff::add_int64(std::int64_t v) {
  impl_->add_slot(st_int64, static_cast<std::uint64_t>(v));
}
void xTSeriatedBuff::add_int64(const std::int64_t* p, unsigned n) {
  AddPlainArray(*impl_, st_int64, p, n);
}
void xTSeriatedBuff::add_int64(const long long* p, unsigned n) {
  AddArray<std::int64_t>(*impl_, st_int64, p, n,
                         [](long long v) { return static_cast<std::int64_t>(v); });
}
std::int64_t xTSeriatedBuff::get_int64(pos_t pos) const {
  return static_cast<std::int64_t>(SlotBits(scalar_item(pos, st_int64)));
}
unsigned xTSeriatedBuff::get_int64(pos_t pos, std::int64_t* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_int64, dest, capacity);
}
unsigned xTSeriatedBuff::get_int64(pos_t pos, long long* dest, unsigned capacity) const {
  return GetArray<std::int64_t>(*impl_, pos, st_int64, dest, capacity,
                                [](std::int64_t v) { return static_cast<long long>(v); });
}

void xTSeriatedBuff::add_uint64(std::uint64_t v) { impl_->add_slot(st_uint64, v); }
void xTSeriatedBuff::add_uint64(const std::uint64_t* p, unsigned n) {
  AddPlainArray(*impl_, st_uint64, p, n);
}
void xTSeriatedBuff::add_uint64(const unsigned long long* p, unsigned n) {
  AddArray<std::uint64_t>(*impl_, st_uint64, p, n, [](unsigned long long v) {
    return static_cast<std::uint64_t>(v);
  });
}
std::uint64_t xTSeriatedBuff::get_uint64(pos_t pos) const {
  return SlotBits(scalar_item(pos, st_uint64));
}
unsigned xTSeriatedBuff::get_uint64(pos_t pos, std::uint64_t* dest,
                                    unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_uint64, dest, capacity);
}
unsigned xTSeriatedBuff::get_uint64(pos_t pos, unsigned long long* dest,
                                    unsigned capacity) const {
  return GetArray<std::uint64_t>(*impl_, pos, st_uint64, dest, capacity,
                                 [](std::uint64_t v) {
                                   return static_cast<unsigned long long>(v);
                                 });
}

void xTSeriatedBuff::add_float(float v) {
  impl_->add_inline(st_float, std::bit_cast<std::uint32_t>(v));
}
void xTSeriatedBuff::add_float(const float* p, unsigned n) {
  AddPlainArray(*impl_, st_float, p, n);
}
float xTSeriatedBuff::get_float(pos_t pos) const {
  return std::bit_cast<float>(
      static_cast<std::uint32_t>(scalar_item(pos, st_float).value));
}
unsigned xTSeriatedBuff::get_float(pos_t pos, float* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_float, dest, capacity);
}

void xTSeriatedBuff::add_double(double v) {
  impl_->add_slot(st_double, std::bit_cast<std::uint64_t>(v));
}
void xTSeriatedBuff::add_double(const double* p, unsigned n) {
  AddPlainArray(*impl_, st_double, p, n);
}
double xTSeriatedBuff::get_double(pos_t pos) const {
  return std::bit_cast<double>(SlotBits(scalar_item(pos, st_double)));
}
unsigned xTSeriatedBuff::get_double(pos_t pos, double* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_double, dest, capacity);
}

void xTSeriatedBuff::add_long_double(long double v) {
  impl_->add_slot(st_long_double, std::bit_cast<std::uint64_t>(static_cast<double>(v)));
}
void xTSeriatedBuff::add_long_double(const long double* p, unsigned n) {
  AddArray<double>(*impl_, st_long_double, p, n,
                   [](long double v) { return static_cast<double>(v); });
}
long double xTSeriatedBuff::get_long_double(pos_t pos) const {
  return std::bit_cast<double>(SlotBits(scalar_item(pos, st_long_double)));
}
unsigned xTSeriatedBuff::get_long_double(pos_t pos, long double* dest,
                                         unsigned capacity) const {
  return GetArray<double>(*impl_, pos, st_long_double, dest, capacity,
                          [](double v) { return static_cast<long double>(v); });
}

void xTSeriatedBuff::add_dump(const void* p, unsigned n) {
  AddPlainArray(*impl_, st_dump, static_cast<const unsigned char*>(p), n);
}
unsigned xTSeriatedBuff::get_dump(pos_t pos, void* dest, unsigned capacity) const {
  return GetPlainArray(*impl_, pos, st_dump, static_cast<unsigned char*>(dest), capacity);
}

// ---- time values ----

void xTSeriatedBuff::add_timeperiod(const xTTimePeriod& v) { add_timeperiod_val(v.value()); }
void xTSeriatedBuff::add_timeperiod_val(std::int32_t v) {
  impl_->add_inline(st_timeperiod, static_cast<std::uint32_t>(v));
}
xTTimePeriod xTSeriatedBuff::get_timeperiod(pos_t pos) const {
  return xTTimePeriod(get_timeperiod_val(pos));
}
std::int32_t xTSeriatedBuff::get_timeperiod_val(pos_t pos) const {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(scalar_item(pos, st_timeperiod).value));
}

void xTSeriatedBuff::add_time(const xTTime& v) { add_time_val(v.value()); }
void xTSeriatedBuff::add_time_val(std::int32_t v) {
  impl_->add_inline(st_time, static_cast<std::uint32_t>(v));
}
xTTime xTSeriatedBuff::get_time(pos_t pos) const { return xTTime(get_time_val(pos)); }
std::int32_t xTSeriatedBuff::get_time_val(pos_t pos) const {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(scalar_item(pos, st_time).value));
}

void xTSeriatedBuff::add_date(const xTDate& v) { add_date_val(v.value()); }
void xTSeriatedBuff::add_date_val(std::int32_t v) {
  impl_->add_inline(st_date, static_cast<std::uint32_t>(v));
}
xTDate xTSeriatedBuff::get_date(pos_t pos) const { return xTDate(get_date_val(pos)); }
std::int32_t xTSeriatedBuff::get_date_val(pos_t pos) const {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(scalar_item(pos, st_date).value));
}

// Slot word 0 (the low half) is the second member, word 1 the first.
void xTSeriatedBuff::add_datetime(const xTDateTime& v) {
  add_datetime_val(v.first, v.second);
}
void xTSeriatedBuff::add_datetime_val(std::int32_t first, std::int32_t second) {
  const std::uint64_t bits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(second)) |
                             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(first)) << 32);
  impl_->add_slot(st_datetime, bits);
}
xTDateTime xTSeriatedBuff::get_datetime(pos_t pos) const {
  std::int32_t first, second;
  get_datetime_val(pos, first, second);
  return xTDateTime(first, second);
}
void xTSeriatedBuff::get_datetime_val(pos_t pos, std::int32_t& first,
                                      std::int32_t& second) const {
  const std::uint64_t bits = SlotBits(scalar_item(pos, st_datetime));
  second = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
  first = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32));
}

void xTSeriatedBuff::add_chronointerval(const xTChronoInterval& v) {
  add_chronointerval_val(v.value());
}
void xTSeriatedBuff::add_chronointerval_val(std::int64_t v) {
  impl_->add_slot(st_chronointerval, static_cast<std::uint64_t>(v));
}
xTChronoInterval xTSeriatedBuff::get_chronointerval(pos_t pos) const {
  return xTChronoInterval(get_chronointerval_val(pos));
}
std::int64_t xTSeriatedBuff::get_chronointerval_val(pos_t pos) const {
  return static_cast<std::int64_t>(SlotBits(scalar_item(pos, st_chronointerval)));
}

void xTSeriatedBuff::add_chrono(const xTChrono& v) { add_chrono_val(v.value()); }
void xTSeriatedBuff::add_chrono_val(std::int64_t v) {
  impl_->add_slot(st_chrono, static_cast<std::uint64_t>(v));
}
xTChrono xTSeriatedBuff::get_chrono(pos_t pos) const { return xTChrono(get_chrono_val(pos)); }
std::int64_t xTSeriatedBuff::get_chrono_val(pos_t pos) const {
  return static_cast<std::int64_t>(SlotBits(scalar_item(pos, st_chrono)));
}

// ---- strings ----

void xTSeriatedBuff::add_string(const std::string& s) {
  impl_->add_string(impl_->narrow, st_string, s.data(), s.size());
}
void xTSeriatedBuff::add_string(const char* p, unsigned n) {
  if (p == nullptr && n > 0) throw serialize_error(kErrBadArrayPointer);
  impl_->add_string(impl_->narrow, st_string, p, n);
}
void xTSeriatedBuff::get_string(pos_t pos, std::string& out) const {
  const sTSeriatedItem& item = scalar_item(pos, st_string);
  if (item.length == 0) {
    out.clear();
  } else {
    out.assign(reinterpret_cast<const char*>(item.value), item.length);
  }
}
const char* xTSeriatedBuff::get_string(pos_t pos) const {
  return reinterpret_cast<const char*>(scalar_item(pos, st_string).value);
}
unsigned xTSeriatedBuff::get_string_len(pos_t pos) const {
  return scalar_item(pos, st_string).length;
}

void xTSeriatedBuff::add_wstring(const std::wstring& s) {
  const std::vector<std::uint16_t> units = ToUnits(s);
  impl_->add_string(impl_->wide, st_wstring, units.data(), units.size());
}
void xTSeriatedBuff::add_wstring(const std::uint16_t* p, unsigned n) {
  if (p == nullptr && n > 0) throw serialize_error(kErrBadArrayPointer);
  impl_->add_string(impl_->wide, st_wstring, p, n);
}
void xTSeriatedBuff::get_wstring(pos_t pos, std::wstring& out) const {
  const sTSeriatedItem& item = scalar_item(pos, st_wstring);
  const auto* units = reinterpret_cast<const std::uint16_t*>(item.value);
  std::wstring text(item.length, L'\0');
  for (std::uint32_t k = 0; k < item.length; ++k) text[k] = static_cast<wchar_t>(units[k]);
  out.swap(text);
}
const std::uint16_t* xTSeriatedBuff::get_wstring(pos_t pos) const {
  return reinterpret_cast<const std::uint16_t*>(scalar_item(pos, st_wstring).value);
}
unsigned xTSeriatedBuff::get_wstring_len(pos_t pos) const {
  return scalar_item(pos, st_wstring).length;
}

}  // namespace kel
