// Conversions between SQLite's values and the fields of a table: what a
// value written to a field becomes, and what a field's value looks like in
// SQL (dates as ISO texts, logicals as 0 and 1).
//
// Coercion throws TableError: DBIERR_BADVALUE for a value of the wrong kind
// (text that is no date, a fraction for an integer), DBIERR_VALUENOTFIT for
// a number outside the field's range. Messages name the field.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "engine/src/sql/result_set.h"
#include "engine/src/table_file.h"

namespace engine {

// The session's date format, for date texts that are not ISO.
struct DateStyle {
  char separator = '.';
  int mode = 1;  // 0 month-day-year, 1 day-month-year, 2 year-month-day
};

// One SQL value, independent of SQLite's lifetime rules.
struct Scalar {
  enum Kind { Null, Int, Real, Text, Bytes } kind = Null;
  int64_t i = 0;
  double r = 0;
  std::string s;  // Text (UTF-8) or Bytes
};

// A Scalar's value without a copy of its text: valid while what it views is.
struct ScalarView {
  Scalar::Kind kind = Scalar::Null;
  int64_t i = 0;
  double r = 0;
  std::string_view s;
};

ScalarView ViewOf(sqlite3_value* v);
inline ScalarView ViewOf(const Scalar& s) { return ScalarView{s.kind, s.i, s.r, s.s}; }
// Dates and times become ISO texts, logicals 0 and 1.
Scalar ScalarFromValue(const Value& v);
void ResultScalar(sqlite3_context* ctx, const Value& v);

// What `s` becomes in a field of that definition.
Value CoerceToField(const Scalar& s, const Field& f, const DateStyle& style);
// The same into `out`, whose text memory is used again.
void CoerceInto(const ScalarView& s, const Field& f, const DateStyle& style, Value& out);
// A result cell written to a field: what CoerceToField makes of the cell's
// ScalarFromValue, without the trip through text for a date, time or
// timestamp going into a field of its own kind.
void CoerceStoredToField(const ResultRows& rows, size_t row, size_t col, const Field& f, const DateStyle& style,
                         Value& out);

}  // namespace engine
