// The command line: the usage text when no switch is recognised, and which
// record types each combination of switches lists.
#include "dealview_support.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using Titles = std::vector<std::string>;

// ---- usage -------------------------------------------------------------

std::string joined(const std::vector<std::string> &args)
{
    // Brackets keep empty strings and inner spaces visible in the trace: {"", "/ a"} gives "[][/
    // a]".
    std::string text;
    for (const std::string &arg : args)
        text += "[" + arg + "]";
    return text;
}

class Usage : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Usage, PrintsTheSixLinesAndCallsNothing)
{
    SCOPED_TRACE(joined(GetParam()));
    DealviewSession session;
    session.args = GetParam();
    // The script could answer a call, so an empty call log shows dealview stopped after the usage
    // rather than failing a call.
    session.script = walk_script({make_record({})});
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.out, usage);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(run.calls.empty());
}

// None of these is recognised: no arguments, an unknown letter, a letter without a slash, a bare
// slash, an empty string, other prefix characters, a doubled slash, a space after the slash.
INSTANTIATE_TEST_SUITE_P(
    UnrecognisedArguments, Usage,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"/x"},
                      std::vector<std::string>{"p"}, std::vector<std::string>{"/"},
                      std::vector<std::string>{""}, std::vector<std::string>{"-p", "\\r", "o", "all"},
                      std::vector<std::string>{"//p", "/ a", "/x", "/"}));

// ---- switch selection ----------------------------------------------------

// One record of each kind, in this order: promotion, reduction, offer,
// LQD offer, none of the three type bits.
std::vector<Record> one_of_each()
{
    // Only /a lists the typeless last record, and then as a bare question without a block.
    return {make_record({.type = rec::PROMOTION}), make_record({.type = rec::REDUCTION}),
            make_record({.type = rec::OFFER}), make_record({.type = rec::OFFER | rec::LQD}),
            make_record({.type = 0})};
}

struct Selection {
    std::vector<std::string> args;
    Titles titles;    // the blocks printed, in order
    int questions;    // the questions asked: one per listed record
};

// gtest prints a failing parameter through this, showing its switches.
std::ostream &operator<<(std::ostream &out, const Selection &s)
{
    for (const std::string &arg : s.args)
        out << arg << ' ';
    return out;
}

class SwitchSelection : public ::testing::TestWithParam<Selection> {};

TEST_P(SwitchSelection, ListsTheChosenTypes)
{
    DealviewSession session;
    session.args = GetParam().args;
    session.script = walk_script(one_of_each());
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(block_titles(run.result.out), GetParam().titles);
    // waits_seen counts question prompts, so under /a the typeless record adds a fifth question
    // but no title.
    EXPECT_EQ(run.result.waits_seen, GetParam().questions);
    EXPECT_EQ(run.result.exit_code, 0);
    // Five records give promstart plus four successful promreadnext calls; the fifth promreadnext
    // finds the script spent and fails, whatever the switches.
    EXPECT_EQ(run.calls.size(), 6u);  // promstart, then promreadnext until it fails
}

const Titles all_blocks = {"Promotion: ", "Reduction: ", "Offer: ", "Offer - LQD: "};

// Traced from the rows: only the letter after the slash counts, in either case, so "/Pro" is /p
// and "/rop" is /r alone. Switches combine as a union, listed in record order whatever order they
// came in. /a covers the rest, and a repeated switch adds nothing. An unrecognised argument beside
// a recognised one is skipped.
INSTANTIATE_TEST_SUITE_P(
    Switches, SwitchSelection,
    ::testing::Values(Selection{{"/p"}, {"Promotion: "}, 1},
                      Selection{{"/P"}, {"Promotion: "}, 1},
                      Selection{{"/Pro"}, {"Promotion: "}, 1},
                      Selection{{"/r"}, {"Reduction: "}, 1},
                      Selection{{"/R"}, {"Reduction: "}, 1},
                      Selection{{"/o"}, {"Offer: ", "Offer - LQD: "}, 2},
                      Selection{{"/O"}, {"Offer: ", "Offer - LQD: "}, 2},
                      Selection{{"/r", "/o"}, {"Reduction: ", "Offer: ", "Offer - LQD: "}, 3},
                      Selection{{"/o", "/r"}, {"Reduction: ", "Offer: ", "Offer - LQD: "}, 3},
                      Selection{{"/a"}, all_blocks, 5},
                      Selection{{"/all"}, all_blocks, 5},
                      Selection{{"/ALL"}, all_blocks, 5},
                      Selection{{"/p", "/a"}, all_blocks, 5},
                      Selection{{"/x", "p", "/o"}, {"Offer: ", "Offer - LQD: "}, 2},
                      Selection{{"/p", "/p"}, {"Promotion: "}, 1},
                      Selection{{"/rop"}, {"Reduction: "}, 1}));

TEST(SwitchSelection, PSelectsExactlyAsLowerCaseDoes)
{
    DealviewSession lower, upper;
    lower.args = {"/p"};
    upper.args = {"/P"};
    // One script for both runs, so any output difference can come only from the switch's case.
    lower.script = upper.script = walk_script(one_of_each());
    const DealviewRun a = run_dealview(lower);
    const DealviewRun b = run_dealview(upper);
    EXPECT_EQ(a.result.out, b.result.out);
    // Also pins that under /p only the promotion record produces output.
    EXPECT_EQ(a.result.out, promotion_block({}) + question);
}

} // namespace
