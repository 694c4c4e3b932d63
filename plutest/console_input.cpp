#include "console_input.h"

#include "hex_digits.h"

namespace {

// The white space of the C locale; the test does not depend on the locale
// and is defined for every byte value.
bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips white space; returns the first other character (EOF at the end).
int skip_space(FILE *in)
{
    int c;
    do
        c = std::getc(in);
    while (c != EOF && is_space(c));
    return c;
}

// Consumes the rest of a word, up to (not including) the next white space.
void skip_word(FILE *in, int c)
{
    while (c != EOF && !is_space(c))
        c = std::getc(in);
    if (c != EOF)
        std::ungetc(c, in);
}

// The digit's value in `base` (10 or 16), or -1 when `c` is not one.
int digit_value(int c, unsigned base)
{
    const int v = c == EOF ? -1 : hex_value(static_cast<char>(c));
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// The conversion shared by the three number forms.  Unsigned arithmetic
// wraps by definition, so the accumulation can never overflow.
InputResult read_number(FILE *in, unsigned base, std::uint32_t *value)
{
    *value = 0;
    int c = skip_space(in);
    if (c == EOF)
        return INPUT_END;

    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(in);
    }

    std::uint64_t total = 0;
    bool any_digit = false;
    if (base == 16 && c == '0') {
        // "0x" prefix: the 0 already counts as a digit, so "0xz" reads as 0.
        any_digit = true;
        c = std::getc(in);
        if (c == 'x' || c == 'X')
            c = std::getc(in);
    }
    for (int d; (d = digit_value(c, base)) >= 0; c = std::getc(in)) {
        total = total * base + static_cast<unsigned>(d);
        any_digit = true;
    }

    if (!any_digit) {
        skip_word(in, c);
        return INPUT_NOT_NUMBER;
    }
    if (c != EOF)
        std::ungetc(c, in);  // the first non-digit belongs to the next read
    if (negative)
        total = 0 - total;
    *value = static_cast<std::uint32_t>(total);
    return INPUT_OK;
}

} // namespace

InputResult read_decimal(FILE *in, std::int32_t *value)
{
    std::uint32_t bits = 0;
    const InputResult result = read_number(in, 10, &bits);
    // Conversion to a signed type is modular (two's complement) since C++20.
    *value = static_cast<std::int32_t>(bits);
    return result;
}

InputResult read_unsigned(FILE *in, std::uint32_t *value)
{
    return read_number(in, 10, value);
}

InputResult read_hex(FILE *in, std::uint32_t *value)
{
    return read_number(in, 16, value);
}

InputResult read_word(FILE *in, char *word, std::size_t capacity, std::size_t *length)
{
    std::size_t stored = 0;
    int c = skip_space(in);
    const InputResult result = c == EOF ? INPUT_END : INPUT_OK;
    for (; c != EOF && !is_space(c); c = std::getc(in)) {
        if (stored + 1 < capacity)
            word[stored++] = static_cast<char>(c);
    }
    if (c != EOF)
        std::ungetc(c, in);
    word[stored] = '\0';
    *length = stored;
    return result;
}
