#include "record_raw.h"

#include "hex_digits.h"

namespace records {

namespace {

std::string_view trimmed(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return std::string_view();
    const std::size_t last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

bool parse_line(std::string_view line, int size, std::vector<unsigned char> *bytes, std::string *why)
{
    if (line.size() != static_cast<std::size_t>(size) * 2) {
        *why = "expected " + std::to_string(size * 2) + " hexadecimal digits, found " + std::to_string(line.size()) +
               " characters";
        return false;
    }
    bytes->resize(static_cast<std::size_t>(size));
    unsigned char *out = bytes->data();
    // Two digits a byte.
    for (std::size_t i = 0; i < line.size(); i += 2) {
        const int high = hex_value(line[i]);
        const int low = hex_value(line[i + 1]);
        if ((high | low) < 0) {
            const std::size_t bad = high < 0 ? i : i + 1;
            *why = "'" + std::string(line.substr(bad, 1)) + "' at column " + std::to_string(bad + 1) +
                   " is not a hexadecimal digit";
            return false;
        }
        out[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

} // namespace

bool parse_raw(store::Kind kind, std::string_view text, std::vector<store::Record> *out, store::ParseError *error)
{
    const int size = store::record_size(kind);
    int line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = trimmed(text.substr(start, end == std::string_view::npos ? end : end - start));
        ++line_number;
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        store::Record record{line_number, {}};
        if (!parse_line(line, size, &record.bytes, &error->what)) {
            error->line = line_number;
            return false;
        }
        out->push_back(std::move(record));
    }
    return true;
}

std::string raw_line(store::Kind kind, const unsigned char *record)
{
    const int size = store::record_size(kind);
    std::string line;
    line.reserve(static_cast<std::size_t>(size) * 2 + 1);
    for (int i = 0; i < size; ++i) {
        line += hex_digit(record[i] >> 4);
        line += hex_digit(record[i]);
    }
    return line + "\n";
}

} // namespace records
