// Hexadecimal digits, one way for every text form of bytes: packed digits,
// raw record lines, escaped file names.
#pragma once

// The upper-case digit of a nibble (0-15).
constexpr char hex_digit(unsigned nibble)
{
    return "0123456789ABCDEF"[nibble & 0x0Fu];
}

// The value of a hexadecimal digit in either case, -1 for any other byte.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
