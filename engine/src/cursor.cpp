// Record buffers of result cursors.
#include "engine/src/cursor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/src/ascii.h"
#include "engine/src/codepage.h"
#include "engine/src/errors.h"
#include "engine/src/sql/value_convert.h"
#include "engine/src/values.h"

namespace engine {

namespace {

// The bytes of a cell as the C interface gives them: texts in 1251 (in
// `scratch` unless they are ASCII), blobs as they are, other values as text.
std::string_view Text1251(const ResultRows& rows, size_t r, size_t c, std::string& scratch) {
  switch (rows.kind(r, c)) {
    case ResultRows::kText: {
      std::string_view t = rows.Bytes(r, c);
      if (IsAscii(t)) return t;
      scratch = FromUtf8(t, 1251);
      return scratch;
    }
    case ResultRows::kBlob: return rows.Bytes(r, c);
    default: break;
  }
  Scalar s = ScalarFromValue(rows.Get(r, c));
  if (s.kind == Scalar::Int) {
    scratch = std::to_string(s.i);
  } else if (s.kind == Scalar::Real) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", s.r);
    scratch = buf;
  } else {
    scratch = FromUtf8(s.s, 1251);
  }
  return scratch;
}

double AsDouble(const ResultRows& rows, size_t r, size_t c) {
  switch (rows.kind(r, c)) {
    case ResultRows::kReal: return rows.Real(r, c);
    case ResultRows::kInt: return static_cast<double>(rows.Int(r, c));
    case ResultRows::kBool: return rows.Int(r, c) ? 1 : 0;
    default: return 0;
  }
}

int64_t AsInt(const ResultRows& rows, size_t r, size_t c) {
  switch (rows.kind(r, c)) {
    case ResultRows::kInt: return rows.Int(r, c);
    case ResultRows::kReal: return static_cast<int64_t>(rows.Real(r, c));
    case ResultRows::kBool: return rows.Int(r, c) ? 1 : 0;
    default: return 0;
  }
}

uint16_t TypeCode(FieldType t, uint16_t& sub) {
  sub = fldstNONE;
  switch (t) {
    case FieldType::String: return fldZSTRING;
    case FieldType::Memo: return fldMEMO;
    case FieldType::Blob: return fldBLOB;
    case FieldType::Int16: return fldINT16;
    case FieldType::Int32: return fldINT32;
    case FieldType::AutoInc: sub = fldstAUTOINC; return fldINT32;
    case FieldType::Float:
    case FieldType::Number: return fldFLOAT;
    case FieldType::Money: sub = fldstMONEY; return fldFLOAT;
    case FieldType::Bcd: return fldBCD;
    case FieldType::Date: return fldDATE;
    case FieldType::Time: return fldTIME;
    case FieldType::Timestamp: return fldTIMESTAMP;
    case FieldType::Logical: return fldBOOL;
  }
  return fldZSTRING;
}

}  // namespace

FMTBcd BcdFromDouble(double v, int precision, int decimals) {
  FMTBcd b{};
  decimals = std::clamp(decimals, 0, 63);
  long double scaled = std::fabs(static_cast<long double>(v)) * std::pow(10.0L, decimals);
  scaled = std::floor(scaled + 0.5L);
  std::string digits;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.0Lf", scaled);
  digits = buf;
  int p = std::clamp(std::max<int>(precision, static_cast<int>(digits.size())), decimals, 64);
  if (static_cast<int>(digits.size()) > p) digits = digits.substr(digits.size() - static_cast<size_t>(p));
  digits.insert(0, static_cast<size_t>(p) - digits.size(), '0');
  b.iPrecision = static_cast<uint8_t>(p);
  b.iSignSpecialPlaces = static_cast<uint8_t>((v < 0 && scaled != 0 ? 0x80 : 0) | decimals);
  for (int i = 0; i < p; ++i) {
    auto d = static_cast<uint8_t>(digits[static_cast<size_t>(i)] - '0');
    b.iFraction[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? d << 4 : d);
  }
  return b;
}

double BcdToDouble(const FMTBcd& b) {
  long double v = 0;
  int p = std::min<int>(b.iPrecision, 64);
  for (int i = 0; i < p; ++i) {
    uint8_t byte = b.iFraction[i / 2];
    int d = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
    v = v * 10 + (d > 9 ? 9 : d);
  }
  v /= std::pow(10.0L, b.iSignSpecialPlaces & 0x3F);
  return static_cast<double>((b.iSignSpecialPlaces & 0x80) ? -v : v);
}

