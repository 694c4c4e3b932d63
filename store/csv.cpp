/*
 * Reads CSV rows from text held in memory and writes single values back out. read_row skips blank
 * lines, then reads field after field, choosing read_quoted or read_plain by the field's first
 * character; each stops at the separator or at a line end as at_line_end sees it. The Reader's pos
 * and line move forward as it goes, so successive calls walk the text row by row. append_value
 * quotes a value only when needs_quotes says it must, doubling any quote inside it.
 */
#include "csv.h"

namespace csv {

namespace {

bool at_line_end(const Reader &in)
{
    // A lone CR is not a line end, so read_plain keeps it as part of the field.
    return in.pos >= in.text.size() || in.text[in.pos] == '\n' ||
           (in.text[in.pos] == '\r' && in.pos + 1 < in.text.size() && in.text[in.pos + 1] == '\n');
}

void skip_line_end(Reader &in)
{
    if (in.pos < in.text.size() && in.text[in.pos] == '\r')
        ++in.pos;
    if (in.pos < in.text.size() && in.text[in.pos] == '\n') {
        ++in.pos;
        // Only an LF counts a line, so rows ending in CRLF and in LF are numbered alike.
        ++in.line;
    }
}

void skip_blank_lines(Reader &in)
{
    while (in.pos < in.text.size() && at_line_end(in))
        skip_line_end(in);
}

bool read_quoted(Reader &in, std::string *field, std::string *why)
{
    ++in.pos; // the opening quote
    for (;;) {
        if (in.pos >= in.text.size()) {
            *why = "a quoted field is not closed";
            return false;
        }
        const char c = in.text[in.pos++];
        if (c == '"') {
            // A doubled quote stands for one, so "a""b" reads as a"b.
            if (in.pos < in.text.size() && in.text[in.pos] == '"') {
                *field += '"';
                ++in.pos;
                continue;
            }
            break;
        }
        if (c == '\n')
            ++in.line;
        *field += c;
    }
    if (!at_line_end(in) && in.text[in.pos] != in.separator) {
        *why = "text after the closing quote of a field";
        return false;
    }
    return true;
}

bool read_plain(Reader &in, std::string *field, std::string *why)
{
    while (!at_line_end(in) && in.text[in.pos] != in.separator) {
        if (in.text[in.pos] == '"') {
            *why = "a quote inside a field that does not start with one";
            return false;
        }
        *field += in.text[in.pos++];
    }
    return true;
}

bool needs_quotes(std::string_view value, char separator)
{
    return value.find_first_of("\"\r\n") != std::string_view::npos ||
           value.find(separator) != std::string_view::npos ||
           (!value.empty() && (value.front() == ' ' || value.back() == ' '));
}

} // namespace

RowResult read_row(Reader &in, std::vector<std::string> *fields, int *row_line, std::string *why)
{
    skip_blank_lines(in);
    if (in.pos >= in.text.size())
        return RowResult::end;
    *row_line = in.line;
    fields->clear();
    for (;;) {
        std::string field;
        const int field_line = in.line;
        const bool quoted = in.pos < in.text.size() && in.text[in.pos] == '"';
        if (!(quoted ? read_quoted(in, &field, why) : read_plain(in, &field, why))) {
            // Only an unclosed quoted field fails with the text used up; the other quoted failure
            // stops at the stray character after the closing quote.
            if (quoted && in.pos >= in.text.size())
                *row_line = field_line; // never closed: where it began
            return RowResult::error;
        }
        fields->push_back(std::move(field));
        if (at_line_end(in)) {
            skip_line_end(in);
            return RowResult::row;
        }
        // A row ending in a separator, such as "a,", gives a last empty field, so two fields in
        // all.
        ++in.pos; // the separator
    }
}

void append_value(std::string *row, std::string_view value, char separator)
{
    if (!needs_quotes(value, separator)) {
        *row += value;
        return;
    }
    *row += '"';
    for (char c : value) {
        if (c == '"')
            *row += '"';
        *row += c;
    }
    *row += '"';
}

} // namespace csv
