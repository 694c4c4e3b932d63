/*
 * Maps a Kind to its record size and name, and reads a PLU key as a number.
 */
#include "records.h"

#include "plu_record.h"
#include "promo_record.h"

namespace store {

int record_size(Kind kind)
{
    return kind == Kind::plu ? plu::record_size : promo::record_size;
}

const char *kind_name(Kind kind)
{
    return kind == Kind::plu ? "plu" : "promotions";
}

long long plu_key_number(const unsigned char *key)
{
    long long number = 0;
    // Each byte shifts the total left by eight, so the bytes 01 02 give 258.
    for (int i = 0; i < plu::key_size; ++i)
        number = number << 8 | key[i];
    return number;
}

} // namespace store
