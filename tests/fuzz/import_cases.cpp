#include "fuzz_cases.h"

#include "import_reader.h"
#include "record_csv.h"
#include "record_diff.h"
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

const fields::Field &plu_number_field()
{
    return *fields::named(Kind::plu, "plu_number");
}

// The bytes of `field` in `record`.
std::string_view bytes_of(const fields::Field &field, const std::vector<unsigned char> &record)
{
    return {reinterpret_cast<const char *>(record.data()) + field.offset,
            static_cast<std::size_t>(fields::byte_size(field))};
}

// The PLU numbers of records, as text.
std::vector<std::string> keys_of(const Records &records)
{
    std::vector<std::string> keys;
    for (const store::Record &record : records)
        keys.push_back(fields::get(plu_number_field(), record.bytes.data()));
    return keys;
}

// A key list (delete's) read back from `text` in the form its first line
// gives gives the same keys.
std::string check_key_list(const std::string &text, const std::vector<std::string> &keys, const char *form)
{
    Records again;
    store::ParseError error;
    if (!records::read_all(Kind::plu, records::key_list_format(text), text, &again, &error))
        return std::string("the keys written ") + form + " do not read: line " + std::to_string(error.line) + ": " +
               error.what;
    if (keys_of(again) != keys)
        return std::string("the keys written ") + form + " read back as other keys";
    return {};
}

// A stored record for the update case: bytes of every value, the same for
// the same seed.
std::vector<unsigned char> stored_record(std::uint8_t seed)
{
    std::vector<unsigned char> record(static_cast<std::size_t>(store::record_size(Kind::plu)));
    std::uint32_t state = seed * 2654435761u + 1;
    for (unsigned char &byte : record) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return record;
}

// The bytes no field of `columns` covers are the same in both records.
bool same_outside(const std::vector<const fields::Field *> &columns, const std::vector<unsigned char> &a,
                  const std::vector<unsigned char> &b)
{
    std::vector<bool> covered(a.size(), false);
    for (const fields::Field *field : columns)
        std::fill_n(covered.begin() + field->offset, fields::byte_size(*field), true);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!covered[i] && a[i] != b[i])
            return false;
    }
    return true;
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

std::string delete_keys(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text = text_of(data, size);
    Records records;
    store::ParseError error;
    if (!records::read_all(Kind::plu, records::key_list_format(text), text, &records, &error,
                           separator_of(data, size)))
        return check_error(error, text);
    std::string wrong = check_records(Kind::plu, records, text);
    if (!wrong.empty())
        return wrong;
    // One number a line gives records of a key and nothing else (a CSV
    // list's other columns are read, and only its keys used).
    const std::vector<std::string> keys = keys_of(records);
    std::string one_a_line;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::vector<unsigned char> only_key(records[i].bytes.size(), 0);
        std::string why;
        if (!fields::put(plu_number_field(), keys[i], only_key.data(), &why))
            return "a key read that does not read again: " + keys[i];
        if (records::key_list_format(text) == records::Format::keys && only_key != records[i].bytes)
            return "a key read as more than its number: " + keys[i];
        one_a_line += keys[i] + "\n";
    }
    wrong = check_key_list(one_a_line, keys, "one a line");
    if (wrong.empty())
        wrong = check_key_list("plu_number\n" + one_a_line, keys, "as CSV");
    return wrong;
}

std::string update_merge(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return {};
    const std::vector<unsigned char> stored = stored_record(data[1]);
    records::LineSource lines;
    lines.text = text_of(data + 1, size - 1);
    records::ImportReader reader{Kind::plu, records::Format::csv, &lines};
    reader.separator = separator_of(data, size);
    store::Record row;
    store::ParseError error;
    int got = 0;
    while ((got = reader.next(&row, &error)) > 0) {
        const store::Record read = row;
        records::merge_columns(reader.columns, stored.data(), &row);
        if (row.bytes.size() != stored.size())
            return "a merged record of " + std::to_string(row.bytes.size()) + " bytes";
        for (const fields::Field *field : reader.columns) {
            if (bytes_of(*field, row.bytes) != bytes_of(*field, read.bytes))
                return std::string("the merge does not take ") + field->name + " from line " +
                       std::to_string(read.line);
        }
        if (!same_outside(reader.columns, row.bytes, stored))
            return "the merge of line " + std::to_string(read.line) + " changes bytes no column names";
        // What the dry run lists: only fields the file names.
        for (const store::FieldChange &change : store::changed_fields(Kind::plu, stored.data(), row.bytes.data())) {
            if (std::find(reader.columns.begin(), reader.columns.end(), change.field) == reader.columns.end())
                return std::string("the merge of line ") + std::to_string(read.line) + " changes " +
                       change.field->name + ", no column of the file";
        }
    }
    return got < 0 ? check_error(error, lines.text) : std::string();
}

} // namespace fuzz
