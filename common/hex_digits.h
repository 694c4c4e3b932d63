// Hexadecimal digits, one way for every text form of bytes: packed digits,
// raw record lines, escaped file names, typed numbers.
#pragma once

#include <array>

// The upper-case digit of a nibble (0-15).
constexpr char hex_digit(unsigned nibble)
{
    return "0123456789ABCDEF"[nibble & 0x0Fu];
}

namespace hex_digits_detail {

// Each byte's value as a hexadecimal digit, -1 for any other byte.  A table,
// since raw imports decode a gigabyte of digits through it.
inline constexpr std::array<signed char, 256> values = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
        table['A' + i] = static_cast<signed char>(10 + i);
        table['a' + i] = static_cast<signed char>(10 + i);
    }
    return table;
}();

} // namespace hex_digits_detail

// The value of a hexadecimal digit in either case, -1 for any other byte.
constexpr int hex_value(char c)
{
    return hex_digits_detail::values[static_cast<unsigned char>(c)];
}
