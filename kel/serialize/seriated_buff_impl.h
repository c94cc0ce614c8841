// The store behind one kel::xTSeriatedBuff: the item list, 8-byte value slots
// that never move, chains of string chunks allocated in large steps, and the
// table of shared array records. Private to the library; the buffer's
// operations and the codec both work on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "kel/serialize/seriated_types.h"

namespace kel {

// One item. `descriptor` bits 0-7 are the type byte; the length of a string
// lives apart in `length` so that every string a frame can carry fits.
// `value` holds the value itself (codes 1-8, 11, 16-18, zero-extended), the
// address of a slot (9, 10, 12, 13, 19-21), of the first string unit (15, 22;
// null when empty), or the index of an array record.
struct sTSeriatedItem {
  std::uint32_t descriptor;
  std::uint32_t length;
  std::uintptr_t value;
};

struct sTArrayRecord {
  std::uint32_t element_size = 0;
  std::uint32_t count = 0;
  std::unique_ptr<unsigned char[]> data;

  sTArrayRecord() = default;
  sTArrayRecord(const sTArrayRecord&) = delete;
  sTArrayRecord& operator=(const sTArrayRecord&) = delete;
};

// One node of a string chunk chain; Unit is char or a UTF-16 unit.
template <class Unit>
struct sTStringChunk {
  std::unique_ptr<sTStringChunk> next;
  std::size_t remaining = 0;
  std::unique_ptr<Unit[]> buffer;
  Unit* cursor = nullptr;
};

template <class Unit>
class xTStringChain {
 public:
  xTStringChain() = default;
  xTStringChain(const xTStringChain&) = delete;
  xTStringChain& operator=(const xTStringChain&) = delete;
  ~xTStringChain() { clear(); }

  // Copies n > 0 units from p (any alignment) into the tail node, or into a
  // new node of at least 255 (first) or 65535 (later) units, and returns
  // where they went. Only the tail is tried; a string never spans two nodes.
  const Unit* store(const void* p, std::size_t n) {
    if (tail_ == nullptr || tail_->remaining < n) {
      const std::size_t capacity =
          std::max<std::size_t>(tail_ == nullptr ? 255 : 65535, n);
      auto node = std::make_unique<sTStringChunk<Unit>>();
      node->buffer = std::make_unique_for_overwrite<Unit[]>(capacity);
      node->cursor = node->buffer.get();
      node->remaining = capacity;
      sTStringChunk<Unit>* raw = node.get();
      if (tail_ == nullptr) {
        head_ = std::move(node);
      } else {
        tail_->next = std::move(node);
      }
      tail_ = raw;
    }
    Unit* at = tail_->cursor;
    std::memcpy(at, p, n * sizeof(Unit));
    tail_->cursor += n;
    tail_->remaining -= n;
    return at;
  }

  // Frees node by node, so that a long chain does not recurse.
  void clear() {
    std::unique_ptr<sTStringChunk<Unit>> node = std::move(head_);
    while (node) node = std::move(node->next);
    tail_ = nullptr;
  }

  void swap(xTStringChain& other) noexcept {
    head_.swap(other.head_);
    std::swap(tail_, other.tail_);
  }

 private:
  std::unique_ptr<sTStringChunk<Unit>> head_;
  sTStringChunk<Unit>* tail_ = nullptr;
};

class xTSeriatedBuffImpl {
 public:
  xTSeriatedBuffImpl() = default;
  xTSeriatedBuffImpl(const xTSeriatedBuffImpl&) = delete;
  xTSeriatedBuffImpl& operator=(const xTSeriatedBuffImpl&) = delete;

  std::vector<sTSeriatedItem> items;
  std::deque<std::uint64_t> slots;
  xTStringChain<char> narrow;
  xTStringChain<std::uint16_t> wide;
  std::deque<std::shared_ptr<sTArrayRecord>> arrays;

  // Grows the item list ahead of a store, so that appending the item itself
  // cannot fail after its value was stored.
  void reserve_item() {
    if (items.size() == items.capacity()) {
      items.reserve(items.empty() ? 16 : items.size() * 2);
    }
  }

  void add_inline(std::uint32_t descriptor, std::uintptr_t value) {
    reserve_item();
    items.push_back({descriptor, 0, value});
  }

  void add_slot(std::uint32_t descriptor, std::uint64_t bits) {
    reserve_item();
    slots.push_back(bits);
    items.push_back(
        {descriptor, 0, reinterpret_cast<std::uintptr_t>(&slots.back())});
  }

  template <class Unit>
  void add_string(xTStringChain<Unit>& chain, unsigned char code, const void* p,
                  std::size_t n) {
    if (n > 0xFFFFFFFFu) throw serialize_error(kErrStringTooLong);
    reserve_item();
    const Unit* at = n == 0 ? nullptr : chain.store(p, n);
    items.push_back({code, static_cast<std::uint32_t>(n),
                     reinterpret_cast<std::uintptr_t>(at)});
  }

  // A new record of n elements whose bytes the caller fills before add_array.
  static std::shared_ptr<sTArrayRecord> make_array(std::uint32_t element_size,
                                                   std::uint32_t n) {
    auto rec = std::make_shared<sTArrayRecord>();
    rec->element_size = element_size;
    rec->count = n;
    rec->data = std::make_unique_for_overwrite<unsigned char[]>(
        static_cast<std::size_t>(n) * element_size);
    return rec;
  }

  void add_array(std::uint32_t descriptor, std::shared_ptr<sTArrayRecord> rec) {
    reserve_item();
    arrays.push_back(std::move(rec));
    items.push_back({descriptor, 0, arrays.size() - 1});
  }

  void clear() {
    items.clear();
    slots.clear();
    narrow.clear();
    wide.clear();
    arrays.clear();
  }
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

}  // namespace kel
