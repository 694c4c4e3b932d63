// Reading ahead: every record in order then the source's last answer,
// whatever the source's length against the batch size; a reader stopped
// part way ends without waiting for the rest.
#include "read_ahead.h"

#include <gtest/gtest.h>

namespace {

// A source of `count` records numbered by their line, then `last`.
store::RecordSource numbered(int count, int last, int *calls)
{
    return [count, last, calls](store::Record *record) {
        ++*calls;
        if (*calls > count)
            return last;
        record->line = *calls;
        record->bytes.assign(4, static_cast<unsigned char>(*calls));
        return 1;
    };
}

struct Case {
    const char *name;
    int count;
    int last;
};

const Case cases[] = {
    {"Empty", 0, 0},         {"FailsAtOnce", 0, -1},  {"OneRecord", 1, 0},
    {"OneBatch", 256, 0},    {"BatchAndOne", 257, 0}, {"ManyThenFails", 5000, -1},
    {"ManyBatches", 10000, 0},
};

class ReadAheadOrder : public ::testing::TestWithParam<Case> {};

TEST_P(ReadAheadOrder, GivesEveryRecordInOrderThenTheLastAnswer)
{
    const Case &c = GetParam();
    int calls = 0;
    store::ReadAhead ahead(numbered(c.count, c.last, &calls));
    store::Record record;
    int got = 0;
    int seen = 0;
    while ((got = ahead.next(&record)) > 0) {
        ++seen;
        ASSERT_EQ(record.line, seen);
        ASSERT_EQ(record.bytes, std::vector<unsigned char>(4, static_cast<unsigned char>(seen)));
    }
    EXPECT_EQ(seen, c.count);
    EXPECT_EQ(got, c.last);
    EXPECT_EQ(ahead.next(&record), c.last); // and again
    EXPECT_EQ(calls, c.count + 1);          // read once each, after the end: safe
}

std::string case_name(const ::testing::TestParamInfo<Case> &param_info)
{
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Sources, ReadAheadOrder, ::testing::ValuesIn(cases), case_name);

TEST(ReadAhead, StoppedPartWayReadsOnlyAFewBatchesMore)
{
    int calls = 0;
    {
        store::ReadAhead ahead(numbered(1000000, 0, &calls));
        store::Record record;
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(ahead.next(&record), 1);
    }
    EXPECT_LT(calls, 10 * 256);
}

} // namespace
