// The PLU number prompt and the three-line record printout.
#include "plutest.h"

#include "byte_fields.h"
#include "packed_digits.h"
#include "plu_record.h"

#include <cstdio>
#include <cstring>

namespace {

long field_value(int offset)
{
    return static_cast<long>(get_le32_signed(plu_buffer + offset));
}

} // namespace

void enter_plu_number(unsigned char *record)
{
    // One more than the key's digits for the zero byte; a longer word is
    // read to its end and only its first 14 characters kept.
    static char word[plu::plu_number_digits + 1];
    static char digits[plu::plu_number_digits];

    std::puts("enter  plu number:");
    const std::size_t length = ask_word(word, sizeof word);

    // A short number is right-aligned in a field of zeros.
    const std::size_t pad = plu::plu_number_digits - length;
    std::memset(digits, '0', pad);
    std::memcpy(digits + pad, word, length);
    pack_digits(digits, record + plu::plu_number, plu::plu_number_digits);
}

void show_plu()
{
    static char digits[plu::plu_number_digits];

    unpack_digits(digits, plu_buffer + plu::plu_number, plu::plu_number_digits);
    std::printf(" plu_number=%.14s ", digits);
    // The precision stops at the field's end when it holds no zero byte.
    std::printf(" name_in_pos=%.20s\n", reinterpret_cast<const char *>(plu_buffer + plu::name_in_pos));

    unpack_digits(digits, plu_buffer + plu::department, plu::department_digits);
    std::printf(" department=%.4s ", digits);
    std::printf(" price =%ld ", field_value(plu::price));
    std::printf(" second_price =%ld\n", field_value(plu::second_price));
    std::printf(" day qty=%ld day_revenue=%ld ", field_value(plu::day_qty), field_value(plu::day_revenue));
    std::printf(" year qty=%ld year_revenue=%ld \n", field_value(plu::year_qty), field_value(plu::year_revenue));
}
