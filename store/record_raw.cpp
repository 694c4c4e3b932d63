/*
 * Writes a record as two hexadecimal digits per byte, high half first. Parsing is handed to
 * read_all in raw form.
 */
#include "record_raw.h"

#include "hex_digits.h"
#include "import_reader.h"

namespace records {

bool parse_raw(store::Kind kind, std::string_view text, std::vector<store::Record> *out, store::ParseError *error)
{
    return read_all(kind, Format::raw, text, out, error);
}

std::string raw_line(store::Kind kind, const unsigned char *record)
{
    const int size = store::record_size(kind);
    std::string line;
    // Room for two digits per byte plus the newline: 1025 characters for a 512-byte record.
    line.reserve(static_cast<std::size_t>(size) * 2 + 1);
    for (int i = 0; i < size; ++i) {
        line += hex_digit(record[i] >> 4);
        line += hex_digit(record[i]);
    }
    return line + "\n";
}

} // namespace records
