// Calendar arithmetic, the stamp texts, and day numbers and months from
// outside that must never reach past the month tables.
#include "kel/core/time/chrono.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>

namespace kel {
namespace {

struct DateCase {
  int day, month, year;
  std::int32_t number;
};

TEST(ChronoDateTest, KnownDayNumbersBothWays) {
  const DateCase cases[] = {
      {1, 1, 1, 0},          {31, 12, 4, 1460},       {1, 1, 5, 1461},
      {1, 1, 2001, 730500},  {29, 2, 2000, 730193},   {1, 3, 2000, 730194},
      {31, 12, 2000, 730499}, {28, 2, 1, 58},         {1, 3, 1, 59},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(xTDate(c.day, c.month, c.year).value(), c.number);
    int d, m, y;
    DayNumberToDate(c.number, d, m, y);
    EXPECT_EQ(d, c.day);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(y, c.year);
  }
  EXPECT_EQ(xTDate().value(), 730500);
}

TEST(ChronoDateTest, EveryYearDivisibleByFourIsLeap) {
  EXPECT_EQ(xTDate(1, 3, 1900).value(), xTDate(29, 2, 1900).value() + 1);
  EXPECT_EQ(xTDate(1, 3, 2100).value(), xTDate(29, 2, 2100).value() + 1);
  EXPECT_EQ(xTDate(1, 3, 2001).value(), xTDate(28, 2, 2001).value() + 1);
}

TEST(ChronoDateTest, RoundTripOverManyYears) {
  for (int n = 0; n < 1461 * 30; n += 7) {
    int d, m, y;
    DayNumberToDate(n, d, m, y);
    ASSERT_EQ(xTDate(d, m, y).value(), n) << d << "." << m << "." << y;
  }
}

TEST(ChronoDateTest, DayOverflowRunsIntoNextMonth) {
  EXPECT_EQ(xTDate(31, 4, 2001).value(), xTDate(1, 5, 2001).value());
}

// A month outside 1..12 carries into the year rather than indexing past the
// table of days before each month.
TEST(ChronoDateTest, MonthOutOfRangeCarriesIntoYear) {
  EXPECT_EQ(xTDate(1, 13, 2000).value(), xTDate(1, 1, 2001).value());
  EXPECT_EQ(xTDate(1, 0, 2001).value(), xTDate(1, 12, 2000).value());
  EXPECT_EQ(xTDate(5, -11, 2001).value(), xTDate(5, 1, 2000).value());
  xTDate(1, INT_MAX, INT_MAX);  // must not crash or overflow
  xTDate(INT_MIN, INT_MIN, INT_MIN);
}

// Day numbers come off the wire; any 32-bit number gives a real date.
TEST(ChronoDateTest, AnyDayNumberGivesARealDate) {
  const int numbers[] = {-1, -2, -365, -1460, -1461, -1462, INT_MIN, INT_MAX};
  for (int n : numbers) {
    SCOPED_TRACE(n);
    int d, m, y;
    DayNumberToDate(n, d, m, y);
    EXPECT_GE(m, 1);
    EXPECT_LE(m, 12);
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 31);
    std::wstring text;
    DateText(xTDate(n), text);
    EXPECT_EQ(text.size(), 10u);
  }
  int d, m, y;
  DayNumberToDate(-1, d, m, y);
  EXPECT_EQ(d, 31);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(y, 0);
}

TEST(ChronoTimeTest, PartsAndNoWrap) {
  EXPECT_EQ(xTTime().value(), 0);
  EXPECT_EQ(xTTime(1, 2, 3, 4).value(), 360000 + 12000 + 300 + 4);
  int h, m, s, hs;
  xTTime(23, 59, 59, 99).get_parts(h, m, s, hs);
  EXPECT_EQ(h, 23);
  EXPECT_EQ(m, 59);
  EXPECT_EQ(s, 59);
  EXPECT_EQ(hs, 99);
  EXPECT_EQ(xTTime(23, 59, 59, 99).value(), kHundredthsPerDay - 1);
}

TEST(ChronoTextTest, DateAndTimeTexts) {
  struct TimeCase {
    std::int32_t value;
    const wchar_t* text;
  } times[] = {
      {0, L"00:00:00:00"},
      {kHundredthsPerDay - 1, L"23:59:59:99"},
      {xTTime(25, 0, 0, 0).value(), L"25:00:00:00"},
      {xTTime(7, 5, 3, 1).value(), L"07:05:03:01"},
  };
  for (const auto& c : times) {
    std::wstring text;
    TimeText(xTTime(c.value), text);
    EXPECT_EQ(text, c.text);
  }
  std::wstring text;
  DateText(xTDate(0), text);
  EXPECT_EQ(text, L"01.01.0001");
  DateText(xTDate(9, 11, 2026), text);
  EXPECT_EQ(text, L"09.11.2026");
  DateText(xTDate(1, 1, 12345), text);
  EXPECT_EQ(text, L"01.01.2345");
}

TEST(ChronoTextTest, PatternFieldsAndPadding) {
  struct Case {
    const wchar_t* pattern;
    wchar_t letter;
    int value;
    const wchar_t* out;
  } cases[] = {
      {L"yyyy", L'y', 7, L"0007"},
      {L"YYYY", L'y', 7, L"   7"},  // upper-case field pads with blanks
      {L"yyYY", L'y', 7, L"00 7"},
      {L"dd", L'd', 123, L"23"},    // digits dropped from the left
      {L"ab", L'x', 5, L"ab"},      // letter absent: nothing happens
      {L"a-DD", L'd', 4, L"a- 4"},  // found in its upper-case form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.pattern)));
    xTTextPattern p(c.pattern);
    std::wstring out = c.pattern;
    p.fill_field(out, c.letter, c.value);
    EXPECT_EQ(out, c.out);
  }
  xTTextPattern p(L"dd.mm");
  std::wstring shorter = L"x";
  p.fill_field(shorter, L'm', 3);  // output too short for the field
  EXPECT_EQ(shorter, L"x");
  std::wstring out = L"dd?mm";
  p.copy_char(out, L'.', L'.');
  EXPECT_EQ(out, L"dd.mm");
}

TEST(ChronoTest, SplitAndDifference) {
  xTChrono c(static_cast<std::int64_t>(kHundredthsPerDay) * 730500 + 360000);
  xTDate date;
  xTTime time;
  c.split(date, time);
  EXPECT_EQ(date.value(), 730500);
  EXPECT_EQ(time.value(), 360000);
  EXPECT_EQ(c - xTChrono(100), c.value() - 100);
  EXPECT_LT(xTChrono(1), c);
}

TEST(ChronoTest, CurrentAgreesWithTheClock) {
  // The same clock as set_current: time() follows the coarse tick clock and
  // can lag it by a tick, which would fail this at a second's boundary.
  auto seconds_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::time_t>(ts.tv_sec);
  };
  std::time_t before = seconds_now();
  xTChrono now;
  now.set_current();
  std::time_t after = seconds_now();
  std::tm lo{}, hi{};
  localtime_r(&before, &lo);
  localtime_r(&after, &hi);
  auto chrono_of = [](const std::tm& t) {
    return static_cast<std::int64_t>(
               xTDate(t.tm_mday, t.tm_mon + 1, t.tm_year + 1900).value()) *
               kHundredthsPerDay +
           xTTime(t.tm_hour, t.tm_min, t.tm_sec, 0).value();
  };
  EXPECT_GE(now.value(), chrono_of(lo));
  EXPECT_LT(now.value(), chrono_of(hi) + 100);

  xTDate today;
  today.set_current();
  xTTime time;
  time.set_current();
  EXPECT_GE(time.value(), 0);
  EXPECT_LT(time.value(), kHundredthsPerDay);
}

}  // namespace
}  // namespace kel
