// A cursor over a materialised result: the record-buffer layout that the C
// interface exposes (FLDDesc), navigation, and field reads from a record
// buffer.
//
// Layout: each field's value at its iOffset, iLen bytes (what DbiGetField
// writes), then one blank-flag byte per field at iNullOffset. Texts are
// Windows-1251. Navigation is safe from several threads (one lock); field
// reads use only the caller's buffer and the immutable layout.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/include/idapi.h"
#include "engine/src/sql/result_set.h"

namespace engine {

class Cursor {
 public:
  explicit Cursor(std::shared_ptr<const ResultSet> result);
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  const ResultSet& result() const { return *result_; }
  std::shared_ptr<const ResultSet> shared_result() const { return result_; }
  const std::vector<FLDDesc>& descs() const { return descs_; }
  uint32_t record_size() const { return record_size_; }

  // 0 or DBIERR_EOF; buf (record_size bytes) may be null to move only.
  DBIResult SetToBegin();
  DBIResult Next(uint8_t* buf);
  DBIResult Prior(uint8_t* buf);
  DBIResult Relative(int32_t offset, uint8_t* buf);

  // Throws EngineError for a field number out of range.
  void GetField(uint16_t field, const uint8_t* buf, void* dest, int32_t* blank) const;

 private:
  void Fill(size_t row, uint8_t* buf) const;

  std::shared_ptr<const ResultSet> result_;
  std::vector<FLDDesc> descs_;
  uint32_t record_size_ = 0;
  std::mutex mu_;
  int64_t pos_ = -1;
};

// BCD values of the C interface.
FMTBcd BcdFromDouble(double v, int precision, int decimals);
double BcdToDouble(const FMTBcd& bcd);

}  // namespace engine
