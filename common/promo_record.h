// Byte layout of the 128-byte promotion record.  32-bit integers are
// little-endian; offer_number is 16-bit big-endian.
#pragma once

#include "tilllink.h"

namespace promo {

constexpr int record_size = PROMO_RECORD_SIZE;

constexpr int item_number = 0;      // 14 packed digits (7 bytes)
constexpr int item_number_digits = 14;
constexpr int start_date = 7;       // 6 packed digits (3 bytes)
constexpr int end_date = 11;        // 6 packed digits (3 bytes)
constexpr int date_digits = 6;
constexpr int amount = 14;          // 32-bit unsigned
constexpr int description = 18;     // text of up to 16 characters
constexpr int description_size = 16;
constexpr int promo_id = 34;        // text of up to 4 characters
constexpr int promo_id_size = 4;
constexpr int std_price_qty = 38;   // 4 packed digits read as decimal
constexpr int msu_qty = 40;         // 4 packed digits read as decimal
constexpr int qty_digits = 4;
constexpr int type_flags = 42;
constexpr int offer_number = 43;    // 16-bit signed, high byte first
constexpr int active = 46;
constexpr int display_mark = 49;
constexpr int min_purch_amt = 50;   // 32-bit signed
constexpr int min_purch_cc = 54;    // 8-bit unsigned

// type_flags bits
constexpr unsigned char REDUCTION = 0x80;
constexpr unsigned char OFFER = 0x40;
constexpr unsigned char PROMOTION = 0x20;
constexpr unsigned char PERCENT = 0x10;
constexpr unsigned char LQD = 0x04;

} // namespace promo
