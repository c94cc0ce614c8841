// Value conversion between SQL and table fields.
#include "engine/src/sql/value_convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/include/idapi.h"
#include "engine/src/codepage.h"
#include "engine/src/values.h"

namespace engine {

namespace {

// The decimal text of a double, as printf's %.15g.
std::string_view RealText(double r, char (&buf)[40]) {
  // std::to_chars with general format and precision 15 writes what printf's %.15g would, so 0.1
  // gives "0.1" and 1e20 gives "1e+20"; 40 bytes hold any such result.
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::general, 15);
  return {buf, static_cast<size_t>(res.ptr - buf)};
}

// Int and Real are written into the caller's buf, so the returned view lives only as long as that
// buffer; every other kind returns s.s as it stands, which views the scalar's own text or bytes.
std::string_view TextOf(const ScalarView& s, char (&buf)[40]) {
  switch (s.kind) {
    case Scalar::Int: {
      auto res = std::to_chars(buf, buf + sizeof buf, s.i);
      return {buf, static_cast<size_t>(res.ptr - buf)};
    }
    case Scalar::Real: return RealText(s.r, buf);
    default: return s.s;
  }
}

std::string Quote(const ScalarView& s) {
  char buf[40];
  std::string t(TextOf(s, buf));
  // Only for error messages: a text longer than 40 by Utf8Length is cut to its first 40 bytes and
  // marked with "...".
  if (Utf8Length(t) > 40) t = t.substr(0, 40) + "...";
  return "'" + t + "'";
}

// Whole numbers are tried first. "007" gives Int 7. "9223372036854775808" overflows strtoll (errno
// ERANGE), so strtod reads it as a Real. "0x10" stops strtoll at the x, but strtod reads it as the
// Real 16. Only blanks are trimmed, and a text of nothing but blanks is no number.
bool ParseNumber(std::string_view text, ScalarView& out) {
  std::string t(text);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  size_t b = t.find_first_not_of(' ');
  if (b == std::string::npos) return false;
  t = t.substr(b);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (*end == '\0' && errno == 0) {
    out.kind = Scalar::Int;
    out.i = v;
    return true;
  }
  double d = std::strtod(t.c_str(), &end);
  // Inputs like "1e400" or "inf" come out non-finite and are refused, as is anything with
  // characters left over.
  if (*end != '\0' || !std::isfinite(d)) return false;
  out.kind = Scalar::Real;
  out.r = d;
  return true;
}

// When out already holds a string, assign reuses its storage; any other alternative is replaced.
void SetText(Value& out, std::string_view t) {
  if (auto* s = std::get_if<std::string>(&out))
    s->assign(t);
  else
    out.emplace<std::string>(t);
}

// Same reuse as SetText, for a Blob already held in out.
void SetBlob(Value& out, std::string_view t) {
  if (auto* b = std::get_if<Blob>(&out))
    b->bytes.assign(t);
  else
    out.emplace<Blob>(Blob{std::string(t)});
}

}  // namespace

// The views point into SQLite's own memory and hold only while v is unchanged. Text is read before
// its byte count, so the count is that of the UTF-8 form. SQLITE_NULL leaves the kind as
// default-constructed.
ScalarView ViewOf(sqlite3_value* v) {
  ScalarView s;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: s.kind = Scalar::Int; s.i = sqlite3_value_int64(v); break;
    case SQLITE_FLOAT: s.kind = Scalar::Real; s.r = sqlite3_value_double(v); break;
    case SQLITE_TEXT:
      s.kind = Scalar::Text;
      s.s = std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(v)), static_cast<size_t>(sqlite3_value_bytes(v)));
      break;
    case SQLITE_BLOB: {
      s.kind = Scalar::Bytes;
      const void* p = sqlite3_value_blob(v);
      int n = sqlite3_value_bytes(v);
      // A zero-length blob gives a null pointer; s is left as it was then.
      if (p && n > 0) s.s = std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
      break;
    }
    default: break;
  }
  return s;
}

// bool becomes Int 1 or 0, and dates, times and timestamps become ISO text, so SQLite sees only
// its own kinds; monostate leaves s default-constructed.
Scalar ScalarFromValue(const Value& v) {
  Scalar s;
  struct Visitor {
    Scalar& s;
    void operator()(std::monostate) {}
    void operator()(bool b) { s.kind = Scalar::Int; s.i = b ? 1 : 0; }
    void operator()(int64_t i) { s.kind = Scalar::Int; s.i = i; }
    void operator()(double d) { s.kind = Scalar::Real; s.r = d; }
    void operator()(const std::string& t) { s.kind = Scalar::Text; s.s = t; }
    void operator()(const Blob& b) { s.kind = Scalar::Bytes; s.s = b.bytes; }
    void operator()(const Date& d) { s.kind = Scalar::Text; s.s = IsoDate(d); }
    void operator()(const TimeOfDay& t) { s.kind = Scalar::Text; s.s = IsoTime(t.ms); }
    void operator()(const Timestamp& t) { s.kind = Scalar::Text; s.s = IsoTimestamp(t); }
  };
  std::visit(Visitor{s}, v);
  return s;
}

