// The read loop: what each library call receives, how statuses end the
// walk, the answers to the question, and the terminal around the wait.
#include "dealview_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>

namespace {

// Hex of the whole vector, in the form to_hex gives, so it compares directly with other to_hex
// output.
std::string hex(const std::vector<unsigned char> &bytes)
{
    return to_hex(bytes.data(), bytes.size());
}

// Two '0' digits per byte, so zeros(30) is the hex of a 30-byte all-zero block.
std::string zeros(std::size_t count)
{
    return std::string(count * 2, '0');
}

// Three records of which /p lists the first and the third.
std::vector<Record> promotion_reduction_promotion()
{
    // The default type yields a promotion block. The reduction and the third record carry marks
    // other than '1', so a later test can see which marks the lister overwrote.
    return {make_record({.item_number = "00000000000001"}),
            make_record({.type = rec::REDUCTION, .item_number = "00000000000002", .display_mark = 'x'}),
            make_record({.item_number = "00000000000003", .display_mark = '7'})};
}

// ---- the calls ------------------------------------------------------------

TEST(ReadLoop, StartsWithAZeroBlockAndAZeroRecordThenReadsNextUntilAFailure)
{
    DealviewSession session;
    session.args = {"/p"};
    session.script = walk_script(promotion_reduction_promotion());
    const DealviewRun run = run_dealview(session);
    // One promstart and three promreadnext: the first three calls each return a record, and the
    // fourth is the failure that ends the walk.
    ASSERT_EQ(run.calls.size(), 4u);
    EXPECT_EQ(run.calls[0].op, "promstart");
    // The lister zeroes both the 30-byte block and the 128-byte record before its first call.
    EXPECT_EQ(hex(run.calls[0].block), zeros(30));
    EXPECT_EQ(hex(run.calls[0].record), zeros(128));
    for (std::size_t i = 1; i < run.calls.size(); ++i)
        EXPECT_EQ(run.calls[i].op, "promreadnext") << i;
    // The reduction under /p prints nothing and gets no question, so only two waits follow.
    EXPECT_EQ(run.result.out, promotion_block({.item_number = "00000000000001"}) + question +
                                  promotion_block({.item_number = "00000000000003"}) + question);
    EXPECT_EQ(run.result.waits_seen, 2);
    EXPECT_EQ(run.result.exit_code, 0);
}

TEST(ReadLoop, DisplayMarkIsSetOnlyInRecordsThatWereShown)
{
    DealviewSession session;
    session.args = {"/p"};
    const std::vector<Record> records = promotion_reduction_promotion();
    session.script = walk_script(records);
    const DealviewRun run = run_dealview(session);
    ASSERT_EQ(run.calls.size(), 4u);
    // Each call receives the buffer the previous call filled, so calls[i + 1] shows record i as
    // the lister left it after handling it.
    for (std::size_t i = 0; i < records.size(); ++i) {
        Record expected = records[i];
        // Index 1 is the reduction that /p skips, so it keeps its 'x' mark.
        if (i != 1)
            expected[rec::display_mark] = '1';
        EXPECT_EQ(hex(run.calls[i + 1].record), to_hex(expected.data(), expected.size())) << i;
    }
}

TEST(ReadLoop, RecordWithNoTypeBitUnderAllIsAskedAboutButNotMarked)
{
    DealviewSession session;
    session.args = {"/a"};
    session.script = walk_script({make_record({.type = 0}), make_record({})});
    const DealviewRun run = run_dealview(session);
    ASSERT_EQ(run.calls.size(), 3u);
    // A type-0 record gets the question but no block and keeps its zero mark; the next record
    // shows both a block and the '1' mark.
    EXPECT_EQ(run.calls[1].record[rec::display_mark], 0);
    EXPECT_EQ(run.calls[2].record[rec::display_mark], '1');
    EXPECT_EQ(run.result.out, question + promotion_block({}) + question);
}

// The lister never writes the request block: whatever the library leaves
// in it, the reserved bytes included, comes back on the next call.
TEST(ReadLoop, RequestBlockIsHandedBackAsTheLibraryLeftIt)
{
    const std::vector<Record> records = promotion_reduction_promotion();
    // 60 hex digits are 30 bytes, so this fills the whole block from offset 0.
    const std::string first = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e";
    // 40 hex digits are 20 bytes written from offset 10, so the second answer rewrites bytes 10 to
    // 29 and keeps the first answer's bytes 0 to 9.
    const std::string reserved = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00ff00ff";
    DealviewSession session;
    session.args = {"/p"};
    session.script = "promstart 0 @0:" + to_hex(records[0].data(), 128) + " #0:" + first + "\n" +
                     "promreadnext 0 @0:" + to_hex(records[1].data(), 128) + " #10:" + reserved + "\n" +
                     "promreadnext 0 @0:" + to_hex(records[2].data(), 128) + " #2:3412\n";
    const DealviewRun run = run_dealview(session);
    ASSERT_EQ(run.calls.size(), 4u);
    EXPECT_EQ(hex(run.calls[0].block), zeros(30));
    EXPECT_EQ(hex(run.calls[1].block), first);
    // The first 20 hex digits are bytes 0 to 9 of the first answer, followed by the 20 bytes from
    // the second answer.
    const std::string after_second = first.substr(0, 20) + reserved;
    EXPECT_EQ(hex(run.calls[2].block), after_second);  // passed a skipped record
    // The third answer writes 0x34 and 0x12 at offsets 2 and 3, so hex digits 4 to 7 change and
    // everything else stays the same.
    EXPECT_EQ(hex(run.calls[3].block), after_second.substr(0, 4) + "3412" + after_second.substr(8));
}

TEST(ReadLoop, ALongWalkShowsEveryRecord)
{
    std::vector<Record> records;
    std::string expected;
    for (int i = 0; i < 60; ++i) {
        // Fifteen bytes hold the 14 zero-padded digits that "%014d" writes, plus its terminating
        // NUL.
        char item[15];
        std::snprintf(item, sizeof item, "%014d", i);
        records.push_back(make_record({.item_number = item}));
        expected += promotion_block({.item_number = item}) + question;
    }
    DealviewSession session;
    session.args = {"/a"};
    session.script = walk_script(records);
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.out, expected);
    // Sixty records need one promstart and 59 promreadnext calls, and one more promreadnext fails
    // and ends the walk.
    EXPECT_EQ(run.calls.size(), 61u);
    EXPECT_EQ(run.result.exit_code, 0);
}

