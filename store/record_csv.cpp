#include "record_csv.h"

#include "csv.h"
#include "fields.h"

namespace records {

namespace {

using fields::Field;
using store::Kind;

// Maps each header column to its field; reports unknown and repeated names.
bool read_header(Kind kind, const std::vector<std::string> &names, std::vector<const Field *> *columns,
                 std::string *why)
{
    for (const std::string &name : names) {
        const Field *found = fields::named(kind, name);
        if (!found) {
            *why = "unknown column '" + name + "' for " + store::kind_name(kind);
            return false;
        }
        for (const Field *earlier : *columns) {
            if (earlier == found) {
                *why = "column '" + name + "' appears twice";
                return false;
            }
        }
        columns->push_back(found);
    }
    return true;
}

bool fill_record(const std::vector<const Field *> &columns, const std::vector<std::string> &values,
                 unsigned char *record, std::string *why)
{
    if (values.size() != columns.size()) {
        *why = std::to_string(values.size()) + " fields, but the header names " + std::to_string(columns.size());
        return false;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        std::string what;
        if (!fields::put(*columns[i], values[i], record, &what)) {
            *why = std::string(columns[i]->name) + ": " + what;
            return false;
        }
    }
    return true;
}

} // namespace

bool parse_csv(Kind kind, std::string_view text, std::vector<store::Record> *out, store::ParseError *error)
{
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    csv::Reader in{text};
    if (text.starts_with(byte_order_mark))
        in.pos = byte_order_mark.size();

    std::vector<std::string> values;
    std::vector<const Field *> columns;
    int line = 1;
    csv::RowResult result = csv::read_row(in, &values, &line, &error->what);
    if (result == csv::RowResult::end) {
        *error = {in.line, "no header row naming the columns"};
        return false;
    }
    if (result == csv::RowResult::error || !read_header(kind, values, &columns, &error->what)) {
        error->line = line;
        return false;
    }
    const int size = store::record_size(kind);
    while ((result = csv::read_row(in, &values, &line, &error->what)) == csv::RowResult::row) {
        store::Record record{line, std::vector<unsigned char>(static_cast<std::size_t>(size), 0)};
        if (!fill_record(columns, values, record.bytes.data(), &error->what)) {
            error->line = line;
            return false;
        }
        out->push_back(std::move(record));
    }
    if (result == csv::RowResult::error) {
        error->line = line;
        return false;
    }
    return true;
}

std::string csv_header(Kind kind)
{
    std::string row;
    for (const Field &field : fields::of(kind)) {
        row += row.empty() ? "" : ",";
        row += field.name;
    }
    return row + "\n";
}

std::string csv_row(Kind kind, const unsigned char *record)
{
    std::string row;
    bool first = true;
    for (const Field &field : fields::of(kind)) {
        if (!first)
            row += ',';
        first = false;
        csv::append_value(&row, fields::get(field, record));
    }
    return row + "\n";
}

} // namespace records
