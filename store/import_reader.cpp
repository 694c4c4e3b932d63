#include "import_reader.h"

#include "csv.h"
#include "hex_digits.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace records {

namespace {

using fields::Field;
using store::Kind;

// ---- CSV -------------------------------------------------------------------

bool is_blank_line(std::string_view line)
{
    return line == "\n" || line == "\r\n";
}

// No row of either kind of record comes near this long, however its
// values are written: past it, a quoted field left open (a stray quote)
// fails where it began, without reading the rest of the file into memory.
constexpr std::size_t longest_row = 64 * 1024;

// The text of the next row that is not blank: lines are joined while a
// quoted field is open (an odd number of quotes so far), so a field may
// hold line breaks, up to longest_row.  Each line's quotes are counted
// once, so a row costs its length.  False at the end.
bool next_row_text(ImportReader *reader, int *first_line)
{
    std::string_view line;
    do {
        if (!reader->lines->next(&line))
            return false;
        ++reader->lines_read;
        if (reader->lines_read == 1 && line.starts_with("\xEF\xBB\xBF")) // a spreadsheet's byte order mark
            line.remove_prefix(3);
    } while (line.empty() || is_blank_line(line));
    *first_line = reader->lines_read;
    reader->row.assign(line);
    bool open = false; // a quoted field is open at the row's end so far
    for (;;) {
        if (std::count(line.begin(), line.end(), '"') % 2 != 0)
            open = !open;
        if (!open || reader->row.size() > longest_row || !reader->lines->next(&line))
            return true;
        ++reader->lines_read;
        reader->row += line;
    }
}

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
        if (std::find(columns->begin(), columns->end(), found) != columns->end()) {
            *why = "column '" + name + "' appears twice";
            return false;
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

// Splits the row in reader->row into reader->values: 1, or -1 on a fault
// (*row_line then the line it is on).
int split_row(ImportReader *reader, char separator, int *row_line, std::string *why)
{
    csv::Reader in{reader->row};
    in.line = *row_line;
    in.separator = separator;
    int line = *row_line;
    if (csv::read_row(in, &reader->values, &line, why) == csv::RowResult::row)
        return 1;
    *row_line = line;
    return -1;
}

// 1 with a row's fields in reader->values, 0 at the end, -1 on a fault.
int next_csv_row(ImportReader *reader, int *row_line, std::string *why)
{
    if (!next_row_text(reader, row_line))
        return 0;
    return split_row(reader, reader->separator, row_line, why);
}

// The separators a header row is tried with, in this order, when none is
// given.
constexpr char separators[] = {',', ';', '\t'};

// Reads the header row into reader->columns.  With no separator given, the
// first of the three that splits it into known columns is the file's; when
// none does, the fault is told as the one that split it into most fields
// saw it, with the separators tried.
int read_header_row(ImportReader *reader, int *row_line, std::string *why)
{
    if (!next_row_text(reader, row_line))
        return 0;
    if (reader->separator) {
        const int got = split_row(reader, reader->separator, row_line, why);
        return got > 0 && !read_header(reader->kind, reader->values, &reader->columns, why) ? -1 : got;
    }
    std::size_t most_fields = 0;
    int fault_line = *row_line;
    for (char separator : separators) {
        int line = *row_line;
        std::string fault;
        reader->columns.clear();
        if (split_row(reader, separator, &line, &fault) > 0 &&
            read_header(reader->kind, reader->values, &reader->columns, &fault)) {
            reader->separator = separator;
            return 1;
        }
        if (most_fields == 0 || reader->values.size() > most_fields) {
            most_fields = reader->values.size();
            fault_line = line;
            *why = fault;
        }
    }
    *row_line = fault_line;
    *why += " (the header was tried with ',', ';' and tab as the separator)";
    return -1;
}

int next_csv(ImportReader *reader, store::Record *record, store::ParseError *error)
{
    int line = 0;
    if (!reader->header_read) {
        reader->header_read = true;
        const int got = read_header_row(reader, &line, &error->what);
        if (got == 0 && !reader->lines->failed)
            *error = {reader->lines_read + (reader->lines->line_ended ? 1 : 0), "no header row naming the columns"};
        else if (got < 0)
            error->line = line;
        else if (got > 0)
            return next_csv(reader, record, error);
        return -1;
    }
    const int got = next_csv_row(reader, &line, &error->what);
    if (got <= 0) {
        error->line = line;
        return got;
    }
    record->line = line;
    record->bytes.assign(static_cast<std::size_t>(store::record_size(reader->kind)), 0);
    if (!fill_record(reader->columns, reader->values, record->bytes.data(), &error->what)) {
        error->line = line;
        return -1;
    }
    return 1;
}

// ---- raw ---------------------------------------------------------------------

std::string_view trimmed(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::string_view();
    const std::size_t last = line.find_last_not_of(" \t\r\n");
    return line.substr(first, last - first + 1);
}

bool parse_raw_line(std::string_view line, int size, std::vector<unsigned char> *bytes, std::string *why)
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

// The next line with something on it, trimmed, skipping blank lines and
// lines starting with #; false at the end.
bool next_content_line(ImportReader *reader, std::string_view *content)
{
    std::string_view line;
    while (reader->lines->next(&line)) {
        ++reader->lines_read;
        *content = trimmed(line);
        if (!content->empty() && content->front() != '#')
            return true;
    }
    return false;
}

int next_raw(ImportReader *reader, store::Record *record, store::ParseError *error)
{
    std::string_view content;
    if (!next_content_line(reader, &content))
        return 0;
    record->line = reader->lines_read;
    if (!parse_raw_line(content, store::record_size(reader->kind), &record->bytes, &error->what)) {
        error->line = reader->lines_read;
        return -1;
    }
    return 1;
}

// ---- keys ----------------------------------------------------------------------

int next_key(ImportReader *reader, store::Record *record, store::ParseError *error)
{
    static const Field &plu_number = *fields::named(Kind::plu, "plu_number");
    std::string_view content;
    if (!next_content_line(reader, &content))
        return 0;
    record->line = reader->lines_read;
    record->bytes.assign(static_cast<std::size_t>(store::record_size(Kind::plu)), 0);
    if (!fields::put(plu_number, content, record->bytes.data(), &error->what)) {
        error->what = "plu_number: " + error->what;
        error->line = reader->lines_read;
        return -1;
    }
    return 1;
}

} // namespace

bool LineSource::next(std::string_view *line)
{
    if (!file) {
        if (pos >= text.size())
            return false;
        const std::size_t end = text.find('\n', pos);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
        *line = text.substr(pos, stop - pos);
        pos = stop;
        line_ended = line->ends_with('\n');
        return true;
    }
    errno = 0;
    const ssize_t got = getline(&buffer, &capacity, file);
    if (got < 0) {
        failed = std::ferror(file) != 0;
        error = errno;
        return false;
    }
    *line = std::string_view(buffer, static_cast<std::size_t>(got));
    line_ended = line->ends_with('\n');
    return true;
}

LineSource::~LineSource()
{
    std::free(buffer);
}

int ImportReader::next(store::Record *record, store::ParseError *error)
{
    const int got = format == Format::csv   ? next_csv(this, record, error)
                    : format == Format::raw ? next_raw(this, record, error)
                                            : next_key(this, record, error);
    if (lines->failed) {
        *error = {lines_read + 1, std::string("cannot read the file: ") + std::strerror(lines->error)};
        return -1;
    }
    return got;
}

Format key_list_format(std::string_view start)
{
    const std::string_view first = start.substr(0, start.find('\n'));
    return first.find("plu_number") != std::string_view::npos ? Format::csv : Format::keys;
}

void merge_columns(const std::vector<const fields::Field *> &columns, const unsigned char *stored,
                   store::Record *row)
{
    std::vector<unsigned char> merged(stored, stored + row->bytes.size());
    for (const fields::Field *field : columns)
        std::copy_n(row->bytes.begin() + field->offset, fields::byte_size(*field), merged.begin() + field->offset);
    row->bytes.swap(merged);
}

bool read_all(store::Kind kind, Format format, std::string_view text, std::vector<store::Record> *out,
              store::ParseError *error, char separator)
{
    LineSource lines;
    lines.text = text;
    ImportReader reader{kind, format, &lines};
    reader.separator = separator;
    store::Record record;
    int got = 0;
    while ((got = reader.next(&record, error)) > 0)
        out->push_back(record);
    return got == 0;
}

} // namespace records
