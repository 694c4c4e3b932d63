#include "fuzz_cases.h"

#include "record_csv.h"
#include "record_raw.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace fuzz {

namespace {

using store::Kind;
using Records = std::vector<store::Record>;

Kind kind_of(const std::uint8_t *data, std::size_t size)
{
    return size > 0 && (data[0] & 1) ? Kind::promotion : Kind::plu;
}

// The CSV separator the first byte's next two bits give: 0 to find it
// from the header row, else a comma, a semicolon or a tab.
char separator_of(const std::uint8_t *data, std::size_t size)
{
    constexpr char separators[] = {0, ',', ';', '\t'};
    return size > 0 ? separators[(data[0] >> 1) & 3] : 0;
}

std::string_view text_of(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return {};
    return {reinterpret_cast<const char *>(data) + 1, size - 1};
}

int line_count(std::string_view text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// An error must say what and where: a line of the text.
std::string check_error(const store::ParseError &error, std::string_view text)
{
    if (error.what.empty())
        return "an error without a description";
    if (error.line < 1 || error.line > line_count(text))
        return "error on line " + std::to_string(error.line) + " of a text of " + std::to_string(line_count(text)) +
               " lines: " + error.what;
    return {};
}

// Records come whole, in the order of their lines.
std::string check_records(Kind kind, const Records &records, std::string_view text)
{
    int last_line = 0;
    for (const store::Record &record : records) {
        if (record.bytes.size() != static_cast<std::size_t>(store::record_size(kind)))
            return "a record of " + std::to_string(record.bytes.size()) + " bytes";
        if (record.line <= last_line || record.line > line_count(text))
            return "record on line " + std::to_string(record.line) + " after line " + std::to_string(last_line);
        last_line = record.line;
    }
    return {};
}

bool same_bytes(const Records &a, const Records &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const store::Record &x, const store::Record &y) { return x.bytes == y.bytes; });
}

std::string as_csv(Kind kind, const Records &records, char separator)
{
    std::string text = records::csv_header(kind, separator);
    for (const store::Record &record : records)
        text += records::csv_row(kind, record.bytes.data(), separator);
    return text;
}

std::string as_raw(Kind kind, const Records &records)
{
    std::string text;
    for (const store::Record &record : records)
        text += records::raw_line(kind, record.bytes.data());
    return text;
}

// The export of `records` imports again: raw lines give the same bytes,
// and CSV (with each separator, found again from the header) gives records
// whose CSV rows are the same (CSV keeps only the named fields, so `exact`
// asks for the same bytes only for records that came from CSV).
std::string check_round_trip(Kind kind, const Records &records, bool exact)
{
    Records again;
    store::ParseError error;
    if (!records::parse_raw(kind, as_raw(kind, records), &again, &error))
        return "raw export does not import: line " + std::to_string(error.line) + ": " + error.what;
    if (!same_bytes(records, again))
        return "raw export imports to other bytes";

    for (const char separator : {',', ';', '\t'}) {
        const std::string csv = as_csv(kind, records, separator);
        again.clear();
        if (!records::parse_csv(kind, csv, &again, &error))
            return std::string("CSV export with '") + separator + "' does not import: line " +
                   std::to_string(error.line) + ": " + error.what;
        if (again.size() != records.size())
            return "CSV export imports to " + std::to_string(again.size()) + " records, not " +
                   std::to_string(records.size());
        if (exact && !same_bytes(records, again))
            return "CSV export imports to other bytes";
        if (as_csv(kind, again, separator) != csv)
            return "CSV export imports to records with other rows";
    }
    return {};
}

} // namespace

std::string import_csv(const std::uint8_t *data, std::size_t size)
{
    const Kind kind = kind_of(data, size);
    const std::string_view text = text_of(data, size);
    Records records;
    store::ParseError error;
    if (!records::parse_csv(kind, text, &records, &error, separator_of(data, size)))
        return check_error(error, text);
    std::string wrong = check_records(kind, records, text);
    if (wrong.empty())
        wrong = check_round_trip(kind, records, true);
    return wrong;
}

std::string import_raw(const std::uint8_t *data, std::size_t size)
{
    const Kind kind = kind_of(data, size);
    const std::string_view text = text_of(data, size);
    Records records;
    store::ParseError error;
    if (!records::parse_raw(kind, text, &records, &error))
        return check_error(error, text);
    std::string wrong = check_records(kind, records, text);
    if (wrong.empty())
        wrong = check_round_trip(kind, records, false);
    return wrong;
}

} // namespace fuzz
