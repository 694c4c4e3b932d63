// Times as the journal's commands take and show them.
#include "iso_time.h"

#include <gtest/gtest.h>

namespace {

constexpr store::Micros second = 1000000;
constexpr store::Micros day = 86400 * second;
// 2026-12-12T00:00:00Z.
constexpr store::Micros dec12 = 20799 * day;

struct GoodTime {
    const char *name;
    const char *text;
    store::Micros at;
};

const GoodTime good_times[] = {
    {"Date", "2026-12-12", dec12},
    {"Epoch", "1970-01-01", 0},
    {"BeforeTheEpoch", "1969-12-31T23:59:59.999999Z", -1},
    {"LeapDay", "2024-02-29", dec12 - 1017 * day},
    {"Minutes", "2026-12-12T10:30", dec12 + (10 * 60 + 30) * 60 * second},
    {"Seconds", "2026-12-12T10:30:05", dec12 + ((10 * 60 + 30) * 60 + 5) * second},
    {"SpaceForT", "2026-12-12 10:30:05", dec12 + ((10 * 60 + 30) * 60 + 5) * second},
    {"Fraction", "2026-12-12T00:00:00.25", dec12 + second / 4},
    {"CommaFraction", "2026-12-12T00:00:00,000001", dec12 + 1},
    {"PastMicroseconds", "2026-12-12T00:00:00.1234567", dec12 + 123456},
    {"Zulu", "2026-12-12T10:00:00Z", dec12 + 10 * 3600 * second},
    {"OffsetAhead", "2026-12-12T10:00:00+01:00", dec12 + 9 * 3600 * second},
    {"OffsetBehind", "2026-12-12T10:00:00-0530", dec12 + (15 * 60 + 30) * 60 * second},
    {"OffsetHours", "2026-12-12T00:30+02", dec12 - 90 * 60 * second},
    {"LastYear", "9999-12-31T23:59:59.999999Z", 253402300800LL * second - 1},
};

class ParsesTime : public ::testing::TestWithParam<GoodTime> {};

TEST_P(ParsesTime, ToMicrosecondsSinceTheEpoch)
{
    store::Micros at = 0;
    std::string why;
    ASSERT_TRUE(store::parse_time(GetParam().text, &at, &why)) << why;
    EXPECT_EQ(at, GetParam().at);
    // What format_time writes reads back as the same time.
    ASSERT_TRUE(store::parse_time(store::format_time(at), &at, &why)) << why;
    EXPECT_EQ(at, GetParam().at);
}

INSTANTIATE_TEST_SUITE_P(Iso8601, ParsesTime, ::testing::ValuesIn(good_times),
                         [](const ::testing::TestParamInfo<GoodTime> &time) { return std::string(time.param.name); });

TEST(FormatTime, IsUtcToTheMicrosecond)
{
    EXPECT_EQ(store::format_time(dec12 + ((10 * 60 + 30) * 60 + 5) * second + 42), "2026-12-12T10:30:05.000042Z");
    EXPECT_EQ(store::format_time(-1), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(store::format_time(0), "1970-01-01T00:00:00.000000Z");
}

const char *const bad_times[] = {
    "",
    "2026",
    "2026-12",
    "2026-1-12",
    "12/12/2026",
    "2026-13-01",
    "2026-00-10",
    "2026-02-29",
    "2026-04-31",
    "2026-12-00",
    "2026-12-12T",
    "2026-12-12T10",
    "2026-12-12T24:00",
    "2026-12-12T10:60",
    "2026-12-12T10:30:60",
    "2026-12-12T10:30:00.",
    "2026-12-12T10:30:00Zjunk",
    "2026-12-12T10:30+1",
    "2026-12-12T10:30+24:00",
    "2026-12-12x",
    " 2026-12-12",
};

TEST(ParseTime, RefusesWhatIsNotADateOrADateAndTime)
{
    for (const char *text : bad_times) {
        store::Micros at = 7;
        std::string why;
        EXPECT_FALSE(store::parse_time(text, &at, &why)) << text;
        EXPECT_EQ(at, 7) << text;
        EXPECT_EQ(why, "'" + std::string(text) + "' is not a date (2026-12-12) or a date and time (2026-12-12T10:30:00)");
    }
}

} // namespace
