// One record at a time against the exact text it prints: each block type,
// the decoding of every field, and the display mark the next call sees.
#include "dealview_support.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// One table row: the switches passed, the record's fields as changed from Fields{}, and the full
// text dealview must print for that single record.
struct BlockCase {
    std::string name;
    std::vector<std::string> args;
    // Designated initialisers change only the named members; the rest keep the Fields defaults
    // that Shown's defaults mirror.
    Fields fields;
    std::string expected;   // the whole output
};

// gtest prints a parameter through this, so a failing row is shown by its name rather than as raw
// bytes.
std::ostream &operator<<(std::ostream &out, const BlockCase &c)
{
    return out << c.name;
}

// Traced rules the rows rely on. Amounts are hundredths, so 30 shows "$0.30"; with PERCENT they
// are thousandths, so 250 shows "0.250%". amount is read unsigned (0x80000000 gives $21474836.48)
// while min_purch_amt is signed (-100 gives $-1.00). With several type bits, promotion beats
// reduction beats offer for the block, but the switch must still select some type the record
// carries. Offer numbers are two bytes, high first, signed: "0065" is 101, "FFFF" is -1. Packed
// quantities keep only their leading decimal digits: "12F4" gives 12, "00A5" gives 0.
const std::vector<BlockCase> block_cases = {
    // ---- the blocks ----
    {"PromotionActive", {"/p"}, {}, promotion_block({}) + question},
    {"PromotionInactive", {"/p"}, {.active = 0}, promotion_block({.state = "(Inactive)"}) + question},
    {"ActiveIsAnyNonZeroByte", {"/p"}, {.active = 0x80}, promotion_block({}) + question},
    {"ReductionInHundredths", {"/r"}, {.type = rec::REDUCTION, .amount = 30},
     reduction_block({.amount = "$0.30"}) + question},
    {"ReductionInactive", {"/r"}, {.type = rec::REDUCTION, .active = 0},
     reduction_block({.state = "(Inactive)"}) + question},
    {"ReductionPercent250", {"/r"}, {.type = rec::REDUCTION | rec::PERCENT, .amount = 250},
     reduction_block({.amount = "0.250%"}) + question},
    {"ReductionPercent15000", {"/r"}, {.type = rec::REDUCTION | rec::PERCENT, .amount = 15000},
     reduction_block({.amount = "15.000%"}) + question},
    {"ReductionIgnoresLqd", {"/r"}, {.type = rec::REDUCTION | rec::LQD}, reduction_block({}) + question},
    {"Offer", {"/o"}, {.type = rec::OFFER, .amount = 199, .std_price_qty = "0003", .offer_number = "0065"},
     offer_block({.amount = "$1.99", .offer_number = "101", .std_price_qty = "3"}) + question},
    {"OfferInactive", {"/o"}, {.type = rec::OFFER, .active = 0},
     offer_block({.state = "(Inactive)"}) + question},
    {"OfferPercent", {"/o"}, {.type = rec::OFFER | rec::PERCENT, .amount = 10000},
     offer_block({.amount = "10.000%"}) + question},
    {"OfferLqd", {"/o"}, {.type = rec::OFFER | rec::LQD, .amount = 50, .msu_qty = "0120"},
     lqd_offer_block({.amount = "$0.50", .msu_qty = "120"}) + question},
    {"OfferLqdPercent", {"/o"}, {.type = rec::OFFER | rec::LQD | rec::PERCENT, .amount = 1},
     lqd_offer_block({.amount = "0.001%"}) + question},

    // ---- which block a record with several type bits gets ----
    {"PromotionAndReductionUnderReductionsIsAPromotion", {"/r"}, {.type = rec::PROMOTION | rec::REDUCTION},
     promotion_block({}) + question},
    {"AllThreeUnderOffersIsAPromotion", {"/o"}, {.type = rec::PROMOTION | rec::REDUCTION | rec::OFFER},
     promotion_block({}) + question},
    {"ReductionAndOfferUnderOffersIsAReduction", {"/o"}, {.type = rec::REDUCTION | rec::OFFER},
     reduction_block({}) + question},
    {"NoTypeBitUnderAllIsOnlyTheQuestion", {"/a"}, {.type = 0}, question},
    {"OnlyOtherBitsUnderAllIsOnlyTheQuestion", {"/a"}, {.type = 0x1F}, question},
    {"NoTypeBitUnderReductionsIsNothing", {"/r"}, {.type = 0}, ""},
    {"NoTypeBitUnderTheThreeIsNothing", {"/r", "/o", "/p"}, {.type = rec::PERCENT | rec::LQD}, ""},
    {"ReductionUnderPromotionsIsNothing", {"/p"}, {.type = rec::REDUCTION}, ""},
    {"OfferUnderReductionsIsNothing", {"/r"}, {.type = rec::OFFER}, ""},

    // ---- dates ----
    {"StartDateFirstDigitAIsZero", {"/p"}, {.start_date = "A60601"},
     promotion_block({.start_date = "060601"}) + question},
    {"StartDateFirstDigitFIsFive", {"/p"}, {.start_date = "F60601"},
     promotion_block({.start_date = "560601"}) + question},
    {"StartDateOtherDigitsStay", {"/p"}, {.start_date = "2B0CD1"},
     promotion_block({.start_date = "2B0CD1"}) + question},
    {"EndDateFifthDigitAIsZero", {"/p"}, {.end_date = "2608A1"},
     promotion_block({.end_date = "260801"}) + question},
    {"EndDateFifthDigitFIsFive", {"/p"}, {.end_date = "2608F1"},
     promotion_block({.end_date = "260851"}) + question},
    {"EndDateFirstDigitAStaysA", {"/p"}, {.end_date = "A60831"},
     promotion_block({.end_date = "A60831"}) + question},
    {"EndDateOtherDigitsStay", {"/p"}, {.end_date = "AB0C3E"},
     promotion_block({.end_date = "AB0C3E"}) + question},

    // ---- item number ----
    {"ItemNumberHexDigits", {"/p"}, {.item_number = "ABCDEF01234567"},
     promotion_block({.item_number = "ABCDEF01234567"}) + question},

    // ---- amounts ----
    {"PromotionPrice250", {"/p"}, {.amount = 250}, promotion_block({.amount = "$2.50"}) + question},
    {"PromotionIgnoresPercent", {"/p"}, {.type = rec::PROMOTION | rec::PERCENT, .amount = 250},
     promotion_block({.amount = "$2.50"}) + question},
    {"PromotionPriceAllBitsSetIsUnsigned", {"/p"}, {.amount = 0xFFFFFFFFu},
     promotion_block({.amount = "$42949672.95"}) + question},
    {"ReductionAllBitsSetIsUnsigned", {"/r"}, {.type = rec::REDUCTION, .amount = 0x80000000u},
     reduction_block({.amount = "$21474836.48"}) + question},
    {"PercentAllBitsSetIsUnsigned", {"/r"}, {.type = rec::REDUCTION | rec::PERCENT, .amount = 0xFFFFFFFFu},
     reduction_block({.amount = "4294967.295%"}) + question},
    {"MinPurchAmtMinus100", {"/p"}, {.min_purch_amt = -100},
     promotion_block({.min_purch_amt = "$-1.00"}) + question},
    {"MinPurchAmtAndCc", {"/r"}, {.type = rec::REDUCTION, .min_purch_amt = 2000, .min_purch_cc = 1},
     reduction_block({.min_purch_amt = "$20.00", .min_purch_cc = "1"}) + question},
    {"MinPurchCcIsUnsigned", {"/o"}, {.type = rec::OFFER, .min_purch_cc = 0xFF},
     offer_block({.min_purch_cc = "255"}) + question},
    {"MinPurchAmtMostNegative", {"/p"}, {.min_purch_amt = INT32_MIN},
     promotion_block({.min_purch_amt = "$-21474836.48"}) + question},

    // ---- offer number ----
    {"OfferNumberHighByteFirst", {"/o"}, {.type = rec::OFFER, .offer_number = "0102"},
     offer_block({.offer_number = "258"}) + question},
    {"OfferNumberAllBitsSetIsMinusOne", {"/o"}, {.type = rec::OFFER, .offer_number = "FFFF"},
     offer_block({.offer_number = "-1"}) + question},
    {"OfferNumberMostNegative", {"/o"}, {.type = rec::OFFER, .offer_number = "8000"},
     offer_block({.offer_number = "-32768"}) + question},

    // ---- packed quantities ----
    {"MsuQtyStopsAtALetter", {"/p"}, {.msu_qty = "00A5"}, promotion_block({.msu_qty = "0"}) + question},
    {"MsuQty0120", {"/p"}, {.msu_qty = "0120"}, promotion_block({.msu_qty = "120"}) + question},
    {"MsuQtyLeadingDigitsOnly", {"/r"}, {.type = rec::REDUCTION, .msu_qty = "12F4"},
     reduction_block({.msu_qty = "12"}) + question},
    {"MsuQtyFourDigits", {"/p"}, {.msu_qty = "9999"}, promotion_block({.msu_qty = "9999"}) + question},
    {"StdPriceQtyStopsAtALetter", {"/o"}, {.type = rec::OFFER, .std_price_qty = "3B00"},
     offer_block({.std_price_qty = "3"}) + question},
    {"StdPriceQtyLetterFirst", {"/o"}, {.type = rec::OFFER, .std_price_qty = "A123"},
     offer_block({.std_price_qty = "0"}) + question},
    {"LimitedQtyFromMsuQty", {"/o"}, {.type = rec::OFFER | rec::LQD, .std_price_qty = "0002", .msu_qty = "0004"},
     lqd_offer_block({.std_price_qty = "2", .msu_qty = "4"}) + question},

    // ---- text fields ----
    // Description and ID fill their widths without a zero byte; the bytes
    // after them (the ID, then std_price_qty "99") must not show.
    {"FullWidthTextStopsAtItsWidth", {"/p"}, {.description = "ABCDEFGHIJKLMNOP", .promo_id = "WXYZ",
                                              .std_price_qty = "3939"},
     promotion_block({.description = "ABCDEFGHIJKLMNOP", .promo_id = "WXYZ"}) + question},
    {"DescriptionEndsAtAnEarlyZeroByte", {"/r"},
     {.type = rec::REDUCTION, .description = std::string("Tea\0Bag Offer!!", 15), .promo_id = std::string("R\0" "99", 4)},
     reduction_block({.description = "Tea", .promo_id = "R"}) + question},
    {"EmptyTextFields", {"/o"}, {.type = rec::OFFER, .description = "", .promo_id = ""},
     offer_block({.description = ""}) + question},
};

