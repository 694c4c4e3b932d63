#include "show_promotion.h"

#include "byte_fields.h"
#include "console_key.h"
#include "packed_digits.h"
#include "promo_record.h"

#include <cstdio>
#include <cstdlib>

SwitchSet switches;
unsigned char promo_buffer[PROMO_RECORD_SIZE];

namespace {

// The record's packed and big-endian fields turned into what the blocks
// print.  Text fields carry no terminating zero; they are printed with a
// precision.
struct DecodedPromo {
    char item_number[promo::item_number_digits];
    char start_date[promo::date_digits];
    char end_date[promo::date_digits];
    int std_price_qty;
    int msu_qty;
    int offer_number;
};

// The number given by the leading decimal digits of `count` characters;
// the first other character ends it, so "00A5" is 0.
int leading_decimal(const char *text, int count)
{
    int value = 0;
    for (int i = 0; i < count && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

int packed_quantity(const unsigned char *field)
{
    char digits[promo::qty_digits];
    unpack_digits(digits, field, promo::qty_digits);
    return leading_decimal(digits, promo::qty_digits);
}

// One place of each date may hold a digit of A-F; it is shown 17 lower,
// so 'A'-'F' read as '0'-'5'.
void fold_date_digit(char *digit)
{
    if (*digit >= 'A')
        *digit = static_cast<char>(*digit - 17);
}

void decode_promotion(const unsigned char *record, DecodedPromo *out)
{
    unpack_digits(out->item_number, record + promo::item_number, promo::item_number_digits);
    unpack_digits(out->start_date, record + promo::start_date, promo::date_digits);
    fold_date_digit(&out->start_date[0]);
    unpack_digits(out->end_date, record + promo::end_date, promo::date_digits);
    fold_date_digit(&out->end_date[4]);
    out->std_price_qty = packed_quantity(record + promo::std_price_qty);
    out->msu_qty = packed_quantity(record + promo::msu_qty);
    out->offer_number = static_cast<std::int16_t>(get_be16(record + promo::offer_number));
}

bool is_selected(unsigned char type, const SwitchSet &set)
{
    return ((type & promo::REDUCTION) && set.reductions) || ((type & promo::OFFER) && set.offers) ||
           ((type & promo::PROMOTION) && set.promotions) || set.all;
}

const char *text_field(const unsigned char *record, int offset)
{
    return reinterpret_cast<const char *>(record + offset);
}

// Amounts are scaled by multiplying with the constant, never by dividing.
double hundredths(double value)
{
    return value * 0.01;
}

double thousandths(double value)
{
    return value * 0.001;
}

void print_head(const char *title, const unsigned char *record, const DecodedPromo &decoded)
{
    std::fputs(title, stdout);
    std::fputs(record[promo::active] ? "(Active)\n" : "(Inactive)\n", stdout);
    std::printf("Item number    = %.14s\n", decoded.item_number);
    std::printf("Start date     = %.6s\n", decoded.start_date);
    std::printf("End date       = %.6s\n", decoded.end_date);
}

// Reductions and offers: a price in hundredths, or a percentage in
// thousandths when the PERCENT bit is set.
void print_reduct_amount(const unsigned char *record)
{
    const double amount = get_le32(record + promo::amount);
    if (record[promo::type_flags] & promo::PERCENT)
        std::printf("Reduct amt     = %.3f%%\n", thousandths(amount));
    else
        std::printf("Reduct amt     = $%.2f\n", hundredths(amount));
}

void print_promotion_block(const unsigned char *record, const DecodedPromo &decoded)
{
    print_head("Promotion: ", record, decoded);
    std::printf("Promo price    = $%.2f\n", hundredths(get_le32(record + promo::amount)));
    std::printf("Promo desc     = %.16s\n", text_field(record, promo::description));
    std::printf("Promo ID       = %.4s\n", text_field(record, promo::promo_id));
    std::printf("Qty (msu)      = %d\n", decoded.msu_qty);
}

void print_reduction_block(const unsigned char *record, const DecodedPromo &decoded)
{
    print_head("Reduction: ", record, decoded);
    print_reduct_amount(record);
    std::printf("Reduct desc    = %.16s\n", text_field(record, promo::description));
    std::printf("Reduct ID      = %.4s\n", text_field(record, promo::promo_id));
    std::printf("Qty (msu)      = %d\n", decoded.msu_qty);
}

void print_offer_block(const unsigned char *record, const DecodedPromo &decoded)
{
    const bool lqd = record[promo::type_flags] & promo::LQD;
    print_head(lqd ? "Offer - LQD: " : "Offer: ", record, decoded);
    std::printf("Offer desc     = %.16s\n", text_field(record, promo::description));
    std::printf("Offer Number   = %d\n", decoded.offer_number);
    print_reduct_amount(record);
    std::printf("Qty: std price = %d\n", decoded.std_price_qty);
    if (lqd)
        std::printf("Limited qty    = %d\n", decoded.msu_qty);
}

// The mark tells the library, on the next promreadnext, that this record
// was shown.
void close_block(unsigned char *record)
{
    record[promo::display_mark] = '1';
    std::printf("Min purch amt  = $%.2f\n", hundredths(get_le32_signed(record + promo::min_purch_amt)));
    std::printf("Min purch CC   = %d\n", record[promo::min_purch_cc]);
}

// Asks whether to go on; anything but y or Y ends the program.  A console
// with no key to read gives -1, which ends it too.
void ask_to_continue()
{
    std::printf("Continue - Y or N\n\n");
    int answer = wait_for_key();
    if (answer >= 'A' && answer <= 'Z')
        answer += 'a' - 'A';
    if (answer != 'y')
        std::exit(0);
}

} // namespace

bool print_promotion(unsigned char *record, const SwitchSet &set)
{
    const unsigned char type = record[promo::type_flags];
    if (!is_selected(type, set))
        return false;

    DecodedPromo decoded;
    decode_promotion(record, &decoded);
    // A record may carry several type bits; the first of promotion,
    // reduction, offer decides the block.  None of them: no block at all.
    if (type & promo::PROMOTION)
        print_promotion_block(record, decoded);
    else if (type & promo::REDUCTION)
        print_reduction_block(record, decoded);
    else if (type & promo::OFFER)
        print_offer_block(record, decoded);
    else
        return true;
    close_block(record);
    return true;
}

void show_promotion()
{
    if (print_promotion(promo_buffer, switches))
        ask_to_continue();
}
