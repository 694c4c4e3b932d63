// Times as the journal keeps them: microseconds since 1970-01-01 00:00 UTC,
// read from and written as ISO 8601.
#pragma once

#include <string>
#include <string_view>

namespace store {

using Micros = long long;

// The range parse_time reads into: 0000-01-01 to 10000-01-01, less a day
// and more a day for offsets.
constexpr Micros earliest_time = -62167305600000000LL; // -0001-12-31T00:00Z
constexpr Micros latest_time = 253402387200000000LL;   // 10000-01-02T00:00Z

// Reads an ISO 8601 time: a date (2026-12-12), or a date and a time
// (2026-12-12T10:30, 2026-12-12T10:30:00, 2026-12-12T10:30:00.123456; a
// space may stand for the T), UTC unless it ends with Z or an offset
// (+01:00, +0100, +01, -05:00).  A date alone is its midnight.  False, with
// the reason, when `text` is not such a time.
bool parse_time(std::string_view text, Micros *at, std::string *why);

// The time as parse_time reads it, in UTC to the microsecond:
// 2026-12-12T10:30:00.123456Z.
std::string format_time(Micros at);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and
// back.
long long days_from_civil(int year, int month, int day);
void civil_from_days(long long days, int *year, int *month, int *day);

// Now, by the system clock.
Micros now_utc();

} // namespace store
