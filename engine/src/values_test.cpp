// Day numbers and date and time texts.
#include "engine/src/values.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(Values, DayNumbersRoundTrip) {
  EXPECT_EQ(DayNumber(Date{1, 1, 1}), 1);
  EXPECT_EQ(DayNumber(Date{1, 1, 2}), 2);
  for (Date d : {Date{2001, 3, 5}, Date{2000, 2, 29}, Date{1900, 3, 1}, Date{9999, 12, 31}, Date{1, 12, 31}})
    EXPECT_EQ(DateFromDayNumber(DayNumber(d)), d);
  EXPECT_EQ(DayNumber(Date{2001, 3, 5}) - DayNumber(Date{2000, 3, 5}), 365);
}

TEST(Values, ParsesDatesAndTimes) {
  EXPECT_EQ(ParseIsoDate("2024-02-29"), (Date{2024, 2, 29}));
  EXPECT_FALSE(ParseIsoDate("2023-02-29"));
  EXPECT_FALSE(ParseIsoDate("2023-2-1"));
  EXPECT_EQ(ParseDateInFormat("05.03.2001", '.', 1), (Date{2001, 3, 5}));
  EXPECT_EQ(ParseDateInFormat("03/05/2001", '/', 0), (Date{2001, 3, 5}));
  EXPECT_FALSE(ParseDateInFormat("05.03.01", '.', 1));
  EXPECT_FALSE(ParseDateInFormat("32.01.2001", '.', 1));
  EXPECT_EQ(ParseTime("12:30"), 45000000);
  EXPECT_EQ(ParseTime("12:30:01.5"), 45001500);
  EXPECT_FALSE(ParseTime("24:00:00"));
  EXPECT_EQ(IsoTime(45001500), "12:30:01.500");
  auto ts = ParseIsoTimestamp("2024-01-02 03:04:05");
  ASSERT_TRUE(ts);
  EXPECT_EQ(IsoTimestamp(*ts), "2024-01-02 03:04:05");
  for (auto [d, text] : {std::pair{Date{1, 1, 1}, "0001-01-01"}, std::pair{Date{2024, 2, 29}, "2024-02-29"},
                         std::pair{Date{9999, 12, 31}, "9999-12-31"}, std::pair{Date{12024, 1, 5}, "2024-01-05"},
                         std::pair{Date{-5, 1, 1}, "-005-01-01"}})
    EXPECT_EQ(IsoDate(d), text);
}

}  // namespace
}  // namespace engine
