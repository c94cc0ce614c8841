// Calendar helpers shared by the format layers and the SQL layer: the
// engine's day numbers, ISO texts of dates and times, and their parsing.
//
// Day numbers count days from 1 January of year 1 (proleptic Gregorian
// calendar), which is day 1. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/table_file.h"

namespace engine {

bool ValidDate(const Date& d);
int64_t DayNumber(const Date& d);
Date DateFromDayNumber(int64_t day);

// yyyy-mm-dd, hh:mm:ss[.mmm], yyyy-mm-dd hh:mm:ss[.mmm]
std::string IsoDate(const Date& d);
std::string IsoTime(int32_t ms);
std::string IsoTimestamp(const Timestamp& t);

std::optional<Date> ParseIsoDate(std::string_view text);
// hh:mm[:ss[.fff]]
std::optional<int32_t> ParseTime(std::string_view text);
// date, then optional blank or 'T' and a time
std::optional<Timestamp> ParseIsoTimestamp(std::string_view text);

// A date in a session format: `mode` 0 month-day-year, 1 day-month-year,
// 2 year-month-day, parts separated by `separator`.
std::optional<Date> ParseDateInFormat(std::string_view text, char separator, int mode);

}  // namespace engine
