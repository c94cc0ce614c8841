// The record codec: engine values to the bytes of a record's fields and
// back, with the text of each refusal. Apart because it touches no file but
// the .mb of a long memo or blob value that it reads.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/src/ascii.h"
#include "engine/src/paradox/paradox_internal.h"
#include "engine/src/paradox/px_blob.h"

namespace engine {
namespace paradox {

// --- value conversion -------------------------------------------------------

namespace {

// Accepts only a whole base-10 integer: strtoll may skip leading blanks and take a sign, but any
// trailing character, such as the 'x' in "12x", leaves end short of the NUL and fails.
bool ParseInteger(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  // strtoll clamps a number too large for long long and sets errno, so the errno test turns
  // overflow into a refusal instead of a silently clamped value.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// strtod also reads "inf", "nan" and numbers that overflow to infinity, so the isfinite test
// refuses all three, as does any trailing text.
bool ParseDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Turns any value that means a whole number into int64: true and false give 1 and 0, a double only
// when it has no fraction (3.0 gives 3, 3.5 fails), and a string through ParseInteger; every other
// kind fails.
bool AsInteger(const Value& v, int64_t* out) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    *out = *i;
    return true;
  }
  if (auto* b = std::get_if<bool>(&v)) {
    *out = *b ? 1 : 0;
    return true;
  }
  if (auto* d = std::get_if<double>(&v)) {
    // 9.2e18 lies just below the int64 maximum of about 9.22e18, so the cast that follows cannot
    // overflow.
    if (!std::isfinite(*d) || std::floor(*d) != *d || std::fabs(*d) > 9.2e18) return false;
    *out = static_cast<int64_t>(*d);
    return true;
  }
  if (auto* s = std::get_if<std::string>(&v)) return ParseInteger(*s, out);
  return false;
}

// A non-finite double is written to out but still fails. An int64 beyond 2^53 may round here,
// which EncodeDouble catches for integer input.
bool AsDouble(const Value& v, double* out) {
  if (auto* d = std::get_if<double>(&v)) {
    *out = *d;
    return std::isfinite(*d);
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    *out = static_cast<double>(*i);
    return true;
  }
  if (auto* b = std::get_if<bool>(&v)) {
    *out = *b ? 1 : 0;
    return true;
  }
  if (auto* s = std::get_if<std::string>(&v)) return ParseDouble(*s, out);
  return false;
}

// Tries 15, 16 and 17 significant digits and keeps the first text that reads back as the same
// double, so 0.1 prints as "0.1" at 15 digits. The 17-digit try always reads back, so buf never
// stays with a text that fails the round trip.
std::string DoubleText(double d) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.17g", d);
  double back = 0;
  for (int prec = 15; prec <= 17; ++prec) {
    snprintf(buf, sizeof buf, "%.*g", prec, d);
    back = strtod(buf, nullptr);
    if (back == d) break;
  }
  return buf;
}

// Only strings, integers and doubles have a text form; a logical, date, time or blob value fails,
// and its caller reports the wrong kind.
bool AsText(const Value& v, std::string* out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    *out = *s;
    return true;
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    *out = std::to_string(*i);
    return true;
  }
  if (auto* d = std::get_if<double>(&v)) {
    *out = DoubleText(*d);
    return true;
  }
  return false;
}

// The trailing %c counts a fourth conversion when anything follows the day, so "2020-01-05x" gives
// 4 and fails. Month and day ranges are not checked here; callers use IsValidDate.
bool ParseDate(const std::string& s, Date* d) {
  int y, m, dd;
  char tail;
  if (sscanf(s.c_str(), "%d-%d-%d%c", &y, &m, &dd, &tail) != 3) return false;
  *d = Date{y, m, dd};
  return true;
}

