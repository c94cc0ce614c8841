// The store behind one kel::xTSeriatedBuff: every item is kept as its own
// record in the byte form (type byte, then the payload as it goes out). A
// record of up to 7 bytes that the decoder takes (a bool, a 16- or 32-bit
// value, an empty string or array) lies in the item itself; any other lies in
// an arena of byte chunks that never move, and the item holds its address.
// So a decoded body costs at most one item (8 bytes) per record of up to 7
// bytes, and the record plus 8 bytes for a larger one: a body of bools, the
// smallest records, at most 4 times its size. Encoding copies the records
// back out, whole runs at a time. Private to the library; the buffer's
// operations and the codec both work on it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "kel/serialize/seriated_types.h"

namespace kel {

// One item: the address of its record, or the record itself. The type byte
// there is the item's own: bits 6 and 7 are zero in every item but an array
// made by the decoder, which keeps them as they arrived (or as the decoder
// rewrote them). record() points into the item for a record held in it, so
// it is good only while the item list does not move.
struct alignas(8) sTSeriatedItem {
  static constexpr std::size_t kHeld = 7;

  static sTSeriatedItem At(const unsigned char* record) {
    sTSeriatedItem item;
    std::memcpy(item.bytes_, &record, sizeof record);
    return item;
  }
  // A record of the type byte and `payload` bytes (at most kHeld in all),
  // copied into the item.
  static sTSeriatedItem Holding(unsigned char type, const unsigned char* payload, std::size_t payload_size) {
    sTSeriatedItem item;
    item.bytes_[0] = type;
    std::memcpy(item.bytes_ + 1, payload, payload_size);
    item.bytes_[kHeld] = kHeldMark;
    return item;
  }

  const unsigned char* record() const {
    if (bytes_[kHeld] == kHeldMark) return bytes_;
    const unsigned char* at;
    std::memcpy(&at, bytes_, sizeof at);
    return at;
  }
  bool held() const { return bytes_[kHeld] == kHeldMark; }

 private:
  // The top byte of a user-space address on a 64-bit little-endian machine
  // is zero, so this mark in its place tells a held record.
  static constexpr unsigned char kHeldMark = 0xFF;
  static_assert(std::endian::native == std::endian::little && sizeof(void*) == 8,
                "the held mark takes the top byte of an address");
  unsigned char bytes_[8] = {};
};

// Element size of an array of `code`, or 0 where the code has no array form.
constexpr std::uint32_t SeriatedElementSize(unsigned code) {
  switch (code) {
    case st_bool: case st_char: case st_byte: case st_dump:
      return 1;
    case st_wchar_t: case st_int16: case st_uint16:
      return 2;
    case st_int32: case st_uint32: case st_float:
    case st_timeperiod: case st_time: case st_date:
      return 4;
    case st_int64: case st_uint64: case st_double: case st_long_double:
    case st_datetime: case st_chronointerval: case st_chrono:
      return 8;
    default:
      return 0;
  }
}

// The count or length word of an array or string record.
inline std::uint32_t SeriatedRecordCount(const unsigned char* record) {
  std::uint32_t n;
  std::memcpy(&n, record + 1, 4);
  return n;
}

// Bytes of a record that the store made or checked.
inline std::size_t SeriatedRecordSize(const unsigned char* record) {
  const unsigned char type = record[0];
  const unsigned code = type & kSeriatedCodeMask;
  if ((type & kSeriatedArrayFlag) != 0) {
    return 5 + static_cast<std::size_t>(SeriatedRecordCount(record)) * SeriatedElementSize(code);
  }
  if (code == st_string) return 5 + static_cast<std::size_t>(SeriatedRecordCount(record));
  if (code == st_wstring) return 5 + 2 * static_cast<std::size_t>(SeriatedRecordCount(record));
  return 1 + SeriatedElementSize(code);
}

// Byte chunks that never move. Small records share chunks that grow from
// 256 bytes to 64 KiB; a large one gets a chunk of its own.
class xTRecordArena {
 public:
  xTRecordArena() = default;
  xTRecordArena(const xTRecordArena&) = delete;
  xTRecordArena& operator=(const xTRecordArena&) = delete;

  // Room for n bytes; at an odd address when `odd`, so that the UTF-16 units
  // of a wide string record (5 bytes in) are aligned.
  unsigned char* allocate(std::size_t n, bool odd) {
    unsigned char* at = cursor_;
    const std::size_t pad = odd ? 1 - (reinterpret_cast<std::uintptr_t>(at) & 1) : 0;
    if (n + pad > remaining_) return allocate_slow(n, odd);
    at += pad;
    cursor_ = at + n;
    remaining_ -= n + pad;
    return at;
  }

  // A chunk of exactly n bytes (plus one for the odd start), apart from the
  // shared ones.
  unsigned char* own_chunk(std::size_t n, bool odd) {
    make_room();
    chunks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(n + 1));
    unsigned char* at = chunks_.back().get();
    if (odd != ((reinterpret_cast<std::uintptr_t>(at) & 1) != 0)) ++at;
    return at;
  }

  void clear() {
    chunks_.clear();
    cursor_ = nullptr;
    remaining_ = 0;
    step_ = 0;
  }

  void swap(xTRecordArena& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(cursor_, other.cursor_);
    std::swap(remaining_, other.remaining_);
    std::swap(step_, other.step_);
  }

