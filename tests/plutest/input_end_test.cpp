// End of standard input at each kind of prompt, and the console's terminal.
#include "plutest_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace {

// This is all that is printed before the PC number is read, so it is the whole output when that
// answer never comes.
const std::string banner_only =
    "PLUTEST : C Interface Demo Program V2.00 (02/12/01) \r\n"
    "plutest: PLU file console of the store's interface library\n"
    " enter PC number (0=default map ):";

struct EndCase {
    std::string label;
    std::string input;
    std::string output;
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.label;
}

// Output up to the insert header, the common start of the insert cases below.
std::string insert_head()
{
    return startup_text(0) + menu_text() + line("V7  extended INSERT PLU ");
}

// Everything printed up to the prompt that meets the end of input, and
// nothing after it.
const EndCase end_cases[] = {
    {"no input at the PC number", "", banner_only},
    {"white space only at the PC number", " \n\t\n", banner_only},
    {"the menu", "0\n", startup_text(0) + menu_text()},
    {"the menu after a command", "0\n22\n",
     startup_text(0) + menu_text() + line("V7  extented READ NEXT ") + status_line("NOT FOUND  ", "1", true) +
         hit_key + menu_text()},
    {"the menu after an illegal choice", "0\n29", startup_text(0) + menu_text() + illegal_line + hit_key + menu_text()},
    {"the menu after a skipped word", "0\nxyz", startup_text(0) + menu_text() + illegal_line + hit_key + menu_text()},
    {"the plu number of a read", "0\n20\n", startup_text(0) + menu_text() + line(" extended READ ") + plu_prompt},
    {"the plu number of a delete", "0\n25 ", startup_text(0) + menu_text() + line("V7  extended DELETE PLU ") + plu_prompt},
    {"the plu number of an update", "0\n24",
     startup_text(0) + menu_text() + line("V7  extended UPDTATE PLU name and price ") + plu_prompt},
    {"the plu number of a write part", "0\n28\n",
     startup_text(0) + menu_text() + line(" WRITE PART - changing plu POS name to '*write part*' ") + plu_prompt},
    {"the filler", "0\n26\n", insert_head() + "enter  filler value :(0-255)\n"},
    {"the new fields value", "0\n26 1\n", insert_head() + "enter  filler value :(0-255)\nenter new fields value\n"},
    {"the price", "0\n26 1 2\n",
     insert_head() + "enter  filler value :(0-255)\nenter new fields value\nenter price\n"},
    {"the department", "0\n26 1 2 3\n",
     insert_head() + "enter  filler value :(0-255)\nenter new fields value\nenter price\nenter department\n"},
    {"the pos name", "0\n26 1 2 3 4\n", insert_head() + insert_prompts()},
    {"the plu number of an insert", "0\n26 1 2 3 4 NAME\n", insert_head() + insert_prompts() + plu_prompt},
};

class EndOfInput : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfInput, EndsTheProgramWithExitCodeZeroAndNothingMore)
{
    const EndCase &c = GetParam();
    // The elapsed time is measured so that looping on end of input, which would run until the
    // harness timeout, fails the five-second check below.
    const auto started = std::chrono::steady_clock::now();
    const PluRun run = run_with_double(c.input);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.term_signal, 0);
    EXPECT_EQ(run.result.out, c.output);
    EXPECT_EQ(run.result.err, "");
    EXPECT_LT(took, std::chrono::seconds(5)) << "no spinning at the end of input";
    // A command cut short by the end of input makes no request.
    for (const DoubleCall &call : run.calls)
        EXPECT_EQ(call.op, "eplureadnext");
}

INSTANTIATE_TEST_SUITE_P(Prompts, EndOfInput, ::testing::ValuesIn(end_cases));

TEST(EndOfInput, AlsoWithoutAControllingTerminal)
{
    TempDir dir;
    // The script makes read next answer 0 with no record, so the printout shows an all-zero
    // buffer.
    write_file(dir.file("script"), script_line("eplureadnext", 0) + "\n");
    ConsoleSession session = plutest_session("0\n22\n29\n");
    // Without a terminal, key waits still print hit_key and return, and end of input after the
    // illegal choice still exits 0.
    session.terminal = false;
    session.env = double_env(DOUBLE_DIR, dir.file("log"), dir.file("script"));
    const ConsoleResult result = run_console(session);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, startup_text(0) + menu_text() + line("V7  extented READ NEXT ") + status_line("OK ", "0", false) +
                              " plu_number=00000000000000  name_in_pos=\n department=0000  price =0  second_price =0\n"
                              " day qty=0 day_revenue=0  year qty=0 year_revenue=0 \n" +
                              hit_key + menu_text() + illegal_line + hit_key + menu_text());
}

