// The byte form of a buffer: records of one type byte and a little-endian
// payload, back to back, with no header and no end mark. The store keeps
// every item as its record, so encoding copies records out, and decoding
// checks the records and keeps them. The decoder takes bytes from clients,
// so every count and length is checked in 64 bits against the bytes left.
#include <algorithm>
#include <cstring>

#include "kel/serialize/seriated_buff.h"
#include "kel/serialize/seriated_buff_impl.h"

namespace kel {
namespace {

// Payload size of a single record, 0 for strings and codes without one.
constexpr std::size_t SinglePayload(unsigned code) {
  return code == st_dump ? 0 : SeriatedElementSize(code);
}

struct sTCheckedRecord {
  std::size_t size;    // bytes of the record
  unsigned char type;  // the type byte the item keeps
};

// Checks the record at p, which ends no later than `end`: null and `out`
// filled when it is whole, else the error text.
[[gnu::always_inline]] inline const char* CheckRecord(const unsigned char* p, const unsigned char* end, sTCheckedRecord& out) {
  unsigned char b = p[0];
  const unsigned code = b & kSeriatedCodeMask;
  std::uint64_t left = static_cast<std::uint64_t>(end - p) - 1;
  std::uint32_t element_size = 0;
  if ((b & kSeriatedArrayFlag) == 0) {
    if (code == st_string || code == st_wstring) {
      element_size = code == st_string ? 1 : 2;
      b = static_cast<unsigned char>(code);
    } else if (const std::size_t n = SinglePayload(code); n > 0) {
      // Bits 6 and 7 of a single record carry no meaning and are dropped.
      if (left < n) return kErrDataBroken;
      out = {1 + n, static_cast<unsigned char>(code)};
      return nullptr;
    } else {
      // Codes 0, 14 and 23-31 read as an array when bit 7 is set; bit 6
      // stays (CE becomes 6E).
      if ((b & 0x80) == 0) return kErrUnsupportedType;
      b = static_cast<unsigned char>((b & 0x7F) | kSeriatedArrayFlag);
    }
  }
  if (element_size == 0) {
    element_size = SeriatedElementSize(code);
    if (element_size == 0) return kErrNonPlainType;
  }
  if (left < 4) return kErrDataBroken;
  std::uint32_t count;
  std::memcpy(&count, p + 1, 4);
  // 64 bits: a count near 2^32 times the element size must not wrap.
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * element_size;
  if (bytes > left - 4) return kErrDataBroken;
  out = {static_cast<std::size_t>(5 + bytes), b};
  return nullptr;
}

// Room for `more` bytes; geometric, for callers that append many bodies to
// one vector.
void ReserveMore(std::vector<char>& out, std::size_t more) {
  const std::size_t need = out.size() + more;
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() + out.capacity() / 2));
}

// One copy of bytes that lie back to back.
void AppendRun(std::vector<char>& out, const unsigned char* first, const unsigned char* last) {
  out.insert(out.end(), reinterpret_cast<const char*>(first), reinterpret_cast<const char*>(last));
}

}  // namespace

void xTSeriatedBuff::SetSeriatedData(const std::vector<char>& data) {
  SetSeriatedDataRange(data.data(), data.data() + data.size());
}

void xTSeriatedBuff::SetSeriatedDataRange(const char* first, const char* last) {
  clear_data();
  set_seriated_data(first, last);
}

void xTSeriatedBuff::AppendSeriatedData(const std::vector<char>& data) {
  AppendSeriatedDataRange(data.data(), data.data() + data.size());
}

void xTSeriatedBuff::AppendSeriatedDataRange(const char* first, const char* last) {
  set_seriated_data(first, last);
}

void xTSeriatedBuff::GetSeriatedDataRange(pos_t first, pos_t last,
                                          std::vector<char>& out) const {
  const unsigned from = position(first);
  const unsigned to = position(last);
  if (from >= to) return;
  if (to > size()) throw serialize_error(kErrBadPositioner);
  get_seriated_data(from, to, out);
}

void xTSeriatedBuff::GetSeriatedData(std::vector<char>& out) const {
  get_seriated_data(0, size(), out);
}

void xTSeriatedBuff::Clear() { clear_data(); }

void xTSeriatedBuff::get_seriated_data(unsigned first, unsigned last,
                                       std::vector<char>& out) const {
  const xTSeriatedBuffImpl& impl = *impl_;
  if (first == 0 && last == impl.items.size() && impl.runs_kept) {
    std::size_t total = static_cast<std::size_t>(impl.run_end - impl.run_begin);
    for (const auto& run : impl.runs) total += static_cast<std::size_t>(run.end - run.begin);
    ReserveMore(out, total);
    for (const auto& run : impl.runs) AppendRun(out, run.begin, run.end);
    if (impl.run_begin != nullptr) AppendRun(out, impl.run_begin, impl.run_end);
    return;
  }
  const std::vector<sTSeriatedItem>& items = impl.items;
  std::size_t total = 0;
  for (unsigned i = first; i < last; ++i) total += SeriatedRecordSize(items[i].record);
  ReserveMore(out, total);
  // Records that lie back to back in the store go out in one copy.
  const unsigned char* run = nullptr;
  const unsigned char* run_end = nullptr;
  for (unsigned i = first; i < last; ++i) {
    const unsigned char* record = items[i].record;
    const std::size_t size = SeriatedRecordSize(record);
    if (record != run_end) {
      if (run != nullptr) AppendRun(out, run, run_end);
      run = record;
    }
    run_end = record + size;
  }
  if (run != nullptr) AppendRun(out, run, run_end);
}

// The body is copied once into the store; a first pass over the copy checks
// its records, counts the whole ones and writes the type byte each item keeps
// into the record; a second pass takes the items. Working on the copy means
// that what is kept is exactly what was checked. Only a wide string whose
// units the copy leaves unaligned is moved on its own.
void xTSeriatedBuff::set_seriated_data(const char* first, const char* last) {
  if (first == nullptr || last == nullptr || last <= first) return;
  const auto size = static_cast<std::size_t>(last - first);
  xTSeriatedBuffImpl& impl = *impl_;
  unsigned char* const copy = impl.arena.allocate(size, false);
  std::memcpy(copy, first, size);

  const char* error = nullptr;
  std::size_t count = 0;
  unsigned char* p = copy;
  unsigned char* const end = copy + size;
  sTCheckedRecord rec;
  while (p < end) {
    error = CheckRecord(p, end, rec);
    if (error != nullptr) break;
    p[0] = rec.type;
    p += rec.size;
    ++count;
  }
  unsigned char* const whole_end = p;
  impl.reserve_items(count);
  for (unsigned char* q = copy; q < whole_end; q += SeriatedRecordSize(q)) {
    const unsigned char* record = q;
    if (q[0] == st_wstring && (reinterpret_cast<std::uintptr_t>(q) & 1) == 0 &&
        SeriatedRecordCount(q) > 0) {
      const std::size_t bytes = SeriatedRecordSize(q);
      unsigned char* moved = impl.arena.allocate(bytes, true);
      std::memcpy(moved, q, bytes);
      record = moved;
    }
    impl.note_record(record, SeriatedRecordSize(record));
    impl.items.push_back({record});
  }
  if (error != nullptr) throw serialize_error(error);
}

}  // namespace kel
