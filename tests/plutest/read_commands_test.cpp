// Read, start, next, previous, last and delete: what is sent and shown.
#include "plutest_session.h"

#include <gtest/gtest.h>

namespace {

// One menu command. choice is what is typed and title is the first line it prints. asks_key says
// whether it prompts for a PLU number, and op is the name the double must log for its call.
struct CommandCase {
    std::string choice;
    std::string title;
    bool asks_key;
    std::string op;
};

// Lets gtest name each parameter by its menu choice alone in test output.
void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.choice;
}

class ReadCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ReadCommand, WritesItsTitleAsksWhatItNeedsAndReportsTheStatus)
{
    const CommandCase &c = GetParam();
    // The input is PC 3, then the choice, then PLU number 77 only for commands that ask for one,
    // then -1 to leave.
    const std::string input = "3\n" + c.choice + (c.asks_key ? " 77" : "") + "\n-1\n";
    // The double answers status 6, shown as DISK READ ERROR with a bell; no record is patched in,
    // so no record lines are printed.
    const PluRun run = run_with_double(input, {script_line(c.op, 6)});
    EXPECT_EQ(run.result.out, session_text(3, {line(c.title) + (c.asks_key ? plu_prompt : "") +
                                                 status_line("DISK READ ERROR ", "6", true)}));
    ASSERT_EQ(run.calls.size(), 1u);
    const DoubleCall &call = run.calls[0];
    EXPECT_EQ(call.op, c.op);
    EXPECT_EQ(call.mode(), 1u);
    EXPECT_EQ(call.pc_number(), 3u);
    // Mode 1, PC 3, selector 52 and a zero part offset and length are the same for every command
    // here, and bytes 4 to 29 of the block must all be zero.
    EXPECT_EQ(call.selector(), 52u);
    EXPECT_EQ(call.part_offset(), 0u);
    EXPECT_EQ(call.part_length(), 0u);
    for (std::size_t i = 4; i < 30; ++i)
        EXPECT_EQ(call.block[i], 0) << "block byte " << i;
    // This is the session's first request, so the buffer is all zero apart from the key, which is
    // 77 only when the command asked for it.
    Record expected = zero_record();
    if (c.asks_key)
        put_key(expected, "00000000000077");
    EXPECT_EQ(call.record, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReadCommand,
    ::testing::Values(CommandCase{"20", " extended READ ", true, "epluread"},
                      CommandCase{"21", " V7 extented START ", true, "eplustart"},
                      CommandCase{"22", "V7  extented READ NEXT ", false, "eplureadnext"},
                      CommandCase{"23", "V7  extended READ PREV ", false, "eplureadprev"},
                      CommandCase{"25", "V7  extended DELETE PLU ", true, "epludelete"},
                      CommandCase{"27", "V7  extented READ LAST ", false, "eplureadlast"}));

// Key at 0 to 6, bytes 7 and 8 (printed as department 0301), POS name at 49 and price at 73. Every
// byte from 300 on holds its index modulo 256, so bytes no field covers can be seen to pass
// through unchanged.
Record sample_record(const std::string &key, const std::string &name, std::uint32_t price)
{
    Record r = zero_record();
    put_key(r, key);
    r[7] = 0x03;
    r[8] = 0x01;
    put_text(r, 49, name);
    put32(r, 73, price);
    for (std::size_t i = 300; i < 512; ++i)
        r[i] = static_cast<unsigned char>(i);  // bytes no field names must travel untouched
    return r;
}

// The printout of sample_record. second_price is 0 because byte 126 lies below 300. Each counter
// is a little-endian read of index bytes: bytes 358 to 361 hold 0x66 to 0x69, since 358 mod 256 =
// 102 = 0x66.
ShownPlu sample_shown(const std::string &key, const std::string &name, long price)
{
    ShownPlu s;
    s.key = key;
    s.name = name;
    s.department = "0301";
    s.price = price;
    s.day_qty = static_cast<long>(0x69686766);  // bytes 358-361 as filled above
    s.day_revenue = static_cast<long>(0x6D6C6B6A);
    // Bytes 438 to 441 give 0xB9B8B7B6, whose top bit is set; subtracting 2^32 gives the negative
    // signed 32-bit value that is printed.
    s.year_qty = static_cast<long>(0xB9B8B7B6u) - 4294967296L;
    s.year_revenue = static_cast<long>(0xBDBCBBBAu) - 4294967296L;
    return s;
}

TEST(ReadNext, StraightAfterStartUpSendsTheZeroFilledBuffer)
{
    // Without a script nothing patches the buffer, so the zero buffer from start-up is what is
    // sent.
    const PluRun run = run_with_double("0\n22\n-1\n");
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].record, zero_record());
}

