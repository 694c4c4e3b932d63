#include "packed_digits.h"

#include "hex_digits.h"

namespace {

unsigned digit_nibble(char c)
{
    // The test is made on the signed 8-bit value, so codes 0x80 and above
    // are never adjusted.
    const int code = static_cast<signed char>(c);
    const int value = code >= 'A' ? code - 7 : code;
    return static_cast<unsigned>(value) & 0x0Fu;
}

} // namespace

void pack_digits(const char *text, unsigned char *packed, int count)
{
    for (int i = 0; i + 1 < count; i += 2)
        packed[i / 2] = static_cast<unsigned char>((digit_nibble(text[i]) << 4) | digit_nibble(text[i + 1]));
}

void unpack_digits(char *text, const unsigned char *packed, int count)
{
    for (int i = 0; i < count; ++i) {
        const unsigned byte = packed[i / 2];
        text[i] = hex_digit(i % 2 == 0 ? byte >> 4 : byte & 0x0Fu);
    }
}