// hh:mm:ss with an optional fraction of up to three digits (".5" is 500 ms).
bool ParseTime(const std::string& s, int32_t* ms) {
  // %2d reads at most two digits per part, and %n, which does not count toward the result of 3,
  // records where the seconds end so any fraction can be read after them.
  int h, m, sec, used = 0;
  if (sscanf(s.c_str(), "%2d:%2d:%2d%n", &h, &m, &sec, &used) != 3) return false;
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return false;
  int frac = 0;
  size_t i = static_cast<size_t>(used);
  if (i < s.size()) {
    // After the seconds only a '.' followed by 1 to 3 characters may come; "10:00:00." or four
    // fraction digits fail.
    if (s[i] != '.' || i + 1 == s.size() || s.size() - i - 1 > 3) return false;
    // The first fraction digit counts hundreds of milliseconds, so ".05" gives 0*100 + 5*10 = 50
    // ms.
    int scale = 100;
    for (++i; i < s.size(); ++i, scale /= 10) {
      if (s[i] < '0' || s[i] > '9') return false;
      frac += (s[i] - '0') * scale;
    }
  }
  *ms = ((h * 60 + m) * 60 + sec) * 1000 + frac;
  return true;
}

std::string TypeName(const Value& v) {
  // Indexed by v.index(), so the names must follow the order of Value's alternatives.
  static const char* kNames[] = {"blank", "logical", "integer", "number", "text",
                                 "blob",  "date",    "time",    "timestamp"};
  return kNames[v.index()];
}

}  // namespace

// --- decoding ---------------------------------------------------------------

Value ParadoxTable::Decode(const Spec& s, const uint8_t* p) const {
  // In each case a helper that finds no value makes the field blank, while stored data outside its
  // range throws kErrBadFile instead of being returned.
  switch (s.code) {
    case px::kAlpha: {
      // Text runs to the first NUL or the full width; a field that starts with NUL is blank, and
      // the bytes are turned into text through the table's code page.
      size_t n = 0;
      while (n < static_cast<size_t>(s.width) && p[n] != 0) ++n;
      if (n == 0) return std::monostate{};
      return page_->Decode(std::string_view(reinterpret_cast<const char*>(p), n));
    }
    case px::kShort: {
      int16_t v;
      if (!px::GetShort(p, &v)) return std::monostate{};
      return static_cast<int64_t>(v);
    }
    case px::kLong: case px::kAutoInc: {
      int32_t v;
      if (!px::GetLong(p, &v)) return std::monostate{};
      return static_cast<int64_t>(v);
    }
    case px::kNumber: case px::kCurrency: {
      double v;
      if (!px::GetDouble(p, &v)) return std::monostate{};
      return v;
    }
    case px::kLogical:
      // Zero is blank, 0x80 is false, and any other byte reads as true, which covers the 0x81 that
      // EncodeLogical writes.
      if (p[0] == 0) return std::monostate{};
      return p[0] != 0x80;
    case px::kDate: {
      int32_t v;
      if (!px::GetLong(p, &v)) return std::monostate{};
      Date d = px::DateOfDay(v);
      if (!px::IsValidDate(d)) throw FieldError(kErrBadFile, s, "date out of range");
      return d;
    }
    case px::kTime: {
      int32_t v;
      if (!px::GetLong(p, &v)) return std::monostate{};
      if (v < 0 || v >= px::kMsPerDay) throw FieldError(kErrBadFile, s, "time out of range");
      return TimeOfDay{v};
    }
    case px::kTimestamp: {
      double v;
      if (!px::GetDouble(p, &v)) return std::monostate{};
      // The stored value is milliseconds; its day part is floored and range checked before the
      // int32 cast, and the negated test also refuses NaN.
      double days = std::floor(v / px::kMsPerDay);
      if (!(days >= 1 && days <= 3652059)) throw FieldError(kErrBadFile, s, "timestamp out of range");
      Date d = px::DateOfDay(static_cast<int32_t>(days));
      auto ms = static_cast<int32_t>(std::llround(v - days * px::kMsPerDay));
      // Rounding the remainder can reach a full day, which is clamped to the last millisecond of
      // the same day.
      if (ms >= px::kMsPerDay) ms = px::kMsPerDay - 1;
      return Timestamp{d, ms};
    }
    case px::kBcd: {
      std::string text;
      // GetBcd failing means either a blank or a damaged field: all-zero bytes are blank, and any
      // nonzero byte is reported as bad digits.
      if (!px::GetBcd(p, s.field.decimals, &text)) {
        for (int i = 0; i < px::kBcdSize; ++i) {
          if (p[i] != 0) throw FieldError(kErrBadFile, s, "bad BCD digits");
        }
        return std::monostate{};
      }
      return strtod(text.c_str(), nullptr);
    }
    case px::kBytes: {
      // Only an all-zero field is blank; otherwise the full width is returned, so a shorter value
      // written earlier comes back padded with zero bytes.
      bool blank = std::all_of(p, p + s.width, [](uint8_t b) { return b == 0; });
      if (blank) return std::monostate{};
      return Blob{std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(s.width))};
    }
    default: {  // blob fields
      // Memo and blob fields read their bytes through the leader and reference in the record via
      // the .mb; empty bytes mean blank, and memo codes are decoded as text.
      px::MbReader reader(mb_fd_.get(), mb_name_, name_ + ": field " + s.field.name);
      std::string bytes = reader.Read(p, s.width);
      if (bytes.empty()) return std::monostate{};
      if (s.code == px::kMemo || s.code == px::kFmtMemo) return page_->Decode(bytes);
      return Blob{std::move(bytes)};
    }
  }
}

