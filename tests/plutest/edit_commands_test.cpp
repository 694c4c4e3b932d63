// Update, insert and write part: the record image and block the library
// receives, and what the console shows.
#include "plutest_session.h"

#include <gtest/gtest.h>

namespace {

// ---- insert ---------------------------------------------------------------

struct InsertCase {
    // The label names the case in gtest output through PrintTo below.
    std::string label;
    std::string typed;  // filler, new fields, price, department, name, key
    // The full 512-byte image the library must receive for this input.
    Record expected;
};

void PrintTo(const InsertCase &c, std::ostream *os)
{
    *os << c.label;
}

// The image insert should send: the filler everywhere, then the fields.
Record insert_image(unsigned char filler, std::uint32_t new_fields, std::uint32_t price, unsigned char dept_high,
                    unsigned char dept_low, const std::string &name, const std::string &key)
{
    // Every byte starts as the filler, so any byte the insert does not set must come back as the
    // filler.
    Record r(512, filler);
    put_key(r, key);
    r[7] = dept_high;
    r[8] = dept_low;
    // The name is copied with one zero byte after it into both the field at 9 and the one at 49.
    // The bytes after that zero keep the filler.
    put_text(r, 9, name + std::string(1, '\0'));
    put_text(r, 49, name + std::string(1, '\0'));
    // The price is a 32-bit field at 73. Byte 94 is expected to be 1 whatever is typed.
    put32(r, 73, price);
    r[94] = 1;
    put32(r, 143, new_fields);
    // The new fields value is repeated at 482, 486, 490, 494 and 498, the last copy ending at byte
    // 501.
    for (int i = 0; i < 5; ++i)
        put32(r, 482 + 4 * i, new_fields);
    return r;
}

// Sixty N's followed by forty m's: only 19 N's may survive, proving the cut keeps the head of the
// word.
const std::string hundred = std::string(60, 'N') + std::string(40, 'm');

class Insert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(Insert, SendsTheExactRecordImage)
{
    const InsertCase &c = GetParam();
    // "0" answers the PC number prompt, "26" chooses insert, the typed words answer its prompts,
    // and "-1" ends the session. The script makes epluinsert return status 5.
    const PluRun run = run_with_double("0\n26 " + c.typed + "\n-1\n", {script_line("epluinsert", 5)});
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].op, "epluinsert");
    // Comparing as hex makes a mismatch show which byte differs.
    EXPECT_EQ(to_hex(run.calls[0].record.data(), 512), to_hex(c.expected.data(), 512));
    // Insert uses selector 52 and sends no part length.
    EXPECT_EQ(run.calls[0].selector(), 52u);
    EXPECT_EQ(run.calls[0].part_length(), 0u);
    // With status 5 the line reads ALREADY EXISTS and no record printout follows, unlike the
    // success test further down.
    EXPECT_EQ(run.result.out, session_text(0, {line("V7  extended INSERT PLU ") + insert_prompts() + plu_prompt +
                                                 status_line("ALREADY EXISTS PLU ", "5", true)}));
    EXPECT_EQ(run.result.exit_code, 0);
}

// The filler keeps the low 8 bits (256 gives 0, -1 gives 255). The department is read as hex and
// split into high and low bytes by / 256 and % 256 on a signed value. abcde gives 0xBC and 0xDE.
// ffffffff is -1, and -1 / 256 = 0 while -1 % 256 = -1, stored as 0xFF. Words that are not numbers
// read as 0. The key is packed right-aligned to 14 digits.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Insert,
    ::testing::Values(
        InsertCase{"filler 256 is byte 0", "256 7 1234 0301 APPLE 42",
                   insert_image(0x00, 7, 1234, 0x03, 0x01, "APPLE", "00000000000042")},
        InsertCase{"filler -1 is byte 255", "-1 0 99 095f PEAR 1",
                   insert_image(0xFF, 0, 99, 0x09, 0x5F, "PEAR", "00000000000001")},
        InsertCase{"department abcde", "17 1 2 abcde X 5",
                   insert_image(17, 1, 2, 0xBC, 0xDE, "X", "00000000000005")},
        InsertCase{"department ffffffff", "170 3 4 ffffffff Y 6",
                   insert_image(170, 3, 4, 0x00, 0xFF, "Y", "00000000000006")},
        InsertCase{"department 0x1234", "1 1 1 0x1234 Z 7",
                   insert_image(1, 1, 1, 0x12, 0x34, "Z", "00000000000007")},
        // -100 in hex is -256: -256 / 256 = -1 and -256 % 256 = 0.
        InsertCase{"negative department", "1 1 1 -100 Z 7",
                   insert_image(1, 1, 1, 0xFF, 0x00, "Z", "00000000000007")},
        InsertCase{"unsigned wrap", "2 -1 4294967296 0 W 8",
                   insert_image(2, 0xFFFFFFFFu, 0, 0x00, 0x00, "W", "00000000000008")},
        InsertCase{"name of 19 fits", "3 0 0 0 ABCDEFGHIJKLMNOPQRS 9",
                   insert_image(3, 0, 0, 0, 0, "ABCDEFGHIJKLMNOPQRS", "00000000000009")},
        InsertCase{"name of 20 is cut to 19", "3 0 0 0 ABCDEFGHIJKLMNOPQRST 9",
                   insert_image(3, 0, 0, 0, 0, "ABCDEFGHIJKLMNOPQRS", "00000000000009")},
        InsertCase{"name of 100 is cut to 19", "0 5 6 0 " + hundred + " 9",
                   insert_image(0, 5, 6, 0, 0, std::string(19, 'N'), "00000000000009")},
        InsertCase{"words that are no numbers read as 0", "f n p q NAME 3",
                   insert_image(0, 0, 0, 0, 0, "NAME", "00000000000003")}));

