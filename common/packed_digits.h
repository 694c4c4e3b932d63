// Packed digits: two hexadecimal digits to a byte, the first in the high
// nibble.  Keys, dates, departments and small counts are stored this way.
#pragma once

// Packs `count` characters of `text` into count/2 bytes of `packed`; an odd
// last character is ignored.  A character c gives the nibble (c - 7 when c,
// taken as a signed 8-bit value, is 'A' or above; c otherwise) modulo 16, so
// '0'-'9' give 0-9 and both 'A'-'F' and 'a'-'f' give 10-15.
void pack_digits(const char *text, unsigned char *packed, int count);

// Unpacks `count` digits from `packed` into exactly `count` characters of
// `text` ('0'-'9', 'A'-'F'), high nibble first.  Adds no terminating zero;
// an odd count ends with the high nibble of the last byte it reads.
void unpack_digits(char *text, const unsigned char *packed, int count);
