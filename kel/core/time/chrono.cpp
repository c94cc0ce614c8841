// Calendar arithmetic and the two stamp texts of the log files. Every
// computation that can come from outside (a day number off the wire, a month
// from a caller) is brought into range before it indexes a table.
#include "kel/core/time/chrono.h"

#include <ctime>

namespace kel {
namespace {

// Days before each month; the thirteenth entry is the year's length.
constexpr int kDaysBefore[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr bool IsLeap(std::int64_t year) { return year % 4 == 0; }

// Division rounding towards minus infinity, so that the remainder is never
// negative.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr wchar_t AsciiLower(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}
constexpr wchar_t AsciiUpper(wchar_t c) {
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

}  // namespace

xTTime::xTTime(int hours, int minutes, int seconds, int hundredths)
    // Computed wide and wrapped, so that nonsense parts give a nonsense value
    // rather than undefined behaviour.
    : value_(static_cast<std::int32_t>(
          static_cast<std::int64_t>(hours) * 360000 +
          static_cast<std::int64_t>(minutes) * 6000 +
          static_cast<std::int64_t>(seconds) * 100 + hundredths)) {}

void xTTime::get_parts(int& hours, int& minutes, int& seconds,
                       int& hundredths) const {
  hours = value_ / 360000;
  int of_hour = value_ / 100 - hours * 3600;
  minutes = of_hour / 60;
  seconds = value_ / 100 - minutes * 60 - hours * 3600;
  hundredths = value_ % 100;
}

void xTTime::set_current() {
  int y, mo, d, h, mi, s, hs;
  GetLocalTimeParts(y, mo, d, h, mi, s, hs);
  *this = xTTime(h, mi, s, hs);
}

xTDate::xTDate(int day, int month, int year) {
  // Months beyond 1..12 carry into the year instead of reading past the table.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  std::int64_t carry = FloorDiv(m0, 12);
  m0 -= carry * 12;
  std::int64_t y = static_cast<std::int64_t>(year) + carry;
  std::int64_t y1 = y - 1;
  std::int64_t v = 365 * y1 + y1 / 4 + kDaysBefore[IsLeap(y) ? 1 : 0][m0] +
                   static_cast<std::int64_t>(day) - 1;
  value_ = static_cast<std::int32_t>(v);
}

void xTDate::get_parts(int& day, int& month, int& year) const {
  DayNumberToDate(value_, day, month, year);
}

void xTDate::set_current() {
  int y, mo, d, h, mi, s, hs;
  GetLocalTimeParts(y, mo, d, h, mi, s, hs);
  *this = xTDate(d, mo, y);
}

void xTChrono::split(xTDate& date, xTTime& time) const {
  date = xTDate(static_cast<std::int32_t>(value_ / kHundredthsPerDay));
  time = xTTime(static_cast<std::int32_t>(value_ % kHundredthsPerDay));
}

void xTChrono::set_current() {
  int y, mo, d, h, mi, s, hs;
  GetLocalTimeParts(y, mo, d, h, mi, s, hs);
  value_ = static_cast<std::int64_t>(xTDate(d, mo, y).value()) * kHundredthsPerDay +
           xTTime(h, mi, s, hs).value();
}

void GetLocalTimeParts(int& year, int& month, int& day, int& hour, int& minute,
                       int& second, int& hundredths) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm parts{};
  time_t secs = now.tv_sec;
  if (localtime_r(&secs, &parts) == nullptr) {
    parts = std::tm{};
    parts.tm_year = 70;
    parts.tm_mday = 1;
  }
  year = parts.tm_year + 1900;
  month = parts.tm_mon + 1;
  day = parts.tm_mday;
  hour = parts.tm_hour;
  minute = parts.tm_min;
  second = parts.tm_sec;
  hundredths = static_cast<int>(now.tv_nsec / 1000000) / 10;
}

void DayNumberToDate(int day_number, int& day, int& month, int& year) {
  // Floor division keeps the remainder in 0..1460 for negative numbers too,
  // so the day of year always lies inside the month table.
  std::int64_t cycles = FloorDiv(day_number, 1461);
  std::int64_t r = static_cast<std::int64_t>(day_number) - cycles * 1461;
  std::int64_t k = r / 365;
  if (k == 4) k = 3;
  std::int64_t y = 4 * cycles + k + 1;
  std::int64_t d = r - 365 * k;
  const int* table = kDaysBefore[IsLeap(y) ? 1 : 0];
  int i = 11;
  while (i > 0 && table[i] > d) --i;
  year = static_cast<int>(y);
  month = i + 1;
  day = static_cast<int>(d - table[i] + 1);
}

void DateText(const xTDate& date, std::wstring& text) {
  static const xTTextPattern pattern(L"dd.mm.yyyy");
  int day, month, year;
  date.get_parts(day, month, year);
  text = pattern.pattern();
  pattern.fill_field(text, L'm', month);
  pattern.fill_field(text, L'd', day);
  pattern.fill_field(text, L'y', year);
  pattern.copy_char(text, L'.', L'.');
}

void TimeText(const xTTime& time, std::wstring& text) {
  static const xTTextPattern pattern(L"hh:mm:ss:ii");
  int hours, minutes, seconds, hundredths;
  time.get_parts(hours, minutes, seconds, hundredths);
  text = pattern.pattern();
  pattern.fill_field(text, L'h', hours);
  pattern.fill_field(text, L'm', minutes);
  pattern.fill_field(text, L's', seconds);
  pattern.fill_field(text, L'i', hundredths);
  pattern.copy_char(text, L':', L':');
}

void xTTextPattern::fill_field(std::wstring& out, wchar_t letter,
                               int value) const {
  std::size_t at = pattern_.find(letter);
  if (at == std::wstring::npos) at = pattern_.find(AsciiUpper(letter));
  if (at == std::wstring::npos) return;
  const wchar_t key = AsciiLower(pattern_[at]);
  std::size_t first = at;
  while (first > 0 && AsciiLower(pattern_[first - 1]) == key) --first;
  std::size_t last = at;
  while (last + 1 < pattern_.size() && AsciiLower(pattern_[last + 1]) == key) ++last;
  if (last >= out.size()) return;

  const std::wstring digits = std::to_wstring(value);
  std::size_t left = digits.size();
  for (std::size_t pos = last + 1; pos-- > first;) {
    if (left > 0) {
      out[pos] = digits[--left];
    } else {
      out[pos] = (pattern_[pos] == AsciiLower(pattern_[pos])) ? L'0' : L' ';
    }
  }
}

void xTTextPattern::copy_char(std::wstring& out, wchar_t c, wchar_t r) const {
  const wchar_t key = AsciiLower(c);
  for (std::size_t i = 0; i < pattern_.size() && i < out.size(); ++i) {
    if (AsciiLower(pattern_[i]) == key) out[i] = r;
  }
}

}  // namespace kel