void ResultScalar(sqlite3_context* ctx, const Value& v) {
  struct Visitor {
    sqlite3_context* c;
    void operator()(std::monostate) { sqlite3_result_null(c); }
    void operator()(bool b) { sqlite3_result_int(c, b ? 1 : 0); }
    void operator()(int64_t i) { sqlite3_result_int64(c, i); }
    void operator()(double d) { sqlite3_result_double(c, d); }
    void operator()(const std::string& t) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away once this returns.
      sqlite3_result_text64(c, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    void operator()(const Blob& b) { sqlite3_result_blob64(c, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT); }
    void operator()(const Date& d) { Text(IsoDate(d)); }
    void operator()(const TimeOfDay& t) { Text(IsoTime(t.ms)); }
    void operator()(const Timestamp& t) { Text(IsoTimestamp(t)); }
    void Text(const std::string& t) { sqlite3_result_text64(c, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8); }
  };
  std::visit(Visitor{ctx}, v);
}

Value CoerceToField(const Scalar& in, const Field& f, const DateStyle& style) {
  Value out;
  CoerceInto(ViewOf(in), f, style, out);
  return out;
}

namespace {

// BADVALUE is thrown when the input is of the wrong kind; OutOfRange throws VALUENOTFIT when a
// number is of the right kind but too large for the field.
[[noreturn]] void Bad(const ScalarView& in, const Field& f, const char* what) {
  throw TableError(DBIERR_BADVALUE, "field " + f.name + ": " + Quote(in) + " is not " + what);
}

[[noreturn]] void OutOfRange(const ScalarView& in, const Field& f) {
  throw TableError(DBIERR_VALUENOTFIT, "field " + f.name + ": " + Quote(in) + " is out of the field's range");
}

// `in` as a number: itself, or the number its text spells; false for
// anything else.
bool Numeric(const ScalarView& in, ScalarView& num) {
  num = in;
  if (num.kind == Scalar::Int || num.kind == Scalar::Real) return true;
  // Bytes are never numeric. A text counts only when ParseNumber takes all of it, so "5" gives Int
  // 5 and "5x" is refused.
  return num.kind == Scalar::Text && ParseNumber(in.s, num);
}

int64_t WholeNumber(const ScalarView& in, const Field& f) {
  ScalarView num;
  if (!Numeric(in, num)) Bad(in, f, "a whole number");
  int64_t v;
  // A Real is accepted only when it is whole: 5.0 gives 5, while 2.5 is BADVALUE. The 9.2e18 check
  // keeps the cast to int64 in range.
  if (num.kind == Scalar::Real) {
    if (num.r != std::floor(num.r)) Bad(in, f, "a whole number");
    if (std::fabs(num.r) > 9.2e18) OutOfRange(in, f);
    v = static_cast<int64_t>(num.r);
  } else {
    v = num.i;
  }
  // Int16 takes -32768..32767; Int32 and AutoInc take the int32 range. So 40000 into an Int16 is
  // VALUENOTFIT.
  const int64_t lo = f.type == FieldType::Int16 ? -32768 : INT32_MIN;
  const int64_t hi = f.type == FieldType::Int16 ? 32767 : INT32_MAX;
  if (v < lo || v > hi) OutOfRange(in, f);
  return v;
}

Timestamp TimestampOf(const ScalarView& in, const Field& f, const DateStyle& style) {
  // Only text is read. ISO comes first; otherwise the part before the first blank is parsed as a
  // date in the session's format, and the part after it, when there is one, as a time. A date
  // alone gives midnight, ms 0.
  if (in.kind != Scalar::Text) Bad(in, f, "a timestamp (yyyy-mm-dd hh:mm:ss)");
  if (auto t = ParseIsoTimestamp(in.s)) return *t;
  const size_t blank = in.s.find(' ');
  if (auto d = ParseDateInFormat(in.s.substr(0, blank), style.separator, style.mode)) {
    if (blank == std::string_view::npos) return Timestamp{*d, 0};
    if (auto t = ParseTime(in.s.substr(blank + 1))) return Timestamp{*d, *t};
  }
  Bad(in, f, "a timestamp (yyyy-mm-dd hh:mm:ss)");
}

bool LogicalOf(const ScalarView& in, const Field& f) {
  // Numbers are true when nonzero. Text is upper-cased and matched against fixed words, so "yes"
  // is true and "2" is BADVALUE.
  if (in.kind == Scalar::Int) return in.i != 0;
  if (in.kind == Scalar::Real) return in.r != 0;
  char buf[40];
  const std::string t = FoldUpper(TextOf(in, buf));
  if (t == "T" || t == "TRUE" || t == "Y" || t == "YES" || t == "1") return true;
  if (t == "F" || t == "FALSE" || t == "N" || t == "NO" || t == "0") return false;
  Bad(in, f, "a logical value");
}

}  // namespace

void CoerceInto(const ScalarView& in, const Field& f, const DateStyle& style, Value& out) {
  // NULL goes into any field type as an empty value, before the field type is looked at.
  if (in.kind == Scalar::Null) {
    out = std::monostate{};
    return;
  }
  char buf[40];
  ScalarView num;
  switch (f.type) {
    case FieldType::String:
    // Any kind becomes text here: Int 5 gives "5", Real 0.1 gives "0.1".
    case FieldType::Memo: return SetText(out, TextOf(in, buf));
    case FieldType::Blob: return SetBlob(out, TextOf(in, buf));
    case FieldType::Int16:
    case FieldType::Int32:
    case FieldType::AutoInc: out = WholeNumber(in, f); return;
    case FieldType::Number:
    // Number and Bcd keep an Int as int64 and a Real as double, whereas Float and Money below
    // always store a double.
    case FieldType::Bcd:
      if (!Numeric(in, num)) Bad(in, f, "a number");
      if (num.kind == Scalar::Int)
        out = num.i;
      else
        out = num.r;
      return;
    case FieldType::Float:
    case FieldType::Money:
      if (!Numeric(in, num)) Bad(in, f, "a number");
      out = num.kind == Scalar::Int ? static_cast<double>(num.i) : num.r;
      return;
    case FieldType::Date: {
      // An integer such as 20240229 is refused; dates come only from text.
      if (in.kind != Scalar::Text) Bad(in, f, "a date (yyyy-mm-dd)");
      if (auto d = ParseIsoDate(in.s)) {
        out = *d;
        return;
      }
      if (auto d = ParseDateInFormat(in.s, style.separator, style.mode)) {
        out = *d;
        return;
      }
      Bad(in, f, "a date (yyyy-mm-dd or the session's date format)");
    }
    case FieldType::Time: {
      if (in.kind != Scalar::Text) Bad(in, f, "a time (hh:mm:ss)");
      if (auto t = ParseTime(in.s)) {
        out = TimeOfDay{*t};
        return;
      }
      Bad(in, f, "a time (hh:mm:ss)");
    }
    case FieldType::Timestamp: out = TimestampOf(in, f, style); return;
    case FieldType::Logical: out = LogicalOf(in, f); return;
  }
  // Reached only for a field type that the switch does not list.
  Bad(in, f, "a value for this field");
}

void CoerceStoredToField(const ResultRows& rows, size_t r, size_t c, const Field& f, const DateStyle& style,
                         Value& out) {
  ScalarView in;
  // text is declared outside the switch because in.s views it until CoerceInto returns.
  std::string text;
  switch (rows.kind(r, c)) {
    case ResultRows::kNull: out = std::monostate{}; return;
    case ResultRows::kBool: in.kind = Scalar::Int; in.i = rows.Int(r, c) ? 1 : 0; break;
    case ResultRows::kInt: in.kind = Scalar::Int; in.i = rows.Int(r, c); break;
    case ResultRows::kReal: in.kind = Scalar::Real; in.r = rows.Real(r, c); break;
    case ResultRows::kText: in.kind = Scalar::Text; in.s = rows.Bytes(r, c); break;
    case ResultRows::kBlob: in.kind = Scalar::Bytes; in.s = rows.Bytes(r, c); break;
    // A valid date, time or timestamp reads back from its ISO text as it was.
    case ResultRows::kDate: {
      const Date d = rows.DateAt(r, c);
      // A date, time or timestamp cell goes in unchanged when the field has that same type and the
      // value is valid; ms must lie in 0..86399999, since 86400000 is one day. Anything else goes
      // through its ISO text.
      if (f.type == FieldType::Date && ValidDate(d)) {
        out = d;
        return;
      }
      text = IsoDate(d);
      in.kind = Scalar::Text;
      in.s = text;
      break;
    }
    case ResultRows::kTime: {
      const int32_t ms = rows.Ms(r, c);
      if (f.type == FieldType::Time && ms >= 0 && ms < 86400000) {
        out = TimeOfDay{ms};
        return;
      }
      text = IsoTime(ms);
      in.kind = Scalar::Text;
      in.s = text;
      break;
    }
    case ResultRows::kTimestamp: {
      const Timestamp t = rows.TimestampAt(r, c);
      if (f.type == FieldType::Timestamp && ValidDate(t.date) && t.ms >= 0 && t.ms < 86400000) {
        out = t;
        return;
      }
      text = IsoTimestamp(t);
      in.kind = Scalar::Text;
      in.s = text;
      break;
    }
  }
  CoerceInto(in, f, style, out);
}

}  // namespace engine
