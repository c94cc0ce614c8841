// Date and time values: a time of day in hundredths of a second, a calendar
// date as a day number and a point in time as hundredths since day 0, with the
// texts "dd.mm.yyyy" and "hh:mm:ss:ii" that the log files stamp records with.
//
// The calendar is deliberately simple: every year divisible by 4 is a leap
// year (1900 and 2100 included), and day 0 is 1 January of year 1. The values
// are plain integers, so they compare, subtract and store as numbers; the
// serialisation library carries each of them by its raw value().
//
// Ownership: plain values, copied freely. Threads: no shared state; every
// function may run on any thread. Errors: nothing here throws or fails;
// out-of-range parts are carried into the neighbouring unit, never used as
// table indexes.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace kel {

// Hundredths of a second in one day.
inline constexpr std::int32_t kHundredthsPerDay = 8640000;

// Time of day: hours * 360000 + minutes * 6000 + seconds * 100 + hundredths.
class xTTime {
 public:
  xTTime() = default;
  // No range check: 25 hours is simply a value past midnight.
  xTTime(int hours, int minutes, int seconds, int hundredths);
  explicit xTTime(std::int32_t raw) : value_(raw) {}

  void get_parts(int& hours, int& minutes, int& seconds, int& hundredths) const;
  // The local time of day now.
  void set_current();

  std::int32_t value() const { return value_; }
  friend auto operator<=>(const xTTime&, const xTTime&) = default;

 private:
  std::int32_t value_ = 0;
};

// Calendar date as a day number; day 0 is 1 January of year 1.
class xTDate {
 public:
  // 1 January 2001.
  xTDate() = default;
  // No range check: day 31 of a 30-day month is the first of the next month,
  // and month 13 is January of the next year.
  xTDate(int day, int month, int year);
  explicit xTDate(std::int32_t raw) : value_(raw) {}

  void get_parts(int& day, int& month, int& year) const;
  // Today's local date.
  void set_current();

  std::int32_t value() const { return value_; }
  friend auto operator<=>(const xTDate&, const xTDate&) = default;

 private:
  std::int32_t value_ = 730500;
};

// Point in time: day number * 8640000 + time of day.
class xTChrono {
 public:
  xTChrono() = default;
  explicit xTChrono(std::int64_t raw) : value_(raw) {}

  void split(xTDate& date, xTTime& time) const;
  // Local date and time now, read from the clock once.
  void set_current();

  std::int64_t value() const { return value_; }
  friend auto operator<=>(const xTChrono&, const xTChrono&) = default;

 private:
  std::int64_t value_ = 0;
};

// Interval between two points in time, in hundredths of a second.
inline std::int64_t operator-(const xTChrono& a, const xTChrono& b) {
  return a.value() - b.value();
}

// The local date and time now; hundredths are the milliseconds / 10.
void GetLocalTimeParts(int& year, int& month, int& day, int& hour, int& minute,
                       int& second, int& hundredths);

// Day number to calendar date. Negative day numbers are counted back from
// day 0 in four-year cycles, so the result always is a real date.
void DayNumberToDate(int day_number, int& day, int& month, int& year);

// "dd.mm.yyyy"; a year of more than four digits keeps its last four.
void DateText(const xTDate& date, std::wstring& text);
// "hh:mm:ss:ii", ii the hundredths; hours are not wrapped at 24.
void TimeText(const xTTime& time, std::wstring& text);

// A pattern text ("dd.mm.yyyy", "hh:mm:ss:ii") whose letter runs are filled
// with numbers in an output text laid out like it.
class xTTextPattern {
 public:
  explicit xTTextPattern(const std::wstring& pattern) : pattern_(pattern) {}

  const std::wstring& pattern() const { return pattern_; }

  // Writes value right-aligned into the run of `letter` (either case) of the
  // first occurrence of the letter: lower-case positions pad with '0',
  // upper-case ones with ' ', and digits that do not fit are dropped from the
  // left. Nothing happens when the pattern lacks the letter or `out` is
  // shorter than the field.
  void fill_field(std::wstring& out, wchar_t letter, int value) const;
  // Sets every position whose pattern character is c (either case) to r.
  void copy_char(std::wstring& out, wchar_t c, wchar_t r) const;

 private:
  std::wstring pattern_;
};

}  // namespace kel
