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

// Whether the record lies in its item. Not a string with text, whose text
// the buffer hands out by address, and that must not move with the list.
bool Held(const sTCheckedRecord& r) {
  return r.size <= sTSeriatedItem::kHeld && (r.size <= 5 || (r.type != st_string && r.type != st_wstring));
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
  for (unsigned i = first; i < last; ++i) total += SeriatedRecordSize(items[i].record());
  ReserveMore(out, total);
  // Records that lie back to back in the store go out in one copy.
  const unsigned char* run = nullptr;
  const unsigned char* run_end = nullptr;
  for (unsigned i = first; i < last; ++i) {
    const unsigned char* record = items[i].record();
    const std::size_t size = SeriatedRecordSize(record);
    if (record != run_end) {
      if (run != nullptr) AppendRun(out, run, run_end);
      run = record;
    }
    run_end = record + size;
  }
  if (run != nullptr) AppendRun(out, run, run_end);
}

// Two passes over the body. The first checks its records and counts the
// whole ones, and the bytes of those too large to lie in an item; the second
// keeps each record, in its item or in one block of the store, with the type
// byte that the item keeps. The second pass checks again what it keeps, so
// that only checked records are kept even if the bytes changed in between;
// the block's room is checked as well. A wide string whose units would lie
// unaligned gets one byte of padding before it.
void xTSeriatedBuff::set_seriated_data(const char* first, const char* last) {
  if (first == nullptr || last == nullptr || last <= first) return;
  xTSeriatedBuffImpl& impl = *impl_;
  const auto* const begin = reinterpret_cast<const unsigned char*>(first);
  const auto* const end = reinterpret_cast<const unsigned char*>(last);

  const char* error = nullptr;
  std::size_t count = 0;
  std::size_t stored = 0;
  sTCheckedRecord rec;
  const unsigned char* p = begin;
  while (p < end) {
    error = CheckRecord(p, end, rec);
    if (error != nullptr) break;
    if (!Held(rec)) stored += rec.size + (rec.type == st_wstring ? 1 : 0);
    p += rec.size;
    ++count;
  }
  const unsigned char* const whole_end = p;
  impl.reserve_items(count);
  unsigned char* block = stored > 0 ? impl.arena.allocate(stored, false) : nullptr;
  unsigned char* const block_end = block + stored;
  bool held = false;
  for (const unsigned char* q = begin; q < whole_end && count > 0; q += rec.size, --count) {
    if (CheckRecord(q, whole_end, rec) != nullptr) {
      error = kErrDataBroken;
      break;
    }
    if (Held(rec)) {
      impl.items.push_back(sTSeriatedItem::Holding(rec.type, q + 1, rec.size - 1));
      held = true;
    } else {
      if (rec.type == st_wstring && (reinterpret_cast<std::uintptr_t>(block) & 1) == 0) ++block;
      if (static_cast<std::size_t>(block_end - block) < rec.size) {
        error = kErrDataBroken;
        break;
      }
      std::memcpy(block, q, rec.size);
      block[0] = rec.type;
      impl.note_record(block, rec.size);
      impl.items.push_back(sTSeriatedItem::At(block));
      block += rec.size;
    }
  }
  // Held records lie outside the runs: encoding walks the items.
  if (held) impl.drop_runs();
  if (error != nullptr) throw serialize_error(error);
}

}  // namespace kel