// --- encoding ---------------------------------------------------------------

// Encodes a row into `raw` (record_size zero bytes).
void ParadoxTable::Encode(const Row& values, uint8_t* raw, BlobValues* blobs, bool* fill_auto) const {
  // A row must carry exactly one value per field, in field order.
  if (values.size() != specs_.size()) {
    throw TableError(kErrBadFieldDef, name_ + ": row has " + std::to_string(values.size()) +
                                          " values for " + std::to_string(specs_.size()) + " fields");
  }
  // blobs gets one slot per field; EncodeField fills only the slots of memo and blob fields.
  if (has_blobs_) blobs->resize(specs_.size());
  for (size_t i = 0; i < specs_.size(); ++i) EncodeField(specs_[i], values[i], raw, blobs, fill_auto);
}

void ParadoxTable::EncodeField(const Spec& s, const Value& v, uint8_t* raw, BlobValues* blobs, bool* fill_auto) const {
  uint8_t* p = raw + s.offset;
  // The field's index comes from its address, so s must be an element of specs_ itself, as Encode
  // passes it, and not a copy.
  const size_t index = static_cast<size_t>(&s - specs_.data());
  // A blank leaves the field's bytes zero, which relies on raw arriving zeroed. A blank
  // autoincrement sets fill_auto so a number is given later, and a blank memo or blob stores an
  // empty value in its slot.
  if (std::holds_alternative<std::monostate>(v)) {
    if (s.code == px::kAutoInc) *fill_auto = true;
    if (IsBlobCode(s.code)) (*blobs)[index] = std::string();
    return;  // blank: all zero
  }
  switch (s.code) {
    case px::kAlpha: return EncodeAlpha(s, v, p);
    case px::kShort: case px::kLong: case px::kAutoInc: return EncodeInteger(s, v, p);
    case px::kNumber: case px::kCurrency: return EncodeDouble(s, v, p);
    case px::kLogical: return EncodeLogical(s, v, p);
    case px::kDate: return EncodeDate(s, v, p);
    case px::kTime: return EncodeTime(s, v, p);
    case px::kTimestamp: return EncodeTimestamp(s, v, p);
    case px::kBcd: return EncodeBcd(s, v, p);
    case px::kBytes: return EncodeBytes(s, v, p);
    // Memo and blob bytes are only kept aside in blobs; the record bytes of these fields stay zero
    // here. A formatted memo code falls through to the refusal below.
    case px::kMemo: case px::kBlob: (*blobs)[index] = BlobBytes(s, v); return;
    default:
      throw FieldError(kErrBadFieldDef, s, std::string("type ") + s.field.native + " cannot be written");
  }
}

// Builds the error without throwing it; every caller throws the result.
TableError ParadoxTable::WrongKind(const Spec& s, const Value& v) const {
  return FieldError(kErrValueDoesNotFit, s, TypeName(v) + " value does not fit type " + s.field.native);
}

