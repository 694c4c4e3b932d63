// Reading typed numbers and words from a stream, the way scanf's %d, %lu,
// %x and %s conversions read them, but with every outcome defined: no
// overflow, no buffer overrun, and a word that is not a number is skipped
// rather than left to block every later read.
//
// Depends on nothing but <cstdio> and the hex digit helper, so it can be
// fed any bytes on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What a read found.
enum InputResult {
    INPUT_OK = 0,          // a number (or a word) was read
    INPUT_NOT_NUMBER = 1,  // a word that is no number was skipped; the value is 0
    INPUT_END = -1         // end of input (or a read error) before anything but white space
};

// Numbers: leading white space is skipped, then an optional sign and the
// digits.  Reading stops at the first character that is not a digit and
// leaves it for the next read ("12abc" gives 12, the next read sees "abc").
// The value is the typed integer modulo 2^32: digits are accumulated modulo
// 2^64, of which the low 32 bits are kept, so an overlong number never
// overflows and "-1" read unsigned is 0xFFFFFFFF.  When the text at the read
// position is not a number (no digit after the sign), the whole word up to
// the next white space is consumed and the value is 0.

// Signed decimal (%d): the value as a two's complement 32-bit integer.
InputResult read_decimal(FILE *in, std::int32_t *value);

// Unsigned decimal (%lu).
InputResult read_unsigned(FILE *in, std::uint32_t *value);

// Hexadecimal (%x): hex digits in either case, with an optional 0x or 0X
// after the sign.  A lone "0x" reads as 0 and leaves what follows it.
InputResult read_hex(FILE *in, std::uint32_t *value);

// One white-space-delimited word (%s) of any length.  Its first
// `capacity` - 1 characters are stored in `word` followed by a zero byte;
// the rest of the word is consumed and dropped.  *length gets the number of
// characters stored.  `capacity` must be at least 1.  Returns INPUT_END when
// only white space is left.
InputResult read_word(FILE *in, char *word, std::size_t capacity, std::size_t *length);
