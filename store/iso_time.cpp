/*
 * Converts between ISO 8601 text and microseconds since 1970-01-01 UTC. parse_time reads the date
 * with digits(), then an optional clock through read_clock() and zone through read_zone(), each
 * moving a shared position, and accepts only when the whole text is used. It turns the date into
 * days with days_from_civil and subtracts the zone offset. format_time splits a time into whole
 * days and microseconds into the day, and civil_from_days turns the days back into a date.
 */
#include "iso_time.h"

#include <cstdio>
#include <ctime>

namespace store {

namespace {

constexpr Micros micros_per_second = 1000000;
constexpr Micros seconds_per_day = 86400;

} // namespace

// Counts years from March, so a leap day is the last day of its year, in 400-year eras of 146097
// days. For 1970-01-01: y=1969, era=4, year_of_era=369, day_of_year=306, day_of_era=135080, and
// 4*146097+135080-719468 = 0.
long long days_from_civil(int year, int month, int day)
{
    const int y = year - (month <= 2 ? 1 : 0);
    // Rounds the era down for negative years: y=-1 gives era -1, not 0.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int year_of_era = y - era * 400;
    // March is 0 and February 11; (153*m+2)/5 gives the 31/30-day pattern, e.g. January (10)
    // starts 306 days in.
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<long long>(era) * 146097 + day_of_era - 719468;
}

void civil_from_days(long long days, int *year, int *month, int *day)
{
    days += 719468;
    // Floors the era for days before the origin, as days_from_civil does.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const int day_of_era = static_cast<int>(days - era * 146097);
    // Removes the leap days inside the era before dividing by 365; day_of_era runs 0 to 146096.
    const int year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Shifted months 10 and 11 are January and February, which fall in the next calendar year,
    // hence the +1 below.
    const int shifted_month = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    *month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    *year = static_cast<int>(year_of_era + era * 400) + (*month <= 2 ? 1 : 0);
}

namespace {

int days_in_month(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Callers check that month is 1 to 12 before this indexes the table.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Reads exactly `count` digits at `*at` into *value.
bool digits(std::string_view text, std::size_t *at, int count, int *value)
{
    // On failure *at is left where it was, since it moves only after every digit is read.
    if (*at + static_cast<std::size_t>(count) > text.size())
        return false;
    int read = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[*at + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9')
            return false;
        read = read * 10 + (c - '0');
    }
    *at += static_cast<std::size_t>(count);
    *value = read;
    return true;
}

bool next_is(std::string_view text, std::size_t at, char c)
{
    return at < text.size() && text[at] == c;
}

// The part after the date: hours, minutes, maybe seconds and a fraction,
// as microseconds into the day.
bool read_clock(std::string_view text, std::size_t *at, Micros *into_day)
{
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!digits(text, at, 2, &hour) || !next_is(text, *at, ':'))
        return false;
    ++*at;
    if (!digits(text, at, 2, &minute))
        return false;
    Micros fraction = 0;
    if (next_is(text, *at, ':')) {
        ++*at;
        if (!digits(text, at, 2, &second))
            return false;
        if (next_is(text, *at, '.') || next_is(text, *at, ',')) {
            ++*at;
            int places = 0;
            Micros scale = micros_per_second;
            while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
                // ".5" gives 500000 microseconds; from the seventh digit on scale is 0.
                scale /= 10; // digits past the microsecond count for nothing
                fraction += (text[*at] - '0') * scale;
                ++*at;
                ++places;
            }
            if (places == 0)
                return false;
        }
    }
    // A second of 60 is refused.
    if (hour > 23 || minute > 59 || second > 59)
        return false;
    *into_day = ((hour * 60 + minute) * 60 + second) * micros_per_second + fraction;
    return true;
}

// Z, or an offset from UTC in seconds: +HH, +HHMM or +HH:MM, or the same
// with a minus.
bool read_zone(std::string_view text, std::size_t *at, long long *offset)
{
    *offset = 0;
    // No zone means UTC.
    if (*at == text.size())
        return true;
    if (text[*at] == 'Z' || text[*at] == 'z') {
        ++*at;
        return true;
    }
    if (text[*at] != '+' && text[*at] != '-')
        return false;
    const int sign = text[*at] == '-' ? -1 : 1;
    ++*at;
    int hours = 0;
    int minutes = 0;
    if (!digits(text, at, 2, &hours))
        return false;
    if (next_is(text, *at, ':'))
        ++*at;
    // Minutes are read only when text remains, so "+01" is one hour.
    if (*at < text.size() && !digits(text, at, 2, &minutes))
        return false;
    if (hours > 23 || minutes > 59)
        return false;
    *offset = sign * (hours * 3600LL + minutes * 60LL);
    return true;
}

} // namespace

bool parse_time(std::string_view text, Micros *at, std::string *why)
{
    std::size_t pos = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    bool read = digits(text, &pos, 4, &year) && next_is(text, pos, '-');
    // ++pos steps past the '-' only when the read before succeeded, because && stops early.
    read = read && digits(text, &++pos, 2, &month) && next_is(text, pos, '-');
    read = read && digits(text, &++pos, 2, &day);
    // The month is checked before days_in_month indexes by it.
    read = read && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
    Micros into_day = 0;
    long long offset = 0;
    if (read && (next_is(text, pos, 'T') || next_is(text, pos, 't') || next_is(text, pos, ' '))) {
        ++pos;
        read = read_clock(text, &pos, &into_day) && read_zone(text, &pos, &offset);
    }
    if (!read || pos != text.size()) {
        *why = "'" + std::string(text) + "' is not a date (2026-12-12) or a date and time (2026-12-12T10:30:00)";
        return false;
    }
    *at = (days_from_civil(year, month, day) * seconds_per_day - offset) * micros_per_second + into_day;
    return true;
}

std::string format_time(Micros at)
{
    // Division truncates toward zero, so a negative remainder is moved into the previous day: -1
    // becomes day -1 at 23:59:59.999999.
    Micros days = at / (seconds_per_day * micros_per_second);
    Micros rest = at % (seconds_per_day * micros_per_second);
    if (rest < 0) {
        rest += seconds_per_day * micros_per_second;
        --days;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    civil_from_days(days, &year, &month, &day);
    const long long seconds = rest / micros_per_second;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02lld:%02lld:%02lld.%06lldZ", year, month, day, seconds / 3600,
                  seconds / 60 % 60, seconds % 60, rest % micros_per_second);
    return text;
}

Micros now_utc()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are truncated to microseconds.
    return static_cast<Micros>(now.tv_sec) * micros_per_second + now.tv_nsec / 1000;
}

} // namespace store