void ParadoxTable::EncodeAlpha(const Spec& s, const Value& v, uint8_t* p) const {
  std::string text, bytes, why;
  // ASCII text is copied as is; any other value is first turned into text and then into the code
  // page. In both paths the width limit counts encoded bytes, and a shorter value leaves zeros
  // after it, where Decode stops.
  if (auto* sv = std::get_if<std::string>(&v); sv && IsAscii(*sv)) {  // the same bytes in the table's code page
    // A NUL inside the text is refused because Decode would end the text there and lose the rest.
    if (std::memchr(sv->data(), 0, sv->size())) throw FieldError(kErrValueDoesNotFit, s, "text holds a NUL character");
    if (sv->size() > static_cast<size_t>(s.width)) {
      throw FieldError(kErrValueDoesNotFit, s, "text of " + std::to_string(sv->size()) +
                                                   " characters is longer than " + std::to_string(s.width));
    }
    std::memcpy(p, sv->data(), sv->size());
    return;
  }
  if (!AsText(v, &text)) throw WrongKind(s, v);
  if (!page_->Encode(text, &bytes, &why)) throw FieldError(kErrValueDoesNotFit, s, why);
  if (bytes.find('\0') != std::string::npos) throw FieldError(kErrValueDoesNotFit, s, "text holds a NUL character");
  if (bytes.size() > static_cast<size_t>(s.width)) {
    throw FieldError(kErrValueDoesNotFit, s, "text of " + std::to_string(bytes.size()) +
                                                 " characters is longer than " + std::to_string(s.width));
  }
  std::memcpy(p, bytes.data(), bytes.size());
}

void ParadoxTable::EncodeInteger(const Spec& s, const Value& v, uint8_t* p) const {
  int64_t i;
  if (!AsInteger(v, &i)) throw WrongKind(s, v);
  // The range is symmetric, so -32768 in a short field, or -2147483648 in a long one, is refused.
  const int64_t max = s.code == px::kShort ? 32767 : 2147483647;
  if (i < -max || i > max) {
    throw FieldError(kErrValueDoesNotFit, s, std::to_string(i) + " is out of range " +
                                                 std::to_string(-max) + ".." + std::to_string(max));
  }
  if (s.code == px::kShort) {
    px::PutShort(p, static_cast<int16_t>(i));
  } else {
    px::PutLong(p, static_cast<int32_t>(i));
  }
}

void ParadoxTable::EncodeDouble(const Spec& s, const Value& v, uint8_t* p) const {
  double d;
  if (!AsDouble(v, &d)) throw WrongKind(s, v);
  // A double holds every integer up to 2^53; a larger one would lose its
  // last digits.
  constexpr int64_t kExact = int64_t{1} << 53;
  // Only int64 input is checked: 2^53 + 1 = 9007199254740993 cannot be held exactly and is
  // refused, while text that parses to a large double is stored as rounded.
  if (auto* i = std::get_if<int64_t>(&v); i && (*i > kExact || *i < -kExact)) {
    throw FieldError(kErrValueDoesNotFit, s, std::to_string(*i) + " cannot be held exactly");
  }
  px::PutDouble(p, d);
}

void ParadoxTable::EncodeLogical(const Spec& s, const Value& v, uint8_t* p) const {
  int64_t i;
  // Accepts a bool or any value AsInteger reads as 0 or 1, such as 1.0 or "1"; true is stored as
  // 0x81 and false as 0x80, leaving 0 for blank.
  if (auto* b = std::get_if<bool>(&v)) {
    i = *b;
  } else if (!AsInteger(v, &i) || (i != 0 && i != 1)) {
    throw WrongKind(s, v);
  }
  p[0] = i ? 0x81 : 0x80;
}

void ParadoxTable::EncodeDate(const Spec& s, const Value& v, uint8_t* p) const {
  Date d;
  if (auto* dv = std::get_if<Date>(&v)) {
    d = *dv;
  } else if (auto* sv = std::get_if<std::string>(&v); !(sv && ParseDate(*sv, &d))) {
    throw WrongKind(s, v);
  }
  if (!px::IsValidDate(d)) throw FieldError(kErrValueDoesNotFit, s, "date out of range");
  px::PutLong(p, px::DayNumber(d));
}