// ---- statuses -------------------------------------------------------------

class FailingStart : public ::testing::TestWithParam<int> {};

// Any nonzero promstart status ends the program silently with status 0 and makes no further call,
// even though the script also fills the record.
TEST_P(FailingStart, PrintsNothingAndEnds)
{
    DealviewSession session;
    session.args = {"/a"};
    session.script = answer_with("promstart", GetParam(), make_record({}));
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.calls.size(), 1u);
}

// 256 has a zero low byte, so a status read from its low byte alone would pass as success. The
// negative values and the 16-bit extremes cover sign handling.
INSTANTIATE_TEST_SUITE_P(Statuses, FailingStart, ::testing::Values(1, -1, 6, 8, 256, -32768, 32767));

class FailingReadNext : public ::testing::TestWithParam<int> {};

// The reduction that arrives with the failing status is never printed, and the third script line
// is never asked for.
TEST_P(FailingReadNext, EndsTheWalkWithoutShowingWhatCameBack)
{
    DealviewSession session;
    session.args = {"/a"};
    session.script = answer_with("promstart", 0, make_record({})) +
                     answer_with("promreadnext", GetParam(), make_record({.type = rec::REDUCTION})) +
                     answer_with("promreadnext", 0, make_record({.type = rec::OFFER}));
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.out, promotion_block({}) + question);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.calls.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailingReadNext, ::testing::Values(1, -1, 7, 34));

// ---- the answer ------------------------------------------------------------

class GoOnAnswer : public ::testing::TestWithParam<std::string> {};

TEST_P(GoOnAnswer, ReadsTheNextRecord)
{
    DealviewSession session;
    session.args = {"/a"};
    session.script = walk_script({make_record({}), make_record({.type = rec::REDUCTION})});
    // One key for each of the two waits. With no default key, a third wait would have no answer,
    // and timed_out checks that none happened.
    session.keys = {key(GetParam()), key(GetParam())};
    session.default_key = "";
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.out, promotion_block({}) + question + reduction_block({}) + question);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.calls.size(), 3u);
    EXPECT_FALSE(run.result.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Keys, GoOnAnswer, ::testing::Values("y", "Y"));

