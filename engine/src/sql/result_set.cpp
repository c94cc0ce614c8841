// Compact result rows.
#include "engine/src/sql/result_set.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>


namespace engine {

// The row slot is the cells' eight-byte words followed by their kind bytes, rounded up to eight.
// For example, 3 columns give 27 bytes, rounded to 32, and zero columns still get 8. A row larger
// than one pool block throws. Resetting also drops all rows and texts.
void ResultRows::Reset(size_t columns) {
  columns_ = columns;
  // Eight bytes per cell, then a kind byte per cell, rounded to eight.
  slot_ = std::max<size_t>(8, (columns * 9 + 7) / 8 * 8);
  if (slot_ > kPoolBlockSize) throw std::length_error("too many result columns");
  per_block_ = kPoolBlockSize / slot_;
  rows_ = 0;
  blocks_.clear();
  text_blocks_.clear();
  // Marks the text arena as full, so the first Store opens a block.
  text_used_ = kPoolBlockSize;
  big_texts_.clear();
}

size_t ResultRows::AddRow() {
  // A block is appended once the existing blocks are full; the first row always appends one
  // because 0 == 0 * per_block_.
  if (rows_ == blocks_.size() * per_block_) blocks_.emplace_back();
  uint8_t* slot = Slot(rows_);
  // Only the kind bytes are cleared to kNull. The old words stay, but a null kind means they are
  // never read.
  std::memset(slot + Tags(), kNull, columns_);
  return rows_++;
}

uint64_t ResultRows::Word(size_t row, size_t col) const {
  uint64_t w;
  // memcpy reads the eight bytes whatever the block's alignment.
  std::memcpy(&w, Slot(row) + col * 8, 8);
  return w;
}

void ResultRows::Put(size_t row, size_t col, Kind kind, uint64_t word) {
  uint8_t* slot = Slot(row);
  std::memcpy(slot + col * 8, &word, 8);
  // Kind bytes sit after all the words, at Tags() + col.
  slot[Tags() + col] = kind;
}

void ResultRows::SetReal(size_t row, size_t col, double v) {
  uint64_t w;
  std::memcpy(&w, &v, 8);
  Put(row, col, kReal, w);
}

double ResultRows::Real(size_t row, size_t col) const {
  const uint64_t w = Word(row, col);
  double v;
  std::memcpy(&v, &w, 8);
  return v;
}

const char* ResultRows::Store(std::string_view bytes) {
  const size_t need = 4 + bytes.size();
  char* at;
  // A text longer than a block gets its own allocation.
  if (need > kPoolBlockSize) {
    big_texts_.push_back(std::make_unique<char[]>(need));
    at = big_texts_.back().get();
  } else {
    // The rest of a block that cannot take the text is left unused.
    if (kPoolBlockSize - text_used_ < need) {
      text_blocks_.emplace_back();
      text_used_ = 0;
    }
    at = text_blocks_.back().data() + text_used_;
    // Advances by the entry size rounded up to four. A 10-byte text needs 14 bytes and takes 16.
    text_used_ += (need + 3) / 4 * 4;
    // Rounding can pass the block end when need is near kPoolBlockSize, so the value is clamped.
    text_used_ = std::min(text_used_, kPoolBlockSize);
  }
  const auto n = static_cast<uint32_t>(bytes.size());
  std::memcpy(at, &n, 4);
  if (!bytes.empty()) std::memcpy(at + 4, bytes.data(), bytes.size());
  return at;
}

void ResultRows::SetBytes(size_t row, size_t col, Kind kind, std::string_view bytes) {
  // The cell's word is the address of the length prefix; Bytes follows it back.
  Put(row, col, kind, reinterpret_cast<uintptr_t>(Store(bytes)));
}

std::string_view ResultRows::Bytes(size_t row, size_t col) const {
  const auto* at = reinterpret_cast<const char*>(static_cast<uintptr_t>(Word(row, col)));
  uint32_t n;
  std::memcpy(&n, at, 4);
  return {at + 4, n};
}

Date ResultRows::DateAt(size_t row, size_t col) const {
  const uint64_t w = Word(row, col);
  // The year is in the top 32 bits, the month in bits 16–31 and the day in the low 16. Date{2024,
  // 2, 29} packs as (2024 << 32) | (2 << 16) | 29.
  return Date{static_cast<int32_t>(w >> 32), static_cast<int>((w >> 16) & 0xFFFF), static_cast<int>(w & 0xFFFF)};
}

Timestamp ResultRows::TimestampAt(size_t row, size_t col) const {
  Timestamp t;
  std::string_view b = Bytes(row, col);
  std::memcpy(&t, b.data(), sizeof t);
  return t;
}

void ResultRows::Set(size_t row, size_t col, const Value& v) {
  // This cast relies on Kind listing Value's alternatives in the same order.
  switch (static_cast<Kind>(v.index())) {
    case kNull: return SetNull(row, col);
    case kBool: return SetBool(row, col, std::get<bool>(v));
    case kInt: return SetInt(row, col, std::get<int64_t>(v));
    case kReal: return SetReal(row, col, std::get<double>(v));
    case kText: return SetBytes(row, col, kText, std::get<std::string>(v));
    case kBlob: return SetBytes(row, col, kBlob, std::get<Blob>(v).bytes);
    case kDate: {
      const Date& d = std::get<Date>(v);
      // A month or day outside 0..0xFFFF falls through to the throw below.
      if (d.month >= 0 && d.month <= 0xFFFF && d.day >= 0 && d.day <= 0xFFFF)
        return Put(row, col, kDate,
                   (static_cast<uint64_t>(static_cast<uint32_t>(d.year)) << 32) |
                       (static_cast<uint64_t>(d.month) << 16) | static_cast<uint64_t>(d.day));
      break;
    }
    case kTime: return Put(row, col, kTime, static_cast<uint32_t>(std::get<TimeOfDay>(v).ms));
    case kTimestamp: {
      const Timestamp& t = std::get<Timestamp>(v);
      // A Timestamp is stored as its raw bytes in the arena and read back by TimestampAt.
      return Put(row, col, kTimestamp,
                 reinterpret_cast<uintptr_t>(Store(std::string_view(reinterpret_cast<const char*>(&t), sizeof t))));
    }
  }
  throw std::invalid_argument("a result value that cannot be held");
}

Value ResultRows::Get(size_t row, size_t col) const {
  switch (kind(row, col)) {
    case kNull: return std::monostate{};
    // Any nonzero word reads back as true.
    case kBool: return Int(row, col) != 0;
    case kInt: return Int(row, col);
    case kReal: return Real(row, col);
    case kText: return std::string(Bytes(row, col));
    case kBlob: return Blob{std::string(Bytes(row, col))};
    case kDate: return DateAt(row, col);
    case kTime: return TimeOfDay{Ms(row, col)};
    case kTimestamp: return TimestampAt(row, col);
  }
  // A kind byte outside the enum reads as null.
  return std::monostate{};
}

}  // namespace engine
