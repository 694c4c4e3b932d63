// The text forms of PLU and promotion records that tillstore imports and
// exports, and in which the demo data is kept:
//
// - CSV: a header row naming record fields, then one record a row.  Quoting
//   follows RFC 4180, so text may hold commas, quotes and line breaks.
//   Columns come in any order; a column left out is zero.
// - raw: one record a line as hexadecimal digits, two to a byte; blank
//   lines and lines starting with # are skipped.
#pragma once

#include "store.h"

#include <string>
#include <string_view>
#include <vector>

namespace records {

struct ParseError {
    int line = 0;
    std::string what;
};

// Parses a whole CSV text.  Stops at the first fault.
bool parse_csv(store::Kind kind, std::string_view text, std::vector<store::Record> *out,
               ParseError *error);

// Parses a whole raw text.  Stops at the first fault.
bool parse_raw(store::Kind kind, std::string_view text, std::vector<store::Record> *out,
               ParseError *error);

// The CSV header row and one record's row, each ending with a newline.
std::string csv_header(store::Kind kind);
std::string csv_row(store::Kind kind, const unsigned char *record);

// One record as a raw line, ending with a newline.
std::string raw_line(store::Kind kind, const unsigned char *record);

} // namespace records