// name gives each instantiation its test name and its printed form, and bytes is what gets typed
// at the wait.
struct StopKey {
    std::string name;
    std::string bytes;
};

std::ostream &operator<<(std::ostream &out, const StopKey &k)
{
    return out << k.name;
}

class StopAnswer : public ::testing::TestWithParam<StopKey> {};

// With only one key given and "y" as the default, a lister that went on reading after the key
// would print the reduction block and fail the output check.
TEST_P(StopAnswer, EndsTheProgramAtOnce)
{
    DealviewSession session;
    session.args = {"/a"};
    session.script = walk_script({make_record({}), make_record({.type = rec::REDUCTION})});
    session.keys = {key(GetParam().bytes)};
    session.default_key = "y";
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.out, promotion_block({}) + question);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.waits_seen, 1);
    EXPECT_EQ(run.calls.size(), 1u);  // no promreadnext after the answer
    // raw_seen shows the terminal was switched to raw input for the wait; the last two checks show
    // it was switched back exactly.
    EXPECT_TRUE(run.result.raw_seen);
    EXPECT_TRUE(cooked_and_echoing(run.result.tty_after));
    EXPECT_TRUE(same_terminal_mode(run.result.tty_before, run.result.tty_after));
}

// The list covers multi-byte escape sequences, a lone Escape, a byte above 127 and a control
// character. Since these bytes cannot form test names, the lambda names each case by its name
// field.
INSTANTIATE_TEST_SUITE_P(
    Keys, StopAnswer,
    ::testing::Values(StopKey{"n", "n"}, StopKey{"N", "N"}, StopKey{"Enter", "\r"}, StopKey{"LineFeed", "\n"},
                      StopKey{"Space", " "}, StopKey{"Q", "q"}, StopKey{"Digit", "1"},
                      StopKey{"ArrowUp", "\x1b[A"}, StopKey{"F1", "\x1bOP"}, StopKey{"F5", "\x1b[15~"},
                      StopKey{"Escape", "\x1b"}, StopKey{"HighByte", "\xd9"}, StopKey{"CtrlY", "\x19"}),
    [](const ::testing::TestParamInfo<StopKey> &test) { return test.param.name; });

TEST(Answer, WithoutAConsoleTheFirstQuestionEndsTheProgram)
{
    DealviewSession session;
    session.args = {"/a"};
    session.script = walk_script({make_record({}), make_record({.type = rec::REDUCTION})});
    // With no terminal, the first question ends the program without waiting, so no promreadnext
    // follows.
    session.terminal = false;
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.out, promotion_block({}) + question);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.calls.size(), 1u);
}

// Both records are shown, so the terminal goes raw and back twice and must still match its
// starting mode.
TEST(Answer, TerminalIsLeftAsItWasAfterAWholeWalk)
{
    DealviewSession session;
    session.args = {"/a"};
    session.script = walk_script({make_record({}), make_record({.type = rec::OFFER})});
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.waits_seen, 2);
    EXPECT_TRUE(run.result.raw_seen);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(cooked_and_echoing(run.result.tty_after));
    EXPECT_TRUE(same_terminal_mode(run.result.tty_before, run.result.tty_after));
}

// With no key and no default, the wait lasts until the signal, and the terminal is restored even
// though the program ends by SIGTERM.
TEST(Answer, TerminalIsRestoredWhenEndedBySigtermDuringTheWait)
{
    DealviewSession session;
    session.args = {"/a"};
    session.script = walk_script({make_record({}), make_record({.type = rec::OFFER})});
    session.keys = {signal_at_wait(SIGTERM)};
    session.default_key = "";
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.out, promotion_block({}) + question);
    EXPECT_EQ(run.result.term_signal, SIGTERM);
    EXPECT_TRUE(run.result.raw_seen);
    EXPECT_TRUE(cooked_and_echoing(run.result.tty_after));
    EXPECT_TRUE(same_terminal_mode(run.result.tty_before, run.result.tty_after));
}

} // namespace
