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
// The first byte picks the record kind (even: PLU, odd: promotion) and,
// for CSV, the separator (its next two bits: found from the header, comma,
// semicolon, tab); the rest is the file's text.

// CSV import: a parsed text's records, written out as CSV (with each
// separator) and as raw lines and read back, give the same bytes; an
// error names a line of the text.
std::string import_csv(const std::uint8_t *data, std::size_t size);

// Raw import: parsed records read back the same from their raw lines, and
// their CSV rows import again to the same rows.
std::string import_raw(const std::uint8_t *data, std::size_t size);

// delete's key list, in the form its first line gives (CSV with a
// plu_number column, or one number a line): each record read holds its key
// and nothing else, and the keys written out in either form read back the
// same; an error names a line of the text.
std::string delete_keys(const std::uint8_t *data, std::size_t size);

// import --update's merge of CSV rows over a stored record (made from the
// second byte): each merged record has the row's bytes in the columns the
// header names and the stored bytes everywhere else; an error names a line
// of the text (the text after the second byte).
std::string update_merge(const std::uint8_t *data, std::size_t size);

// ---- the store's other text inputs (store_text_cases.cpp) ----

// An ISO 8601 time (--since, --until, --before): one read is in range and,
// in the years 0000-9999 UTC, written as format_time writes it and read
// back the same; one refused says why.
std::string iso_time(const std::uint8_t *data, std::size_t size);

// The PC-number map file: an error names a line of the text; a map read
// names its stores without blanks around them, and written out reads back
// the same.
std::string pc_map(const std::uint8_t *data, std::size_t size);

// ---- the journal as history shows it (history_cases.cpp) ----

// Journal entries made from the input (images whole, missing or of any
// length), shown in the form and with the separator the first byte
// chooses: a damaged entry is told as damaged and never shown; a whole one
// shows each field whose value differs, and only those, with the values
// the images hold; its CSV rows read back to the entry, and its text lines
// and raw row show what the CSV rows show.
std::string history(const std::uint8_t *data, std::size_t size);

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