// Each row of block_cases runs through both tests below.
class Block : public ::testing::TestWithParam<BlockCase> {};

// Dates show their hex digits unchanged except in two places: a letter A to F first in the start
// date, or fifth in the end date, shows as 0 to 5. A60601 therefore shows 060601.
TEST_P(Block, PrintsExactly)
{
    const BlockCase &c = GetParam();
    DealviewSession session;
    session.args = c.args;
    // promstart hands out the one record; the next promreadnext finds the script spent and answers
    // 1, which ends the walk.
    session.script = walk_script({make_record(c.fields)});
    const DealviewRun run = run_dealview(session);
    EXPECT_EQ(run.result.out, c.expected);
    // Stderr must stay empty even for rows that print nothing.
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_code, 0);
    // A run that did not finish in time fails here even if its output matched.
    EXPECT_FALSE(run.result.timed_out);
}

// The record goes back to promreadnext as it came, but for the display
// mark, which is '1' exactly when a block was printed.
TEST_P(Block, NextCallGetsTheRecordWithTheDisplayMark)
{
    const BlockCase &c = GetParam();
    DealviewSession session;
    session.args = c.args;
    // Kept so the expected record starts as exactly what the double handed out.
    const Record record = make_record(c.fields);
    session.script = walk_script({record});
    const DealviewRun run = run_dealview(session);
    // Two calls: promstart returned the record and promreadnext was handed it back before failing.
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[1].op, "promreadnext");
    Record expected = record;
    // Every block ends with its "Min purch CC" line and the bare question never contains it, so
    // the expected text tells whether a block was printed and the mark must read '1'.
    if (c.expected.find("Min purch CC") != std::string::npos)
        expected[rec::display_mark] = '1';
    // Compared as hex text so a failure shows which byte differs.
    EXPECT_EQ(to_hex(run.calls[1].record.data(), run.calls[1].record.size()),
              to_hex(expected.data(), expected.size()));
}