 private:
  // A new shared chunk, or one of its own for a large record.
  unsigned char* allocate_slow(std::size_t n, bool odd) {
    const std::size_t need = n + 1;
    if (need > kLargeRecord) return own_chunk(n, odd);
    step_ = step_ == 0 ? kFirstChunk : std::min(step_ * 2, kLastChunk);
    const std::size_t size = std::max(step_, need);
    make_room();
    chunks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(size));
    cursor_ = chunks_.back().get();
    remaining_ = size;
    return allocate(n, odd);
  }

  // The chunk list grows before a chunk is made, so that a failing growth
  // cannot lose a chunk that holds records.
  void make_room() {
    if (chunks_.size() == chunks_.capacity()) chunks_.reserve(std::max<std::size_t>(8, chunks_.size() * 2));
  }

  static constexpr std::size_t kFirstChunk = 256;
  static constexpr std::size_t kLastChunk = 64 * 1024;
  static constexpr std::size_t kLargeRecord = 16 * 1024;

  std::vector<std::unique_ptr<unsigned char[]>> chunks_;
  unsigned char* cursor_ = nullptr;
  std::size_t remaining_ = 0;
  std::size_t step_ = 0;
};

class xTSeriatedBuffImpl {
 public:
  xTSeriatedBuffImpl() = default;
  xTSeriatedBuffImpl(const xTSeriatedBuffImpl&) = delete;
  xTSeriatedBuffImpl& operator=(const xTSeriatedBuffImpl&) = delete;

  std::vector<sTSeriatedItem> items;
  xTRecordArena arena;
  // The records of all items, in item order, as runs of bytes that lie back
  // to back in the arena: usually one run a chunk, so that the whole buffer
  // is encoded with a few copies and without a walk over the items. The
  // open run is [run_begin, run_end); closed ones are in `runs`. Kept only
  // while the list stays short (runs_kept); otherwise encoding walks the
  // items.
  struct sTRun {
    const unsigned char* begin;
    const unsigned char* end;
  };
  std::vector<sTRun> runs;
  const unsigned char* run_begin = nullptr;
  const unsigned char* run_end = nullptr;
  bool runs_kept = true;

  // The next item's record, of `size` bytes, joins the runs. Called before
  // the item is appended (whose room is reserved), so that a failure here
  // leaves items and runs alike.
  [[gnu::always_inline]] void note_record(const unsigned char* record, std::size_t size) {
    if (record == run_end) {
      run_end = record + size;
      return;
    }
    start_run(record, size);
  }

  void start_run(const unsigned char* record, std::size_t size) {
    if (run_begin != nullptr && runs_kept) {
      if (runs.size() >= kRunsFree && runs.size() > items.size() / 8) {
        // A run for a few items each: walking the items is as quick, and
        // the list would cost more memory than it saves time.
        runs_kept = false;
        std::vector<sTRun>().swap(runs);
      } else {
        runs.push_back({run_begin, run_end});
      }
    }
    run_begin = record;
    run_end = record + size;
  }

  // Grows the item list ahead of a store, so that appending the item itself
  // cannot fail after its record was stored.
  void reserve_items(std::size_t more) {
    if (items.capacity() - items.size() < more) grow_items(more);
  }

  // Exact for a first decode; in steps for a list that keeps growing:
  // doubling for single adds, half again for appended bodies, whose items
  // come many at a time.
  void grow_items(std::size_t more) {
    const std::size_t need = items.size() + more;
    const std::size_t capacity = items.capacity();
    std::size_t grown = more == 1 ? std::max<std::size_t>(16, capacity * 2) : capacity + capacity / 2;
    items.reserve(std::max(need, grown));
  }

  // A new record of `payload` bytes behind the type byte; the caller fills
  // the payload. `odd` aligns the units of a wide string.
  [[gnu::always_inline]] unsigned char* add_record(unsigned char type, std::size_t payload,
                                                   bool odd = false) {
    reserve_items(1);
    unsigned char* record = arena.allocate(1 + payload, odd);
    note_record(record, 1 + payload);
    record[0] = type;
    items.push_back(sTSeriatedItem::At(record));
    return record;
  }

  // A single value of n bytes.
  [[gnu::always_inline]] void add_value(unsigned char code, const void* value, std::size_t n) {
    unsigned char* record = add_record(code, n);
    std::memcpy(record + 1, value, n);
  }

  // An array or string record: the count word, then `bytes` bytes that the
  // caller fills; where they go is returned.
  [[gnu::always_inline]] unsigned char* add_counted(unsigned char type, std::uint32_t count,
                                                    std::size_t bytes) {
    const bool wide = (type & kSeriatedArrayFlag) == 0 && (type & kSeriatedCodeMask) == st_wstring;
    unsigned char* record = add_record(type, 4 + bytes, wide);
    std::memcpy(record + 1, &count, 4);
    return record + 5;
  }

  // Encoding walks the items from now on.
  void drop_runs() {
    runs_kept = false;
    std::vector<sTRun>().swap(runs);
  }

  void clear() {
    items.clear();
    arena.clear();
    runs.clear();
    run_begin = nullptr;
    run_end = nullptr;
    runs_kept = true;
  }

 private:
  static constexpr std::size_t kRunsFree = 64;
};

}  // namespace kel
