// The fuzz cases.  Each takes any bytes, runs them through the code under
// test and checks what comes back; it returns what is wrong, or an empty
// string.  The fuzz targets (fuzz_main.cpp) abort on a non-empty answer,
// and the regression tests replay saved inputs through the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// ---- the import parser (import_cases.cpp) ----
// The first byte picks the record kind (even: PLU, odd: promotion); the
// rest is the file's text.

// CSV import: a parsed text's records, written out as CSV and as raw lines
// and read back, give the same bytes; an error names a line of the text.
std::string import_csv(const std::uint8_t *data, std::size_t size);

// Raw import: parsed records read back the same from their raw lines, and
// their CSV rows import again to the same rows.
std::string import_raw(const std::uint8_t *data, std::size_t size);

// ---- the consoles (console_cases.cpp, promotion_cases.cpp, plu_cases.cpp) ----

// plutest's number and word readers, fed the input until its end: each
// read gives what the readers' description says, at the same position.
// Up to four leading bytes choose the readers in turn (reader and word
// room); the rest is the input.
std::string console_input(const std::uint8_t *data, std::size_t size);

// dealview's printout of a 128-byte record (the input, zero-padded or
// cut) with every type switch on, printed to /dev/null: it reads only the
// record and changes nothing in it but the display mark.
std::string show_promotion(const std::uint8_t *data, std::size_t size);

// plutest's printout of a 512-byte record (likewise), printed to
// /dev/null: it changes nothing in the record.
std::string show_plu(const std::uint8_t *data, std::size_t size);

} // namespace fuzz