// The lambda makes each row's name the test's suffix, so names must stay unique and be valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Records, Block, ::testing::ValuesIn(block_cases),
                         [](const ::testing::TestParamInfo<BlockCase> &test) { return test.param.name; });

// The blocks written out in full once, so that the line layout itself is
// pinned and not only the pieces the table varies.
TEST(BlockLayout, PromotionReductionAndLqdOfferInFull)
{
    // Under /a all three records print, each followed by the question, answered by the default
    // key.
    DealviewSession session;
    session.args = {"/a"};
    // The third record traces the date and number rules. Start A60701 shows 060701 (first digit A
    // to 0). End A609A0 shows A60900 (fifth digit A to 0, first left alone). Offer number 0066
    // shows 102. Its description's zero byte falls in the sixteenth place, ending the text there.
    session.script = walk_script({
        make_record({.amount = 250, .min_purch_amt = 500, .min_purch_cc = 2}),
        make_record({.type = rec::REDUCTION | rec::PERCENT, .amount = 25500,
                     .description = "Laundry 25.5%Off", .promo_id = "R003", .active = 0}),
        make_record({.type = rec::OFFER | rec::LQD, .start_date = "A60701", .end_date = "A609A0", .amount = 50,
                     .description = std::string("Crisps LQD Deal\0", 16), .promo_id = "O102",
                     .std_price_qty = "0002", .msu_qty = "0004", .offer_number = "0066"}),
    });
    const DealviewRun run = run_dealview(session);
    // The reduction reads (Inactive) because active is 0, and 25500 thousandths shows 25.500%;
    // untouched fields show the Fields defaults, such as Qty (msu) 2.
    EXPECT_EQ(run.result.out,
              "Promotion: (Active)\n"
              "Item number    = 05045678000039\n"
              "Start date     = 260601\n"
              "End date       = 260831\n"
              "Promo price    = $2.50\n"
              "Promo desc     = Cola Summer Deal\n"
              "Promo ID       = P001\n"
              "Qty (msu)      = 2\n"
              "Min purch amt  = $5.00\n"
              "Min purch CC   = 2\n"
              "Continue - Y or N\n"
              "\n"
              "Reduction: (Inactive)\n"
              "Item number    = 05045678000039\n"
              "Start date     = 260601\n"
              "End date       = 260831\n"
              "Reduct amt     = 25.500%\n"
              "Reduct desc    = Laundry 25.5%Off\n"
              "Reduct ID      = R003\n"
              "Qty (msu)      = 2\n"
              "Min purch amt  = $0.00\n"
              "Min purch CC   = 0\n"
              "Continue - Y or N\n"
              "\n"
              "Offer - LQD: (Active)\n"
              "Item number    = 05045678000039\n"
              "Start date     = 060701\n"
              "End date       = A60900\n"
              "Offer desc     = Crisps LQD Deal\n"
              "Offer Number   = 102\n"
              "Reduct amt     = $0.50\n"
              "Qty: std price = 2\n"
              "Limited qty    = 4\n"
              "Min purch amt  = $0.00\n"
              "Min purch CC   = 0\n"
              "Continue - Y or N\n"
              "\n");
    EXPECT_EQ(run.result.exit_code, 0);
}

} // namespace
