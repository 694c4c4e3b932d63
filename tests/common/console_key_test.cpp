/*
 * Runs the key probe through run_console, which types each scripted key when the "wait>" prompt
 * shows. Each case checks the codes printed, how the program ended and the terminal modes
 * recorded. The cases are plain keys, an escape sequence, no controlling terminal, a signal
 * mid-wait, and a stop then continue. Every run must leave the terminal in the mode it started in.
 */
#include "console_run.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

ConsoleSession probe(int waits, std::vector<KeyAction> keys)
{
    ConsoleSession s;
    s.argv = {KEY_PROBE_PATH, std::to_string(waits)};
    s.key_prompt = "wait>";
    s.keys = std::move(keys);
    return s;
}

TEST(ConsoleKey, ReadsOneKeyPerWaitWithoutEnterAndRestoresTheTerminal)
{
    // Codes print in decimal: 'a' is 97, Escape 27, 'Y' 89.
    const ConsoleResult r = run_console(probe(3, {key("a"), key("\x1b[A"), key("Y")}));
    EXPECT_EQ(r.out, "wait>[97]\nwait>[27]\nwait>[89]\n");  // the arrow's tail is not a second key
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.raw_seen);
    EXPECT_TRUE(cooked_and_echoing(r.tty_after));
    EXPECT_TRUE(same_terminal_mode(r.tty_before, r.tty_after));
}

TEST(ConsoleKey, WithoutAControllingTerminalReturnsAtOnce)
{
    ConsoleSession s = probe(2, {});
    s.terminal = false;
    const ConsoleResult r = run_console(s);
    // With no terminal each wait gives -1 at once, so both prompts finish with no key typed.
    EXPECT_EQ(r.out, "wait>[-1]\nwait>[-1]\n");
    EXPECT_EQ(r.exit_code, 0);
}

class EndedDuringWait : public ::testing::TestWithParam<int> {};

TEST_P(EndedDuringWait, TerminalIsRestoredAndTheSignalStillEndsTheProgram)
{
    const ConsoleResult r = run_console(probe(1, {signal_at_wait(GetParam())}));
    EXPECT_TRUE(r.raw_seen);
    EXPECT_EQ(r.term_signal, GetParam());
    // The signal ends the process inside the first wait, so the output stops at its prompt.
    EXPECT_EQ(r.out, "wait>");
    EXPECT_TRUE(cooked_and_echoing(r.tty_after));
    EXPECT_TRUE(same_terminal_mode(r.tty_before, r.tty_after));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedDuringWait, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(ConsoleKey, SuspensionRestoresTheTerminalAndContinuationResumesTheWait)
{
    const ConsoleResult r = run_console(probe(1, {suspend_then_key("k")}));
    // Sampled while the process is stopped: the terminal must already be cooked then, not only at
    // the end.
    EXPECT_TRUE(cooked_and_echoing(r.tty_while_stopped));
    EXPECT_EQ(r.out, "wait>[107]\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(same_terminal_mode(r.tty_before, r.tty_after));
}

TEST(ConsoleKey, ControlCharactersAreOrdinaryKeys)
{
    // Ctrl-D is an ordinary byte once the terminal is out of canonical mode.
    const ConsoleResult r = run_console(probe(1, {key("\x04")}));
    EXPECT_EQ(r.out, "wait>[4]\n");
}

} // namespace
