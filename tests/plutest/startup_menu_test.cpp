// Start-up dialogue, menu, exit and illegal choices.
#include "plutest_session.h"

#include <gtest/gtest.h>

namespace {

// The whole output of PC 0 and choice -1 is spelled out byte for byte without the helpers, so it
// checks the helpers as well as plutest.
TEST(StartUp, BannerPcPromptMenuAndExitAreExactBytes)
{
    const PluRun run = run_with_double("0\n-1\n");
    const std::string expected =
        "PLUTEST : C Interface Demo Program V2.00 (02/12/01) \r\n"
        "plutest: PLU file console of the store's interface library\n"
        " enter PC number (0=default map ):PC number set to 0\n"
        "\n\nEnter function:\n===================\n   V7 Extended plu functions \n"
        "    20=read_plu    21=start_plu   22=read_next_plu   23=read_previous_plu\n"
        "    24=update_plu  25=delete_plu  26=insert_plu\n"
        "    27=read last   28=write_part                     \n"
        "    -1=exit to DOS  \n\n"
        " EXIT to DOS  \n";
    EXPECT_EQ(run.result.out, expected);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.waits_seen, 0);  // no key wait after -1
    // No request reaches the double when no command is chosen.
    EXPECT_TRUE(run.calls.empty());
}

TEST(StartUp, CommandLineArgumentsAreIgnored)
{
    ConsoleSession session = plutest_session("7\n-1\n");
    // Extra arguments, --help among them, must change nothing in the output or exit code.
    session.argv.push_back("/p");
    session.argv.push_back("--help");
    const ConsoleResult result = run_console(session);
    EXPECT_EQ(result.out, session_text(7, {}));
    EXPECT_EQ(result.exit_code, 0);
}

struct PcCase {
    // typed is the PC answer as entered; stored is the byte expected to be shown and sent.
    std::string typed;
    unsigned stored;
};

class PcNumber : public ::testing::TestWithParam<PcCase> {};

// Only the low 8 bits are kept, shown and sent with every request.
TEST_P(PcNumber, LowEightBitsAreStoredShownAndSent)
{
    const PcCase &c = GetParam();
    const PluRun run = run_with_double(c.typed + "\n22\n-1\n");
    EXPECT_EQ(run.result.out,
              session_text(static_cast<int>(c.stored),
                           {line("V7  extented READ NEXT ") + status_line("NOT FOUND  ", "1", true)}));
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].op, "eplureadnext");
    EXPECT_EQ(run.calls[0].mode(), 1u);
    EXPECT_EQ(run.calls[0].pc_number(), c.stored);
    EXPECT_EQ(run.calls[0].selector(), 52u);
    EXPECT_EQ(run.result.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Values, PcNumber,
                         ::testing::Values(PcCase{"0", 0}, PcCase{"300", 44}, PcCase{"255", 255},
                                           PcCase{"256", 0}, PcCase{"-1", 255}, PcCase{"  +12", 12},
                                           PcCase{"4294967297", 1}, PcCase{"99999999999999999999999", 255},
                                           PcCase{"abc", 0}));

// 10^23 - 1 modulo 2^32 is 0xF67FFFFF, whose low byte is 255.

TEST(StartUp, ANonNumberPcWordIsSkippedSoTheNextWordIsTheChoice)
{
    // "map" is no number, so the PC stays 0 and -1, the next word, ends the session straight away.
    const PluRun run = run_with_double("map -1\n");
    EXPECT_EQ(run.result.out, session_text(0, {}));
    EXPECT_EQ(run.result.exit_code, 0);
}

class IllegalChoice : public ::testing::TestWithParam<std::string> {};

TEST_P(IllegalChoice, IsRefusedThenTheKeyIsAwaited)
{
    const PluRun run = run_with_double("0\n" + GetParam() + "\n-1\n");
    EXPECT_EQ(run.result.out, session_text(0, {illegal_line}));
    // The refused choice waits for one key; the final -1 adds no wait.
    EXPECT_EQ(run.result.waits_seen, 1);
    EXPECT_TRUE(run.result.raw_seen);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(run.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Choices, IllegalChoice,
                         ::testing::Values("-2", "-1000", "0", "1", "19", "29", "100", "2147483647",
                                           "-2147483648", "abc", "x20", "-", "+",
                                           "4294967294"));  // -2 modulo 2^32

TEST(Menu, ANonNumberChoiceSkipsOnlyItsOwnWord)
{
    // "read" is refused, then 20 reads the PLU whose number is 5.
    const PluRun run = run_with_double("0\nread 20 5\n-1\n");
    EXPECT_EQ(run.result.out,
              session_text(0, {illegal_line, line(" extended READ ") + plu_prompt +
                                                 status_line("NOT FOUND  ", "1", true)}));
    ASSERT_EQ(run.calls.size(), 1u);
    // PLU 5 lands in the last key byte; the six bytes before it are zero.
    EXPECT_EQ(run.calls[0].record[6], 0x05);
}

TEST(Menu, DigitsEndAtTheFirstOtherCharacterWhichStartsTheNextRead)
{
    // "20abc": the choice is 20 and the PLU number prompt reads "abc".
    const PluRun run = run_with_double("0\n20abc\n-1\n");
    EXPECT_EQ(run.result.out,
              session_text(0, {line(" extended READ ") + plu_prompt + status_line("NOT FOUND  ", "1", true)}));
    ASSERT_EQ(run.calls.size(), 1u);
    // The letters left over after 20 become the PLU number, so the key's hex ends in abc.
    EXPECT_EQ(to_hex(run.calls[0].record.data(), 7), "00000000000abc");
}

TEST(Menu, AChoiceBeyond32BitsIsTakenModulo2To32)
{
    // 4294967316 = 2^32 + 20: a read.
    const PluRun run = run_with_double("0\n4294967316 1\n-1\n");
    // The 1 after the choice answers the PLU number prompt.
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].op, "epluread");
}

TEST(Menu, ManyCommandsInOneSessionEachEndWithTheKeyWait)
{
    // Steps: illegal 0, next, illegal 0, then -1.
    const PluRun run = run_with_double("0\n0\n22\n0\n-1\n");
    EXPECT_EQ(run.result.out,
              session_text(0, {illegal_line, line("V7  extented READ NEXT ") + status_line("NOT FOUND  ", "1", true),
                               illegal_line}));
    // One key wait per step makes three; -1 adds none.
    EXPECT_EQ(run.result.waits_seen, 3);
}

} // namespace