void ParadoxTable::EncodeTime(const Spec& s, const Value& v, uint8_t* p) const {
  int32_t ms;
  if (auto* t = std::get_if<TimeOfDay>(&v)) {
    ms = t->ms;
  } else if (auto* sv = std::get_if<std::string>(&v); !(sv && ParseTime(*sv, &ms))) {
    throw WrongKind(s, v);
  }
  if (ms < 0 || ms >= px::kMsPerDay) throw FieldError(kErrValueDoesNotFit, s, "time out of range");
  px::PutLong(p, ms);
}

void ParadoxTable::EncodeTimestamp(const Spec& s, const Value& v, uint8_t* p) const {
  Timestamp ts;
  if (auto* t = std::get_if<Timestamp>(&v)) {
    ts = *t;
  } else if (auto* d = std::get_if<Date>(&v)) {
    ts = Timestamp{*d, 0};
  } else if (auto* sv = std::get_if<std::string>(&v)) {
    const std::string& str = *sv;
    // The date and time may be split by a blank or a 'T'; with neither, substr takes the whole
    // string and the time is midnight. "2020-01-05T10:30:00.5" gives 10*3600 + 30*60 = 37800 s
    // plus 500 ms, so ms = 37800500.
    const size_t sep = str.find_first_of(" T");
    if (!ParseDate(str.substr(0, sep), &ts.date)) throw WrongKind(s, v);
    ts.ms = 0;
    if (sep != std::string::npos && !ParseTime(str.substr(sep + 1), &ts.ms)) throw WrongKind(s, v);
  } else {
    throw WrongKind(s, v);
  }
  if (!px::IsValidDate(ts.date) || ts.ms < 0 || ts.ms >= px::kMsPerDay) {
    throw FieldError(kErrValueDoesNotFit, s, "timestamp out of range");
  }
  // Stored as day number times kMsPerDay plus ms, which Decode splits again with floor and the
  // remainder.
  px::PutDouble(p, static_cast<double>(px::DayNumber(ts.date)) * px::kMsPerDay + ts.ms);
}

void ParadoxTable::EncodeBcd(const Spec& s, const Value& v, uint8_t* p) const {
  std::string text, why;
  // Integers and doubles become decimal text for PutBcd; a double is printed with exactly the
  // field's decimals, so 1.5 in a two-decimal field becomes "1.50". Strings go unchanged and
  // PutBcd alone judges them.
  if (auto* i = std::get_if<int64_t>(&v)) {
    text = std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) throw WrongKind(s, v);
    char buf[400];
    snprintf(buf, sizeof buf, "%.*f", static_cast<int>(s.field.decimals), *d);
    text = buf;
  } else if (auto* sv = std::get_if<std::string>(&v)) {
    text = *sv;
  } else {
    throw WrongKind(s, v);
  }
  if (!px::PutBcd(p, s.field.decimals, text, &why)) throw FieldError(kErrValueDoesNotFit, s, why);
}

void ParadoxTable::EncodeBytes(const Spec& s, const Value& v, uint8_t* p) const {
  const std::string* bytes = nullptr;
  // Takes a Blob's bytes or a string's bytes as they are. An empty one writes nothing and so reads
  // back as blank.
  if (auto* b = std::get_if<Blob>(&v)) bytes = &b->bytes;
  if (auto* sv = std::get_if<std::string>(&v)) bytes = sv;
  if (!bytes) throw WrongKind(s, v);
  if (bytes->size() > static_cast<size_t>(s.width)) {
    throw FieldError(kErrValueDoesNotFit, s, "value longer than " + std::to_string(s.width) + " bytes");
  }
  std::memcpy(p, bytes->data(), bytes->size());
}

// What a memo or blob field stores in the .mb (or its leader).
std::string ParadoxTable::BlobBytes(const Spec& s, const Value& v) const {
  // A memo holds text in the table's code page, so any value with a text form is accepted; a blob
  // takes a Blob's or a string's bytes unchanged.
  if (s.code == px::kMemo) {
    std::string text, bytes, why;
    if (!AsText(v, &text)) throw WrongKind(s, v);
    if (!page_->Encode(text, &bytes, &why)) throw FieldError(kErrValueDoesNotFit, s, why);
    return bytes;
  }
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (auto* sv = std::get_if<std::string>(&v)) return *sv;
  throw WrongKind(s, v);
}

}  // namespace paradox
}  // namespace engine