TEST(Insert, AShortNameLeavesTheRestOfBothNameFieldsAtTheFiller)
{
    // Filler 204 makes any byte the name copy touched beyond its zero byte visible.
    const PluRun run = run_with_double("0\n26 204 0 0 0 SHORT 1\n-1\n");
    ASSERT_EQ(run.calls.size(), 1u);
    const Record &r = run.calls[0].record;
    EXPECT_EQ(std::string(r.begin() + 9, r.begin() + 15), std::string("SHORT\0", 6));
    EXPECT_EQ(std::string(r.begin() + 49, r.begin() + 55), std::string("SHORT\0", 6));
    // Bytes 15 to 48 follow the name field at 9, and bytes 55 to 68 follow name_in_pos at 49.
    for (int i = 15; i <= 48; ++i)
        EXPECT_EQ(r[static_cast<std::size_t>(i)], 204) << "byte " << i;
    for (int i = 55; i <= 68; ++i)
        EXPECT_EQ(r[static_cast<std::size_t>(i)], 204) << "byte " << i;
}

TEST(Insert, ALongNameWritesNothingPastNameInPos)
{
    // One hundred Q's with filler 85 and price 4294967295 check that the 19-character cut plus its
    // zero byte stops at byte 68.
    const PluRun run = run_with_double("0\n26 85 0 4294967295 0 " + std::string(100, 'Q') + " 1\n-1\n");
    ASSERT_EQ(run.calls.size(), 1u);
    const Record &r = run.calls[0].record;
    EXPECT_EQ(r[68], 0);                              // the zero byte ends the 19 characters
    EXPECT_EQ(r[28], 0);                              // and the copy in name
    for (int i = 69; i <= 72; ++i)
        EXPECT_EQ(r[static_cast<std::size_t>(i)], 85) << "byte " << i;
    EXPECT_EQ(get32(r, 73), 0xFFFFFFFFu);             // the price typed before the name
    // The rest of the long word is dropped: -1 ends the session.
    EXPECT_EQ(run.result.exit_code, 0);
    // One key wait means only the insert ran. A leftover tail read as a choice would have added an
    // illegal-choice wait.
    EXPECT_EQ(run.result.waits_seen, 1);
}

TEST(Insert, OnSuccessShowsTheRecordTheLibraryLeft)
{
    // Status 0 prints OK and then the record. The typed hex department 0301 comes back as "0301",
    // and key 1234 is padded to 14 digits.
    const PluRun run = run_with_double("0\n26 0 1 250 0301 BREAD 1234\n-1\n", {script_line("epluinsert", 0)});
    ShownPlu shown;
    shown.key = "00000000001234";
    shown.name = "BREAD";
    shown.department = "0301";
    shown.price = 250;
    EXPECT_EQ(run.result.out, session_text(0, {line("V7  extended INSERT PLU ") + insert_prompts() + plu_prompt +
                                                 status_line("OK ", "0", false) + record_text(shown)}));
}

// ---- update ---------------------------------------------------------------

Record update_source(unsigned char name0, std::uint32_t price, std::uint32_t second, std::uint32_t new_field)
{
    // The source has key 321, department bytes 01 02, a variable first name byte followed by
    // "PPLE", and the three 32-bit fields the update increments.
    Record r = zero_record();
    put_key(r, "00000000000321");
    r[7] = 0x01;
    r[8] = 0x02;
    r[49] = name0;
    put_text(r, 50, "PPLE");
    put32(r, 73, price);
    put32(r, 126, second);
    put32(r, 143, new_field);
    for (std::size_t i = 261; i < 512; ++i)
        r[i] = 0x5A;  // beyond the written part, still sent as read
    return r;
}

