// Value conversion between SQL and table fields.
#include "engine/src/sql/value_convert.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/include/idapi.h"
#include "engine/src/codepage.h"
#include "engine/src/values.h"

namespace engine {

namespace {

std::string TextOf(const Scalar& s) {
  char buf[40];
  switch (s.kind) {
    case Scalar::Int: return std::to_string(s.i);
    case Scalar::Real:
      std::snprintf(buf, sizeof buf, "%.15g", s.r);
      return buf;
    default: return s.s;
  }
}

std::string Quote(const Scalar& s) {
  std::string t = TextOf(s);
  if (Utf8Length(t) > 40) t = t.substr(0, 40) + "...";
  return "'" + t + "'";
}

bool ParseNumber(const std::string& text, Scalar& out) {
  std::string t = text;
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
  if (*end != '\0' || !std::isfinite(d)) return false;
  out.kind = Scalar::Real;
  out.r = d;
  return true;
}

}  // namespace

Scalar ScalarFromSqlite(sqlite3_value* v) {
  Scalar s;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: s.kind = Scalar::Int; s.i = sqlite3_value_int64(v); break;
    case SQLITE_FLOAT: s.kind = Scalar::Real; s.r = sqlite3_value_double(v); break;
    case SQLITE_TEXT:
      s.kind = Scalar::Text;
      s.s.assign(reinterpret_cast<const char*>(sqlite3_value_text(v)), static_cast<size_t>(sqlite3_value_bytes(v)));
      break;
    case SQLITE_BLOB: {
      s.kind = Scalar::Bytes;
      const void* p = sqlite3_value_blob(v);
      int n = sqlite3_value_bytes(v);
      if (p && n > 0) s.s.assign(static_cast<const char*>(p), static_cast<size_t>(n));
      break;
    }
    default: break;
  }
  return s;
}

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
  if (in.kind == Scalar::Null) return std::monostate{};
  auto bad = [&](const char* what) -> TableError {
    return TableError(DBIERR_BADVALUE, "field " + f.name + ": " + Quote(in) + " is not " + what);
  };
  auto range = [&]() -> TableError {
    return TableError(DBIERR_VALUENOTFIT, "field " + f.name + ": " + Quote(in) + " is out of the field's range");
  };
  Scalar num = in;
  auto numeric = [&]() -> bool {
    if (num.kind == Scalar::Int || num.kind == Scalar::Real) return true;
    return num.kind == Scalar::Text && ParseNumber(in.s, num);
  };
  switch (f.type) {
    case FieldType::String:
    case FieldType::Memo:
      return TextOf(in);
    case FieldType::Blob:
      return Blob{TextOf(in)};
    case FieldType::Int16:
    case FieldType::Int32:
    case FieldType::AutoInc: {
      if (!numeric()) throw bad("a whole number");
      int64_t v;
      if (num.kind == Scalar::Real) {
        if (num.r != std::floor(num.r)) throw bad("a whole number");
        if (std::fabs(num.r) > 9.2e18) throw range();
        v = static_cast<int64_t>(num.r);
      } else {
        v = num.i;
      }
      int64_t lo = f.type == FieldType::Int16 ? -32768 : INT32_MIN;
      int64_t hi = f.type == FieldType::Int16 ? 32767 : INT32_MAX;
      if (v < lo || v > hi) throw range();
      return v;
    }
    case FieldType::Number:
    case FieldType::Bcd:
      if (!numeric()) throw bad("a number");
      if (num.kind == Scalar::Int) return num.i;
      return num.r;
    case FieldType::Float:
    case FieldType::Money:
      if (!numeric()) throw bad("a number");
      return num.kind == Scalar::Int ? static_cast<double>(num.i) : num.r;
    case FieldType::Date: {
      if (in.kind != Scalar::Text) throw bad("a date (yyyy-mm-dd)");
      if (auto d = ParseIsoDate(in.s)) return *d;
      if (auto d = ParseDateInFormat(in.s, style.separator, style.mode)) return *d;
      throw bad("a date (yyyy-mm-dd or the session's date format)");
    }
    case FieldType::Time: {
      if (in.kind != Scalar::Text) throw bad("a time (hh:mm:ss)");
      if (auto t = ParseTime(in.s)) return TimeOfDay{*t};
      throw bad("a time (hh:mm:ss)");
    }
    case FieldType::Timestamp: {
      if (in.kind != Scalar::Text) throw bad("a timestamp (yyyy-mm-dd hh:mm:ss)");
      if (auto t = ParseIsoTimestamp(in.s)) return *t;
      size_t blank = in.s.find(' ');
      if (auto d = ParseDateInFormat(in.s.substr(0, blank), style.separator, style.mode)) {
        if (blank == std::string::npos) return Timestamp{*d, 0};
        if (auto t = ParseTime(in.s.substr(blank + 1))) return Timestamp{*d, *t};
      }
      throw bad("a timestamp (yyyy-mm-dd hh:mm:ss)");
    }
    case FieldType::Logical: {
      if (in.kind == Scalar::Int) return in.i != 0;
      if (in.kind == Scalar::Real) return in.r != 0;
      std::string t = FoldUpper(TextOf(in));
      if (t == "T" || t == "TRUE" || t == "Y" || t == "YES" || t == "1") return true;
      if (t == "F" || t == "FALSE" || t == "N" || t == "NO" || t == "0") return false;
      throw bad("a logical value");
    }
  }
  throw bad("a value for this field");
}

}  // namespace engine
