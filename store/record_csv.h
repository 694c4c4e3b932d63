// Records as CSV, the form tillstore imports and exports and in which the
// demo data is kept: a header row naming record fields (see fields.h), then
// one record a row.  Columns come in any order; a column left out is zero.
#pragma once

#include "records.h"

#include <string>
#include <string_view>
#include <vector>

namespace records {

// Parses a whole CSV text, separated by `separator` (',', ';' or '\t'; 0:
// the one that splits the header row into column names).  Stops at the
// first fault.
bool parse_csv(store::Kind kind, std::string_view text, std::vector<store::Record> *out, store::ParseError *error,
               char separator = 0);

// The CSV header row and one record's row, each ending with a newline.
std::string csv_header(store::Kind kind, char separator = ',');
std::string csv_row(store::Kind kind, const unsigned char *record, char separator = ',');

} // namespace records
