// The PLU number prompt's packing and the record printout.
#include "plutest_session.h"

#include <gtest/gtest.h>

namespace {

struct KeyCase {
    std::string typed;
    // The key is 14 hex digits packed into bytes 0 to 6.
    std::string key_hex;  // the 7 key bytes sent
    std::string printed;  // the 14 digits printed back
};

// PrintTo cuts the case name to 20 characters so the 10000-character words do not flood the
// output.
void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.typed.substr(0, 20) << (c.typed.size() > 20 ? "..." : "");
}

class KeyEntry : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyEntry, PacksTheWordRightAlignedAndPrintsItBack)
{
    const KeyCase &c = GetParam();
    // The double answers OK and leaves the buffer, so the key is shown back.
    const PluRun run = run_with_double("0\n20 " + c.typed + "\n-1\n", {script_line("epluread", 0)});
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(to_hex(run.calls[0].record.data(), 7), c.key_hex);
    // Clearing the seven key bytes and comparing against a zero record proves the prompt touched
    // nothing else.
    Record rest = run.calls[0].record;
    for (int i = 0; i < 7; ++i)
        rest[static_cast<std::size_t>(i)] = 0;
    EXPECT_EQ(rest, zero_record()) << "only the key bytes change";

    ShownPlu shown;
    shown.key = c.printed;
    shown.department = "0000";
    EXPECT_EQ(run.result.out, session_text(0, {line(" extended READ ") + plu_prompt +
                                                 status_line("OK ", "0", false) + record_text(shown)}));
    EXPECT_EQ(run.result.exit_code, 0);
}

// Words are packed right-aligned with leading zeros. Longer words keep their first 14 characters.
// Letters are case-insensitive and print back in upper case. 'x' gives nibble 1 by the same
// arithmetic as the G comment: 0x78 - 0x30 - 7 = 0x41, low four bits 1.
INSTANTIATE_TEST_SUITE_P(
    Words, KeyEntry,
    ::testing::Values(KeyCase{"123", "00000000000123", "00000000000123"},
                      KeyCase{"abc", "00000000000abc", "00000000000ABC"},
                      KeyCase{"ABC", "00000000000abc", "00000000000ABC"},
                      KeyCase{"1234567890123456", "12345678901234", "12345678901234"},
                      KeyCase{"12345678901234", "12345678901234", "12345678901234"},
                      KeyCase{"1234567890123", "01234567890123", "01234567890123"},
                      KeyCase{"12G", "00000000000120", "00000000000120"},  // G - 7 is 0x40: nibble 0
                      KeyCase{"7", "00000000000007", "00000000000007"},
                      KeyCase{std::string(10000, '9'), "99999999999999", "99999999999999"},
                      KeyCase{"5" + std::string(9999, 'x'), "51111111111111", "51111111111111"}));

TEST(KeyEntry, TheRestOfALongWordIsDroppedNotReadAsTheNextChoice)
{
    // Were the tail left, "20" in it would be read as the next choice.
    const std::string word = std::string(13, '1') + "2" + std::string(5000, '0') + "20";
    // Only "11111111111112" is packed. The unscripted double answers NOT FOUND, and "-1" is the
    // next choice.
    const PluRun run = run_with_double("0\n20 " + word + "\n-1\n");
    EXPECT_EQ(run.result.out,
              session_text(0, {line(" extended READ ") + plu_prompt + status_line("NOT FOUND  ", "1", true)}));
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(to_hex(run.calls[0].record.data(), 7), "11111111111112");
}

TEST(KeyEntry, TheWordMayStandOnALineOfItsOwn)
{
    // Blank lines and spaces before and after the word are skipped.
    const PluRun run = run_with_double("0\n20\n\n   42   \n-1\n");
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(to_hex(run.calls[0].record.data(), 7), "00000000000042");
    EXPECT_EQ(run.result.exit_code, 0);
}

struct ShowCase {
    std::string name;
    Record record;
    // printed is the expected three-line text for record.
    std::string printed;
};

void PrintTo(const ShowCase &c, std::ostream *os)
{
    *os << c.name;
}