// ---- the console's terminal ----------------------------------------------

TEST(Terminal, IsLeftCookedAndEchoingAfterKeyWaits)
{
    // Choice 0 is illegal twice, giving two key waits. The terminal must be put in raw mode during
    // them and restored to its starting mode afterwards.
    const PluRun run = run_with_double("0\n0\n0\n-1\n");
    EXPECT_EQ(run.result.waits_seen, 2);
    EXPECT_TRUE(run.result.raw_seen);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(cooked_and_echoing(run.result.tty_after));
    EXPECT_TRUE(same_terminal_mode(run.result.tty_before, run.result.tty_after));
}

TEST(Terminal, IsRestoredWhenSigtermEndsTheProgramDuringTheKeyWait)
{
    ConsoleSession session = plutest_session("0\n0\n-1\n");
    // SIGTERM arrives during the first key wait. The program dies by that signal after printing
    // hit_key, yet the terminal must still be restored.
    session.keys = {signal_at_wait(SIGTERM)};
    const ConsoleResult result = run_console(session);
    EXPECT_TRUE(result.raw_seen);
    EXPECT_EQ(result.term_signal, SIGTERM);
    EXPECT_EQ(result.out, startup_text(0) + menu_text() + illegal_line + hit_key);
    EXPECT_TRUE(cooked_and_echoing(result.tty_after));
    EXPECT_TRUE(same_terminal_mode(result.tty_before, result.tty_after));
}

TEST(Terminal, ASuspensionDuringTheKeyWaitResumesIt)
{
    ConsoleSession session = plutest_session("0\n0\n-1\n");
    // While the program is stopped, the terminal is back to cooked and echoing. On resume, the key
    // "k" completes the wait and the session ends normally through -1.
    session.keys = {suspend_then_key("k")};
    const ConsoleResult result = run_console(session);
    EXPECT_TRUE(cooked_and_echoing(result.tty_while_stopped));
    EXPECT_EQ(result.out, session_text(0, {illegal_line}));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_terminal_mode(result.tty_before, result.tty_after));
}

TEST(Terminal, AKeyIsReadFromTheTerminalNotFromStandardInput)
{
    // Were the wait to read standard input it would eat "-1" and the
    // session would end at the end of input instead of through choice -1.
    const PluRun run = run_with_double("0\n0\n-1\n");
    EXPECT_EQ(run.result.out, session_text(0, {illegal_line}));
}

TEST(NoTerminal, AWholeScriptedSessionRuns)
{
    TempDir dir;
    // The scripted read returns key 777 with name "TEA". The delete returns 0, and the last read
    // returns 1.
    Record found = zero_record();
    put_key(found, "00000000000777");
    put_text(found, 49, "TEA");
    write_file(dir.file("script"), script_line("epluread", 0, &found) + "\n" + script_line("epludelete", 0) + "\n" +
                                       script_line("epluread", 1) + "\n");
    // PC number 12, read 777, illegal 19, delete 777, read 777 again, then -1. That gives four
    // commands and four key waits.
    ConsoleSession session = plutest_session("12\n20 777\n19\n25 777\n20 777\n-1\n");
    session.terminal = false;
    session.env = double_env(DOUBLE_DIR, dir.file("log"), dir.file("script"));
    const ConsoleResult result = run_console(session);

    ShownPlu shown;
    shown.key = "00000000000777";
    shown.name = "TEA";
    shown.department = "0000";
    EXPECT_EQ(result.out,
              session_text(12, {line(" extended READ ") + plu_prompt + status_line("OK ", "0", false) + record_text(shown),
                                illegal_line,
                                line("V7  extended DELETE PLU ") + plu_prompt + status_line("OK ", "0", false),
                                line(" extended READ ") + plu_prompt + status_line("NOT FOUND  ", "1", true)}));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.waits_seen, 4);
    EXPECT_FALSE(result.timed_out);
    const std::vector<DoubleCall> calls = read_double_log(dir.file("log"));
    ASSERT_EQ(calls.size(), 3u);
    // The PC number typed at the start reaches the library on the first request.
    EXPECT_EQ(calls[0].pc_number(), 12u);
}

} // namespace
