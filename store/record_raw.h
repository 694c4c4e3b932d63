// Records in the raw form: one record a line as hexadecimal digits, two to
// a byte (1024 digits for a PLU, 256 for a promotion); blank lines and
// lines starting with # are skipped.  Every byte survives the round trip.
#pragma once

#include "records.h"

#include <string>
#include <string_view>
#include <vector>

namespace records {

// Parses a whole raw text.  Stops at the first fault.
bool parse_raw(store::Kind kind, std::string_view text, std::vector<store::Record> *out, store::ParseError *error);

// One record as a raw line, ending with a newline.
std::string raw_line(store::Kind kind, const unsigned char *record);

} // namespace records
