/*
 * Writes records as CSV, with a header row and one row per record, columns in the order
 * fields::of(kind) gives. Parsing is handed to read_all in CSV form.
 */
#include "record_csv.h"

#include "csv.h"
#include "fields.h"
#include "import_reader.h"

namespace records {

namespace {

using fields::Field;
using store::Kind;

} // namespace

bool parse_csv(Kind kind, std::string_view text, std::vector<store::Record> *out, store::ParseError *error,
               char separator)
{
    return read_all(kind, Format::csv, text, out, error, separator);
}

std::string csv_header(Kind kind, char separator)
{
    std::string row;
    for (const Field &field : fields::of(kind)) {
        if (!row.empty())
            row += separator;
        row += field.name;
    }
    return row + "\n";
}

std::string csv_row(Kind kind, const unsigned char *record, char separator)
{
    std::string row;
    bool first = true;
    for (const Field &field : fields::of(kind)) {
        // A flag rather than row.empty() decides the separator, so an empty first value still gets
        // its separator before the next.
        if (!first)
            row += separator;
        first = false;
        csv::append_value(&row, fields::get(field, record), separator);
    }
    return row + "\n";
}

} // namespace records
