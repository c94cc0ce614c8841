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

Scalar ScalarFromSqlite(sqlite3_value* v);
// Dates and times become ISO texts, logicals 0 and 1.
Scalar ScalarFromValue(const Value& v);
void ResultScalar(sqlite3_context* ctx, const Value& v);

// What `s` becomes in a field of that definition.
Value CoerceToField(const Scalar& s, const Field& f, const DateStyle& style);

}  // namespace engine