// Department bytes 0x09 0x5F print as the upper-case hex "095F".
ShowCase department_case()
{
    Record r = zero_record();
    put_key(r, "00000000000001");
    r[7] = 0x09;
    r[8] = 0x5F;
    ShownPlu s;
    s.key = "00000000000001";
    s.department = "095F";
    return {"department 09 5F", r, record_text(s)};
}

ShowCase all_bits_price_case()
{
    Record r = zero_record();
    put_key(r, "00000000000001");
    // Prices print as signed: 0xFFFFFFFF shows -1 and 0x80000000 shows -2147483648.
    put32(r, 73, 0xFFFFFFFFu);
    put32(r, 126, 0x80000000u);
    ShownPlu s;
    s.key = "00000000000001";
    s.department = "0000";
    s.price = -1;
    s.second_price = -2147483648L;
    return {"price all bits set", r, record_text(s)};
}

ShowCase full_name_case()
{
    Record r = zero_record();
    put_key(r, "00000000000001");
    // A 20-byte name with no zero byte prints all 20 characters and stops there, so "XYZ" at 69
    // never shows.
    put_text(r, 49, "ABCDEFGHIJKLMNOPQRST");  // 20 characters, no zero byte
    put_text(r, 69, "XYZ");                   // must not show
    ShownPlu s;
    s.key = "00000000000001";
    s.department = "0000";
    s.name = "ABCDEFGHIJKLMNOPQRST";
    return {"name_in_pos without a zero byte", r, record_text(s)};
}

ShowCase short_name_case()
{
    Record r = zero_record();
    put_key(r, "00000000000001");
    put_text(r, 49, std::string("MILK\0XYZ", 8));
    ShownPlu s;
    s.key = "00000000000001";
    s.department = "0000";
    s.name = "MILK";
    return {"name_in_pos ended by a zero byte", r, record_text(s)};
}

ShowCase every_field_case()
{
    Record r = zero_record();
    put_key(r, "0501234500001f");
    // The lower-case f in the key prints upper case. Day quantity and revenue sit at 358 and 362,
    // year quantity and revenue at 438 and 442, and revenue is signed (-747).
    r[7] = 0xAB;
    r[8] = 0xCD;
    put_text(r, 49, "BREAD");
    put32(r, 73, 249);
    put32(r, 126, 199);
    put32(r, 358, 3);
    put32(r, 362, static_cast<std::uint32_t>(-747));
    put32(r, 438, 2147483647u);
    put32(r, 442, 123456);
    ShownPlu s;
    s.key = "0501234500001F";
    s.department = "ABCD";
    s.name = "BREAD";
    s.price = 249;
    s.second_price = 199;
    s.day_qty = 3;
    s.day_revenue = -747;
    s.year_qty = 2147483647;
    s.year_revenue = 123456;
    return {"every printed field", r, record_text(s)};
}

class ShowPlu : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowPlu, PrintsTheThreeLinesOfTheRecordTheLibraryLeft)
{
    const ShowCase &c = GetParam();
    // Key 1 is read, and the double hands back the case's record for printing.
    const PluRun run = run_with_double("0\n20 1\n-1\n", {script_line("epluread", 0, &c.record)});
    EXPECT_EQ(run.result.out,
              session_text(0, {line(" extended READ ") + plu_prompt + status_line("OK ", "0", false) + c.printed}));
}

INSTANTIATE_TEST_SUITE_P(Records, ShowPlu,
                         ::testing::Values(department_case(), all_bits_price_case(), full_name_case(),
                                           short_name_case(), every_field_case()));

TEST(ShowPlu, LiteralTextOfAPrintout)
{
    // The helper's layout spelled out once in full.
    ShownPlu s;
    // Every field differs so a swapped field shows in the literal text.
    s.key = "00000000000123";
    s.name = "NAME";
    s.department = "0301";
    s.price = 1;
    s.second_price = 2;
    s.day_qty = 3;
    s.day_revenue = 4;
    s.year_qty = 5;
    s.year_revenue = 6;
    EXPECT_EQ(record_text(s), " plu_number=00000000000123  name_in_pos=NAME\n"
                              " department=0301  price =1  second_price =2\n"
                              " day qty=3 day_revenue=4  year qty=5 year_revenue=6 \n");
}

} // namespace