// Bytes 358-445 hold 0x5A5A5A5A in every counter of update_source().
ShownPlu update_shown(const std::string &key, const std::string &name, long price, long second)
{
    // The department shows as "0102" from bytes 0x01 and 0x02 set in update_source.
    ShownPlu shown;
    shown.key = key;
    shown.name = name;
    shown.department = "0102";
    shown.price = price;
    shown.second_price = second;
    shown.day_qty = shown.day_revenue = shown.year_qty = shown.year_revenue = 0x5A5A5A5AL;
    return shown;
}

struct UpdateCase {
    // name0, price, second and new_field seed the record read. The shown_ fields are what the
    // printout must show after each has been increased by one.
    std::string label;
    unsigned char name0;
    std::uint32_t price, second, new_field;
    std::string shown_name;
    long shown_price, shown_second;
};

void PrintTo(const UpdateCase &c, std::ostream *os)
{
    *os << c.label;
}

class Update : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(Update, AddsOneToTheFieldsAndWritesThe261ByteHead)
{
    const UpdateCase &c = GetParam();
    const Record read = update_source(c.name0, c.price, c.second, c.new_field);
    // "24 321" chooses update for key 321. The script answers the read with the source record and
    // the write part with status 0.
    const PluRun run = run_with_double("0\n24 321\n-1\n",
                                       {script_line("epluread", 0, &read), script_line("epluwritepart", 0)});
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[0].op, "epluread");
    // The read that fetches the record sends no part length. Only the following write part sets
    // offset 0 and length 261, which covers bytes 0 to 260 and stops where the 0x5A tail begins.
    EXPECT_EQ(run.calls[0].part_length(), 0u);
    const DoubleCall &write = run.calls[1];
    EXPECT_EQ(write.op, "epluwritepart");
    EXPECT_EQ(write.selector(), 52u);
    EXPECT_EQ(write.part_offset(), 0u);
    EXPECT_EQ(write.part_length(), 261u);

    // Only the four incremented fields may differ. The tail from byte 261 must still be sent
    // exactly as read.
    Record expected = read;
    // The cast wraps: a name byte of 255 plus one becomes 0.
    expected[49] = static_cast<unsigned char>(c.name0 + 1);
    put32(expected, 73, c.price + 1u);
    put32(expected, 126, c.second + 1u);
    put32(expected, 143, c.new_field + 1u);
    EXPECT_EQ(to_hex(write.record.data(), 512), to_hex(expected.data(), 512));

    const ShownPlu shown = update_shown("00000000000321", c.shown_name, c.shown_price, c.shown_second);
    EXPECT_EQ(run.result.out, session_text(0, {line("V7  extended UPDTATE PLU name and price ") + plu_prompt +
                                                 status_line("OK ", "0", false) + record_text(shown)}));
}

// With name byte 255 the name becomes a zero byte and prints empty. 0xFFFFFFFF + 1 wraps to 0, and
// 0x7FFFFFFF + 1 is 0x80000000, which prints as the signed -2147483648.
INSTANTIATE_TEST_SUITE_P(
    Increments, Update,
    ::testing::Values(UpdateCase{"plain", 'A', 100, 90, 7, "BPPLE", 101, 91},
                      UpdateCase{"name byte 255 wraps to 0", 255, 5, 6, 0, "", 6, 7},
                      UpdateCase{"32-bit wrap", 'a', 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu, "bPPLE", 0,
                                 -2147483648L}));

TEST(Update, AFailedWriteIsReportedAndTheRecordShownAnyway)
{
    // Write status 7 is reported as DISK WRITE ERROR, yet the incremented record (price 2, second
    // 3) is still printed.
    const Record read = update_source('A', 1, 2, 3);
    const PluRun run = run_with_double("0\n24 321\n-1\n",
                                       {script_line("epluread", 0, &read), script_line("epluwritepart", 7)});
    const ShownPlu shown = update_shown("00000000000321", "BPPLE", 2, 3);
    EXPECT_EQ(run.result.out, session_text(0, {line("V7  extended UPDTATE PLU name and price ") + plu_prompt +
                                                 status_line("DISK WRITE ERROR ", "7", true) + record_text(shown)}));
}

TEST(Update, AFailedReadGivesOnlyTheStatusLineAndNoWrite)
{
    // A read failing with status 1 prints only NOT FOUND. The following "22" shows no write was
    // sent and the part length stayed 0.
    const PluRun run = run_with_double("0\n24 321\n22\n-1\n", {script_line("epluread", 1)});
    EXPECT_EQ(run.result.out,
              session_text(0, {line("V7  extended UPDTATE PLU name and price ") + plu_prompt +
                                   status_line("NOT FOUND  ", "1", true),
                               line("V7  extented READ NEXT ") + status_line("NOT FOUND  ", "1", true)}));
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[0].op, "epluread");
    EXPECT_EQ(run.calls[1].op, "eplureadnext");  // no write came between
    EXPECT_EQ(run.calls[1].part_length(), 0u);   // and the length was not set
}