TEST(Browse, NextPreviousAndLastSendTheBufferAsThePreviousRequestLeftIt)
{
    const Record first = sample_record("00000000001000", "FIRST", 100);
    const Record second = sample_record("00000000002000", "SECOND", 200);
    Record left_by_failure = second;
    left_by_failure[200] = 0xEE;  // a failing call may still change the buffer
    const Record last = sample_record("00000000009000", "LAST", 900);

    // The steps are read 1000, next, previous (which fails), next, and last. Each call must send
    // exactly the buffer the double left after the call before.
    const PluRun run = run_with_double("0\n20 1000\n22\n23\n22\n27\n-1\n",
                                       {script_line("epluread", 0, &first), script_line("eplureadnext", 0, &second),
                                        script_line("eplureadprev", 1, &left_by_failure),
                                        script_line("eplureadnext", 0, &last), script_line("eplureadlast", 0)});
    ASSERT_EQ(run.calls.size(), 5u);
    Record keyed = zero_record();
    put_key(keyed, "00000000001000");
    EXPECT_EQ(run.calls[0].record, keyed);
    EXPECT_EQ(run.calls[1].record, first);
    EXPECT_EQ(run.calls[2].record, second);
    // The failed previous still changed byte 200, and the following next sends that change on.
    EXPECT_EQ(run.calls[3].record, left_by_failure);
    EXPECT_EQ(run.calls[4].record, last);

    // The failed previous prints only its status line. READ LAST is answered without a record, so
    // it prints LAST again from the unchanged buffer.
    EXPECT_EQ(run.result.out,
              session_text(0, {line(" extended READ ") + plu_prompt + status_line("OK ", "0", false) +
                                   record_text(sample_shown("00000000001000", "FIRST", 100)),
                               line("V7  extented READ NEXT ") + status_line("OK ", "0", false) +
                                   record_text(sample_shown("00000000002000", "SECOND", 200)),
                               line("V7  extended READ PREV ") + status_line("NOT FOUND  ", "1", true),
                               line("V7  extented READ NEXT ") + status_line("OK ", "0", false) +
                                   record_text(sample_shown("00000000009000", "LAST", 900)),
                               line("V7  extented READ LAST ") + status_line("OK ", "0", false) +
                                   record_text(sample_shown("00000000009000", "LAST", 900))}));
}

TEST(Start, ZeroesTheWholeBufferBeforeTakingTheKey)
{
    const Record junk = sample_record("00000000004444", "JUNK", 4);
    // A read first leaves JUNK in the buffer; start must still send a buffer that is zero except
    // for key 12.
    const PluRun run = run_with_double("0\n20 4444\n21 12\n-1\n", {script_line("epluread", 0, &junk)});
    ASSERT_EQ(run.calls.size(), 2u);
    Record expected = zero_record();
    put_key(expected, "00000000000012");
    EXPECT_EQ(run.calls[1].op, "eplustart");
    EXPECT_EQ(run.calls[1].record, expected);
}

TEST(Read, KeepsEveryByteButTheKeyFromTheLastRequest)
{
    const Record found = sample_record("00000000001000", "FOUND", 1);
    const PluRun run = run_with_double("0\n20 1000\n20 55\n-1\n", {script_line("epluread", 0, &found)});
    ASSERT_EQ(run.calls.size(), 2u);
    // The second read sends the found record with only its 7 key bytes replaced.
    Record expected = found;
    put_key(expected, "00000000000055");
    EXPECT_EQ(run.calls[1].record, expected);
}

class Delete : public ::testing::TestWithParam<int> {};

TEST_P(Delete, PrintsOnlyTheStatusLineWhateverTheStatus)
{
    const Record found = sample_record("00000000001000", "GONE", 1);
    const PluRun run = run_with_double("0\n25 1000\n-1\n", {script_line("epludelete", GetParam(), &found)});
    // 308 is 0x134 and is shown as an OK note without a bell; status 1 shows NOT FOUND with a
    // bell. In no case is the record the double returns printed.
    const std::string status = GetParam() == 0 ? status_line("OK ", "0", false)
                                               : GetParam() == 308
                                                     ? status_line("OK, More Mix & Match to update", "134", false)
                                                     : status_line("NOT FOUND  ", "1", true);
    EXPECT_EQ(run.result.out, session_text(0, {line("V7  extended DELETE PLU ") + plu_prompt + status}));
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].op, "epludelete");
    // Of what delete sends, only the 7 key bytes are checked, and they must hold PLU 1000.
    EXPECT_EQ(to_hex(run.calls[0].record.data(), 7), "00000000001000");
}

INSTANTIATE_TEST_SUITE_P(Statuses, Delete, ::testing::Values(0, 1, 308));

} // namespace
