// Calendar arithmetic for day numbers and the texts of dates and times.
#include "engine/src/values.h"

#include <cstdio>

namespace engine {

namespace {
bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}
// Days from 1970-01-01 (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
const int64_t kDay1 = DaysFromCivil(1, 1, 1);

bool ParseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}
}  // namespace

bool ValidDate(const Date& d) {
  return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= DaysInMonth(d.year, d.month);
}

int64_t DayNumber(const Date& d) {
  return DaysFromCivil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day)) - kDay1 + 1;
}

Date DateFromDayNumber(int64_t day) {
  int64_t z = day - 1 + kDay1 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Date{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

std::string IsoDate(const Date& d) {
  const int y = d.year % 10000, m = d.month % 100, day = d.day % 100;
  if (y < 0 || m < 0 || day < 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, day);
    return buf;
  }
  // Every scanned date comes through here: digits by hand, not printf.
  char buf[10] = {char('0' + y / 1000), char('0' + y / 100 % 10), char('0' + y / 10 % 10), char('0' + y % 10), '-',
                  char('0' + m / 10),   char('0' + m % 10),       '-',                     char('0' + day / 10),
                  char('0' + day % 10)};
  return std::string(buf, sizeof buf);
}

std::string IsoTime(int32_t ms) {
  char buf[24];
  if (ms < 0) ms = 0;
  int h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
  if (f)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h % 100, m, s, f);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h % 100, m, s);
  return buf;
}

std::string IsoTimestamp(const Timestamp& t) { return IsoDate(t.date) + " " + IsoTime(t.ms); }

std::optional<Date> ParseIsoDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  Date d;
  if (!ParseInt(s.substr(0, 4), d.year) || !ParseInt(s.substr(5, 2), d.month) ||
      !ParseInt(s.substr(8, 2), d.day) || !ValidDate(d))
    return std::nullopt;
  return d;
}

std::optional<int32_t> ParseTime(std::string_view s) {
  int h = 0, m = 0, sec = 0, ms = 0;
  if (s.size() < 5 || s[2] != ':') return std::nullopt;
  if (!ParseInt(s.substr(0, 2), h) || !ParseInt(s.substr(3, 2), m)) return std::nullopt;
  std::string_view rest = s.substr(5);
  if (!rest.empty()) {
    if (rest.size() < 3 || rest[0] != ':' || !ParseInt(rest.substr(1, 2), sec)) return std::nullopt;
    rest = rest.substr(3);
    if (!rest.empty()) {
      if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
      std::string_view frac = rest.substr(1);
      int f = 0;
      if (!ParseInt(frac, f)) return std::nullopt;
      // Keep milliseconds: scale any number of fraction digits.
      int digits = static_cast<int>(frac.size());
      while (digits < 3) {
        f *= 10;
        ++digits;
      }
      while (digits > 3) {
        f /= 10;
        --digits;
      }
      ms = f;
    }
  }
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  return ((h * 60 + m) * 60 + sec) * 1000 + ms;
}

std::optional<Timestamp> ParseIsoTimestamp(std::string_view s) {
  auto d = ParseIsoDate(s.substr(0, 10));
  if (!d) return std::nullopt;
  if (s.size() == 10) return Timestamp{*d, 0};
  if (s[10] != ' ' && s[10] != 'T') return std::nullopt;
  auto t = ParseTime(s.substr(11));
  if (!t) return std::nullopt;
  return Timestamp{*d, *t};
}

std::optional<Date> ParseDateInFormat(std::string_view s, char sep, int mode) {
  size_t a = s.find(sep);
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = s.find(sep, a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view p[3] = {s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
  int v[3];
  for (int i = 0; i < 3; ++i)
    if (!ParseInt(p[i], v[i])) return std::nullopt;
  Date d;
  int year_part;
  switch (mode) {
    case 0: d = {v[2], v[0], v[1]}; year_part = 2; break;
    case 1: d = {v[2], v[1], v[0]}; year_part = 2; break;
    case 2: d = {v[0], v[1], v[2]}; year_part = 0; break;
    default: return std::nullopt;
  }
  // Four-digit years only: a two-digit year would need a century guess.
  if (p[year_part].size() != 4 || !ValidDate(d)) return std::nullopt;
  return d;
}

}  // namespace engine
