// CSV as RFC 4180 has it: fields separated by commas, rows by CRLF or LF,
// quoted fields that may hold commas, doubled quotes and line breaks.  The
// separator may also be a semicolon or a tab, as spreadsheets save them.
// This file knows nothing of records; record_csv.h gives the columns
// meaning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace csv {

// Reads rows from a text held in memory.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;
    int line = 1;
    char separator = ',';
};

enum class RowResult { row, end, error };

// Reads the next row that is not blank into *fields; *row_line is the line
// it starts on.  On an error, *why says what is wrong (and *row_line is the
// line a quoted field that is never closed began on).
RowResult read_row(Reader &in, std::vector<std::string> *fields, int *row_line, std::string *why);

// Appends one value to a row, quoted when it needs to be.
void append_value(std::string *row, std::string_view value, char separator = ',');

} // namespace csv