TEST(Update, PartLengthIsCarriedByLaterRequestsUntilAWritePartClearsIt)
{
    const Record read = update_source('A', 1, 2, 3);
    // The calls are: read, write part, read, read next, failed update read, delete, write part,
    // read. The update's write part sets length 261, and every later request carries it, the
    // failed update included. The second write part sends offset 49 and length 20 and then clears
    // both, so the final read has 0 and 0. Every call uses selector 52 and mode 1.
    const PluRun run = run_with_double("0\n24 321\n20 321\n22\n24 9\n25 9\n28 9\n20 9\n-1\n",
                                       {script_line("epluread", 0, &read), script_line("epluwritepart", 0),
                                        script_line("epluread", 0), script_line("eplureadnext", 1),
                                        script_line("epluread", 1),  // a failed update leaves it as it was
                                        script_line("epludelete", 0), script_line("epluwritepart", 0),
                                        script_line("epluread", 0)});
    ASSERT_EQ(run.calls.size(), 8u);
    const unsigned lengths[] = {0, 261, 261, 261, 261, 261, 20, 0};
    const unsigned offsets[] = {0, 0, 0, 0, 0, 0, 49, 0};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(run.calls[i].part_length(), lengths[i]) << "call " << i << " " << run.calls[i].op;
        EXPECT_EQ(run.calls[i].part_offset(), offsets[i]) << "call " << i << " " << run.calls[i].op;
        EXPECT_EQ(run.calls[i].selector(), 52u);
        EXPECT_EQ(run.calls[i].mode(), 1u);
    }
}

// ---- write part -----------------------------------------------------------

TEST(WritePart, SendsTheNewNameWithOffset49AndLength20OverTheBufferAsItWas)
{
    const Record read = update_source('A', 1, 2, 3);
    // Reading 321 first fills the buffer that "28 4011" then changes.
    const PluRun run = run_with_double("0\n20 321\n28 4011\n-1\n",
                                       {script_line("epluread", 0, &read), script_line("epluwritepart", 0)});
    ASSERT_EQ(run.calls.size(), 2u);
    const DoubleCall &write = run.calls[1];
    EXPECT_EQ(write.op, "epluwritepart");
    EXPECT_EQ(write.part_offset(), 49u);
    EXPECT_EQ(write.part_length(), 20u);
    EXPECT_EQ(write.selector(), 52u);

    // Write part replaces the key with 4011 and bytes 49 to 68 with the fixed 20-byte name, and
    // leaves every other byte as read. The prices shown stay 1 and 2, not incremented.
    Record expected = read;
    put_key(expected, "00000000004011");
    put_text(expected, 49, std::string("*write part* V7    \0", 20));
    EXPECT_EQ(to_hex(write.record.data(), 512), to_hex(expected.data(), 512));

    const ShownPlu shown = update_shown("00000000004011", "*write part* V7    ", 1, 2);
    const ShownPlu read_shown = update_shown("00000000000321", "APPLE", 1, 2);
    const std::string read_step = line(" extended READ ") + plu_prompt + status_line("OK ", "0", false);
    EXPECT_EQ(run.result.out,
              session_text(0, {read_step + record_text(read_shown),
                               line(" WRITE PART - changing plu POS name to '*write part*' ") + plu_prompt +
                                   status_line("OK ", "0", false) + record_text(shown)}));
}

TEST(WritePart, OnFailureShowsNoRecordAndStillClearsThePart)
{
    // A write part failing with status 1 prints NOT FOUND and no record. The next request still
    // goes out with offset and length cleared.
    const PluRun run = run_with_double("0\n28 1\n22\n-1\n", {script_line("epluwritepart", 1)});
    EXPECT_EQ(run.result.out,
              session_text(0, {line(" WRITE PART - changing plu POS name to '*write part*' ") + plu_prompt +
                                   status_line("NOT FOUND  ", "1", true),
                               line("V7  extented READ NEXT ") + status_line("NOT FOUND  ", "1", true)}));
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[1].part_offset(), 0u);
    EXPECT_EQ(run.calls[1].part_length(), 0u);
    // The changed buffer is sent on as it is.
    EXPECT_EQ(std::string(run.calls[1].record.begin() + 49, run.calls[1].record.begin() + 69),
              std::string("*write part* V7    \0", 20));
}

} // namespace
