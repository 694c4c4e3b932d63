// Byte layout of the 512-byte PLU record.  Integers are 32-bit
// little-endian; bytes not named here are passed through untouched.
#pragma once

#include "tilllink.h"

namespace plu {

constexpr int record_size = PLU_RECORD_SIZE;

constexpr int plu_number = 0;       // 14 packed digits, the key (7 bytes)
constexpr int plu_number_digits = 14;
constexpr int key_size = 7;
constexpr int department = 7;       // 4 packed digits (2 bytes)
constexpr int department_digits = 4;
constexpr int name = 9;             // text, 40 bytes
constexpr int name_size = 40;
constexpr int name_in_pos = 49;     // text of up to 20 characters
constexpr int name_in_pos_size = 20;
constexpr int price = 73;
constexpr int insert_flag = 94;     // 8 bits
constexpr int second_price = 126;
constexpr int new_field = 143;
constexpr int day_qty = 358;
constexpr int day_revenue = 362;
constexpr int year_qty = 438;
constexpr int year_revenue = 442;
constexpr int new_fields = 482;     // five 32-bit integers
constexpr int new_fields_count = 5;

// The leading part of the record that the update command writes back.
constexpr int update_part_length = 261;

} // namespace plu
