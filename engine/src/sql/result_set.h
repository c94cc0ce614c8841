// A materialised query result: field definitions in the engine's types and
// every row. Cursors and table copies read it; nothing changes it after it
// was made, so it can be shared between threads without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/block_pool.h"
#include "engine/src/table_file.h"

namespace engine {

// Rows of values held compactly: per cell a kind byte and eight bytes (the
// number, or where its text lies), rows packed in large blocks and texts in
// an arena of such blocks, so that a result of many rows costs a few large
// pieces of memory instead of allocations per row and per text.
class ResultRows {
 public:
  // The alternatives of Value, in its order.
  enum Kind : uint8_t { kNull, kBool, kInt, kReal, kText, kBlob, kDate, kTime, kTimestamp };

  ResultRows() = default;
  ResultRows(ResultRows&&) = default;
  ResultRows& operator=(ResultRows&&) = default;

  // Drops every row; rows then have `columns` cells.
  void Reset(size_t columns);
  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  size_t columns() const { return columns_; }

  // A new row of blank cells; returns its number.
  size_t AddRow();

  void SetNull(size_t row, size_t col) { Put(row, col, kNull, 0); }
  void SetBool(size_t row, size_t col, bool v) { Put(row, col, kBool, v ? 1 : 0); }
  void SetInt(size_t row, size_t col, int64_t v) { Put(row, col, kInt, static_cast<uint64_t>(v)); }
  void SetReal(size_t row, size_t col, double v);
  void SetBytes(size_t row, size_t col, Kind kind, std::string_view bytes);  // kText or kBlob
  void Set(size_t row, size_t col, const Value& v);

  Kind kind(size_t row, size_t col) const { return static_cast<Kind>(Slot(row)[Tags() + col]); }
  bool IsNull(size_t row, size_t col) const { return kind(row, col) == kNull; }
  int64_t Int(size_t row, size_t col) const { return static_cast<int64_t>(Word(row, col)); }  // kInt, kBool
  double Real(size_t row, size_t col) const;
  std::string_view Bytes(size_t row, size_t col) const;  // kText, kBlob
  Date DateAt(size_t row, size_t col) const;
  int32_t Ms(size_t row, size_t col) const { return static_cast<int32_t>(Word(row, col)); }  // kTime
  Timestamp TimestampAt(size_t row, size_t col) const;

  Value Get(size_t row, size_t col) const;

 private:
  size_t Tags() const { return columns_ * 8; }
  uint8_t* Slot(size_t row) {
    return reinterpret_cast<uint8_t*>(blocks_[row / per_block_].data()) + (row % per_block_) * slot_;
  }
  const uint8_t* Slot(size_t row) const {
    return reinterpret_cast<const uint8_t*>(blocks_[row / per_block_].data()) + (row % per_block_) * slot_;
  }
  uint64_t Word(size_t row, size_t col) const;
  void Put(size_t row, size_t col, Kind kind, uint64_t word);
  const char* Store(std::string_view bytes);

  size_t columns_ = 0, slot_ = 0, per_block_ = 0, rows_ = 0;
  std::vector<PooledBlock> blocks_;
  // Texts: a 4-byte length, then the bytes; longer ones than a block holds
  // get memory of their own.
  std::vector<PooledBlock> text_blocks_;
  size_t text_used_ = kPoolBlockSize;
  std::vector<std::unique_ptr<char[]>> big_texts_;
};

struct ResultSet {
  std::vector<Field> fields;  // names UTF-8; native is the source format's letter or 0
  ResultRows rows;            // each value of its field's type, or blank
  std::string table_name;     // set for a cursor opened on a table
  std::string table_type;     // "DBASE" or "PARADOX" for such a cursor
};

}  // namespace engine