Cursor::Cursor(std::shared_ptr<const ResultSet> result) : result_(std::move(result)) {
  const auto& fields = result_->fields;
  uint32_t offset = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    FLDDesc d{};
    d.iFldNum = static_cast<uint16_t>(i + 1);
    std::string name = FromUtf8(f.name, 1251);
    std::memcpy(d.szName, name.data(), std::min<size_t>(name.size(), sizeof d.szName - 1));
    d.iFldType = TypeCode(f.type, d.iSubType);
    d.iUnits1 = static_cast<int16_t>(f.length);
    d.iUnits2 = static_cast<int16_t>(f.decimals);
    uint32_t longest = 0;
    const ResultRows& rows = result_->rows;
    std::string scratch;
    if (f.type == FieldType::String || f.type == FieldType::Memo || f.type == FieldType::Blob)
      for (size_t r = 0; r < rows.size(); ++r)
        if (!rows.IsNull(r, i))
          longest = std::max<uint32_t>(longest, static_cast<uint32_t>(Text1251(rows, r, i, scratch).size()));
    switch (d.iFldType) {
      case fldZSTRING: d.iLen = std::max<uint32_t>(f.length, longest) + 1; break;
      case fldMEMO: d.iLen = longest + 1; break;
      case fldBLOB: d.iLen = longest + 4; break;
      case fldINT16:
      case fldBOOL: d.iLen = 2; break;
      case fldINT32:
      case fldDATE:
      case fldTIME: d.iLen = 4; break;
      case fldBCD: d.iLen = sizeof(FMTBcd); break;
      default: d.iLen = 8; break;
    }
    d.iOffset = offset;
    offset += d.iLen;
    descs_.push_back(d);
  }
  for (size_t i = 0; i < descs_.size(); ++i) descs_[i].iNullOffset = offset + static_cast<uint32_t>(i);
  record_size_ = offset + static_cast<uint32_t>(descs_.size());
}

void Cursor::Fill(size_t row, uint8_t* buf) const {
  std::memset(buf, 0, record_size_);
  const ResultRows& rows = result_->rows;
  std::string scratch;
  for (size_t i = 0; i < descs_.size(); ++i) {
    const FLDDesc& d = descs_[i];
    uint8_t* p = buf + d.iOffset;
    const ResultRows::Kind kind = rows.kind(row, i);
    if (kind == ResultRows::kNull) {
      buf[d.iNullOffset] = 1;
      continue;
    }
    switch (d.iFldType) {
      case fldZSTRING:
      case fldMEMO: {
        std::string_view t = Text1251(rows, row, i, scratch);
        std::memcpy(p, t.data(), std::min<size_t>(t.size(), d.iLen - 1));
        break;
      }
      case fldBLOB: {
        std::string_view t = Text1251(rows, row, i, scratch);
        auto n = static_cast<uint32_t>(std::min<size_t>(t.size(), d.iLen - 4));
        std::memcpy(p, &n, 4);
        std::memcpy(p + 4, t.data(), n);
        break;
      }
      case fldINT16:
      case fldBOOL: {
        auto x = static_cast<int16_t>(AsInt(rows, row, i));
        std::memcpy(p, &x, 2);
        break;
      }
      case fldINT32: {
        auto x = static_cast<int32_t>(AsInt(rows, row, i));
        std::memcpy(p, &x, 4);
        break;
      }
      case fldFLOAT: {
        double x = AsDouble(rows, row, i);
        std::memcpy(p, &x, 8);
        break;
      }
      case fldBCD: {
        FMTBcd b = BcdFromDouble(AsDouble(rows, row, i), d.iUnits1, d.iUnits2);
        std::memcpy(p, &b, sizeof b);
        break;
      }
      case fldDATE: {
        uint32_t x = 0;
        if (kind == ResultRows::kDate) x = static_cast<uint32_t>(DayNumber(rows.DateAt(row, i)));
        if (kind == ResultRows::kTimestamp) x = static_cast<uint32_t>(DayNumber(rows.TimestampAt(row, i).date));
        std::memcpy(p, &x, 4);
        break;
      }
      case fldTIME: {
        uint32_t x = 0;
        if (kind == ResultRows::kTime) x = static_cast<uint32_t>(rows.Ms(row, i));
        std::memcpy(p, &x, 4);
        break;
      }
      case fldTIMESTAMP: {
        double x = 0;
        if (kind == ResultRows::kTimestamp) {
          const Timestamp ts = rows.TimestampAt(row, i);
          x = static_cast<double>(DayNumber(ts.date)) * 86400000.0 + ts.ms;
        }
        if (kind == ResultRows::kDate) x = static_cast<double>(DayNumber(rows.DateAt(row, i))) * 86400000.0;
        std::memcpy(p, &x, 8);
        break;
      }
      default: break;
    }
  }
}

DBIResult Cursor::SetToBegin() {
  std::lock_guard<std::mutex> lock(mu_);
  pos_ = -1;
  return DBIERR_NONE;
}

DBIResult Cursor::Relative(int32_t offset, uint8_t* buf) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto n = static_cast<int64_t>(result_->rows.size());
  int64_t target = pos_ + offset;
  if (target < 0 || target >= n) {
    pos_ = target < 0 ? -1 : n;
    return DBIERR_EOF;
  }
  pos_ = target;
  if (buf) Fill(static_cast<size_t>(pos_), buf);
  return DBIERR_NONE;
}

DBIResult Cursor::Next(uint8_t* buf) { return Relative(1, buf); }
DBIResult Cursor::Prior(uint8_t* buf) { return Relative(-1, buf); }

void Cursor::GetField(uint16_t field, const uint8_t* buf, void* dest, int32_t* blank) const {
  if (field < 1 || field > descs_.size())
    throw EngineError(DBIERR_BADFIELDNO, "field number " + std::to_string(field) + " is out of range",
                      {"", "the cursor has " + std::to_string(descs_.size()) + " fields", "", ""});
  if (!buf) throw EngineError(DBIERR_INVALIDPARAM, "no record buffer");
  const FLDDesc& d = descs_[field - 1];
  const bool is_blank = buf[d.iNullOffset] != 0;
  if (blank) *blank = is_blank ? 1 : 0;
  if (dest) std::memcpy(dest, buf + d.iOffset, d.iLen);
}

}  // namespace engine
