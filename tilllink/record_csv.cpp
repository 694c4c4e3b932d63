/*
 * Converts PLU and promotion records between their fixed-size byte layouts and two text forms, CSV
 * and raw hexadecimal. A table of Field entries per kind gives each column's name, encoding, byte
 * offset and size. parse_csv reads a header row, maps its names to fields with read_header, then
 * fills a zero-filled record per row through put_field. csv_header, csv_row and get_field turn a
 * record back into CSV, and parse_raw and raw_line handle the hex form. Parsing stops at the first
 * fault and fills ParseError with its line and reason.
 */
#include "record_csv.h"

#include "byte_fields.h"
#include "packed_digits.h"
#include "plu_record.h"
#include "promo_record.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

namespace records {

namespace {

using store::Kind;

// Picks the encoding that put_field writes and get_field reads for a column.
enum class FieldType {
    digits,   // packed digits; size is the number of digits
    text,     // bytes up to a zero byte; size is the room in the record
    int32,    // 32-bit little-endian, signed
    uint32,   // 32-bit little-endian, unsigned
    uint8,    // one byte, 0-255
    int16_be, // 16-bit high byte first, signed
    flags     // promotion type bits, by name or number
};

// offset is a byte position inside the record. size counts digits for digits fields and bytes of
// room for text fields; for the other types it repeats the width its type already fixes.
struct Field {
    const char *name;
    FieldType type;
    int offset;
    int size;
};

// Table order is the column order that csv_header and csv_row write. read_header matches these
// names exactly, with case counting.
constexpr Field plu_fields[] = {
    {"plu_number", FieldType::digits, plu::plu_number, plu::plu_number_digits},
    {"department", FieldType::digits, plu::department, plu::department_digits},
    {"name", FieldType::text, plu::name, plu::name_size},
    {"name_in_pos", FieldType::text, plu::name_in_pos, plu::name_in_pos_size},
    {"price", FieldType::int32, plu::price, 4},
    {"insert_flag", FieldType::uint8, plu::insert_flag, 1},
    {"second_price", FieldType::int32, plu::second_price, 4},
    {"new_field", FieldType::int32, plu::new_field, 4},
    {"day_qty", FieldType::int32, plu::day_qty, 4},
    {"day_revenue", FieldType::int32, plu::day_revenue, 4},
    {"year_qty", FieldType::int32, plu::year_qty, 4},
    {"year_revenue", FieldType::int32, plu::year_revenue, 4},
    {"new_fields_1", FieldType::int32, plu::new_fields + 0, 4},
    {"new_fields_2", FieldType::int32, plu::new_fields + 4, 4},
    {"new_fields_3", FieldType::int32, plu::new_fields + 8, 4},
    {"new_fields_4", FieldType::int32, plu::new_fields + 12, 4},
    {"new_fields_5", FieldType::int32, plu::new_fields + 16, 4},
};

// display_mark is a one-byte text field: a single character, or empty for a zero byte.
constexpr Field promo_fields[] = {
    {"item_number", FieldType::digits, promo::item_number, promo::item_number_digits},
    {"start_date", FieldType::digits, promo::start_date, promo::date_digits},
    {"end_date", FieldType::digits, promo::end_date, promo::date_digits},
    {"amount", FieldType::uint32, promo::amount, 4},
    {"description", FieldType::text, promo::description, promo::description_size},
    {"promo_id", FieldType::text, promo::promo_id, promo::promo_id_size},
    {"std_price_qty", FieldType::digits, promo::std_price_qty, promo::qty_digits},
    {"msu_qty", FieldType::digits, promo::msu_qty, promo::qty_digits},
    {"type_flags", FieldType::flags, promo::type_flags, 1},
    {"offer_number", FieldType::int16_be, promo::offer_number, 2},
    {"active", FieldType::uint8, promo::active, 1},
    {"display_mark", FieldType::text, promo::display_mark, 1},
    {"min_purch_amt", FieldType::int32, promo::min_purch_amt, 4},
    {"min_purch_cc", FieldType::uint8, promo::min_purch_cc, 1},
};

struct FlagName {
    const char *name;
    unsigned char bit;
};

// Table order decides the order names appear in format_flags. parse_flag_part compares a part
// against each name in turn, before trying it as a number.
constexpr FlagName flag_names[] = {
    {"REDUCTION", promo::REDUCTION}, {"OFFER", promo::OFFER}, {"PROMOTION", promo::PROMOTION},
    {"PERCENT", promo::PERCENT},     {"LQD", promo::LQD},
};

// Any kind other than plu gets the promotion table.
std::span<const Field> fields_of(Kind kind)
{
    if (kind == Kind::plu)
        return plu_fields;
    return promo_fields;
}

// A to F are accepted as well as 0 to 9, so digits fields can be given hexadecimal digits.
bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// ---- numbers ----------------------------------------------------------

bool parse_whole(std::string_view text, long long low, long long high, long long *value,
                 std::string *why)
{
    // A leading '+' or trailing text fails here. For "12abc", from_chars stops at 'a', so end !=
    // last and the text is reported as not a whole number. For "99999999999999999999", every digit
    // is consumed but the result is out of range, so it falls to the range check below.
    long long parsed = 0;
    const char *first = text.data();
    const char *last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, parsed);
    if (text.empty() || error == std::errc::invalid_argument || end != last) {
        *why = quoted(text) + " is not a whole number";
        return false;
    }
    // On result_out_of_range, parsed keeps its earlier value, so this error test must come before
    // the bounds test is trusted. For example, "2147483648" against INT32_MAX is rejected here.
    if (error == std::errc::result_out_of_range || parsed < low || parsed > high) {
        *why = quoted(text) + " is out of range " + std::to_string(low) + ".." + std::to_string(high);
        return false;
    }
    *value = parsed;
    return true;
}

// Only a is folded to capitals, so b must already be in capitals. Every entry in flag_names is.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

// One part of a type_flags value: a bit name, or a number in decimal or
// with a 0x prefix.
bool parse_flag_part(std::string_view part, unsigned *bits, std::string *why)
{
    for (const FlagName &flag : flag_names) {
        if (equal_ignoring_case(part, flag.name)) {
            *bits |= flag.bit;
            return true;
        }
    }
    int base = 10;
    std::string_view digits = part;
    // A bare "0x" is too short for this branch. It is then parsed as decimal, where from_chars
    // stops after the 0 and the part is rejected. "0x1F" gives 31.
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        digits = part.substr(2);
    }
    unsigned value = 0;
    const char *last = digits.data() + digits.size();
    const auto [end, error] = std::from_chars(digits.data(), last, value, base);
    // from_chars for unsigned rejects a minus sign, and values above 255 cannot fit the one flags
    // byte.
    if (digits.empty() || error != std::errc() || end != last || value > 0xFF) {
        *why = quoted(part) +
               " is neither a type name (REDUCTION OFFER PROMOTION PERCENT LQD) nor a number 0-255";
        return false;
    }
    *bits |= value;
    return true;
}

// Parts between '|' are OR'd together, so "OFFER|0x80" sets both. An empty part, as in a trailing
// "|", fails. *out is written only once every part has parsed.
bool parse_flags(std::string_view text, unsigned char *out, std::string *why)
{
    unsigned bits = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        // When there is no bar, npos as the count takes the rest of the text.
        const std::string_view part = text.substr(start, bar == std::string_view::npos ? bar : bar - start);
        if (!parse_flag_part(part, &bits, why))
            return false;
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
    *out = static_cast<unsigned char>(bits);
    return true;
}

// Known bits are named in table order and cleared from rest. Any bits left over are added as one
// hexadecimal number, and a zero byte prints as "0". The result parses back to the same byte
// through parse_flags.
std::string format_flags(unsigned char bits)
{
    std::string text;
    unsigned rest = bits;
    for (const FlagName &flag : flag_names) {
        if (rest & flag.bit) {
            text += text.empty() ? "" : "|";
            text += flag.name;
            rest &= ~static_cast<unsigned>(flag.bit);
        }
    }
    if (rest != 0 || text.empty()) {
        char number[8];
        // When rest is zero, the format "0" ignores the extra argument.
        std::snprintf(number, sizeof number, rest ? "0x%02X" : "0", rest);
        text += text.empty() ? "" : "|";
        text += number;
    }
    return text;
}

// ---- one field --------------------------------------------------------

bool put_digits(const Field &field, std::string_view value, unsigned char *record, std::string *why)
{
    // An empty value is padded to all zeros.
    if (value.size() > static_cast<std::size_t>(field.size)) {
        *why = quoted(value) + " has " + std::to_string(value.size()) + " digits, at most " +
               std::to_string(field.size) + " fit";
        return false;
    }
    // Every character is checked before anything is written, so a rejected value leaves the record
    // untouched.
    for (char c : value) {
        if (!is_hex_digit(c)) {
            *why = quoted(value) + " holds " + quoted(std::string_view(&c, 1)) +
                   ", which is not a digit 0-9 or A-F";
            return false;
        }
    }
    // Shorter numbers are right-aligned with zeros, as the console pads a
    // typed PLU number.
    std::string padded(static_cast<std::size_t>(field.size) - value.size(), '0');
    padded += value;
    pack_digits(padded.c_str(), record + field.offset, field.size);
    return true;
}

// No terminating zero is written. A shorter value ends at the record's own zero fill, while one
// that fills all size bytes has none, and get_field then reads the whole room. An empty value
// writes nothing.
bool put_text(const Field &field, std::string_view value, unsigned char *record, std::string *why)
{
    if (value.size() > static_cast<std::size_t>(field.size)) {
        *why = "text of " + std::to_string(value.size()) + " bytes, at most " +
               std::to_string(field.size) + " fit";
        return false;
    }
    if (value.find('\0') != std::string_view::npos) {
        *why = "text holds a zero byte";
        return false;
    }
    std::memcpy(record + field.offset, value.data(), value.size());
    return true;
}

// Digits and text fields turn an empty value into zeros themselves. For the other types an empty
// value leaves the record's zero bytes as they are.
bool put_field(const Field &field, std::string_view value, unsigned char *record, std::string *why)
{
    long long number = 0;
    switch (field.type) {
    case FieldType::digits:
        return put_digits(field, value, record, why);
    case FieldType::text:
        return put_text(field, value, record, why);
    case FieldType::flags:
        return value.empty() || parse_flags(value, record + field.offset, why);
    default:
        break;
    }
    if (value.empty())
        return true;
    switch (field.type) {
    case FieldType::int32:
        if (!parse_whole(value, INT32_MIN, INT32_MAX, &number, why))
            return false;
        // A negative value becomes its two's-complement bit pattern in the cast, so -1 is stored
        // as four 0xFF bytes.
        put_le32(record + field.offset, static_cast<std::uint32_t>(number));
        return true;
    case FieldType::uint32:
        if (!parse_whole(value, 0, UINT32_MAX, &number, why))
            return false;
        put_le32(record + field.offset, static_cast<std::uint32_t>(number));
        return true;
    case FieldType::uint8:
        if (!parse_whole(value, 0, 255, &number, why))
            return false;
        record[field.offset] = static_cast<unsigned char>(number);
        return true;
    case FieldType::int16_be:
        if (!parse_whole(value, INT16_MIN, INT16_MAX, &number, why))
            return false;
        put_be16(record + field.offset, static_cast<std::uint16_t>(number));
        return true;
    default:
        return false;
    }
}

// This is the inverse of put_field. Digits come back as exactly size characters, leading zeros
// kept. Text stops at the first zero byte or at the end of its room.
std::string get_field(const Field &field, const unsigned char *record)
{
    const unsigned char *at = record + field.offset;
    switch (field.type) {
    case FieldType::digits: {
        std::string text(static_cast<std::size_t>(field.size), '0');
        unpack_digits(text.data(), at, field.size);
        return text;
    }
    case FieldType::text: {
        const void *zero = std::memchr(at, 0, static_cast<std::size_t>(field.size));
        const std::size_t length =
            zero ? static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - at)
                 : static_cast<std::size_t>(field.size);
        return std::string(reinterpret_cast<const char *>(at), length);
    }
    case FieldType::int32:
        return std::to_string(get_le32_signed(at));
    case FieldType::uint32:
        return std::to_string(get_le32(at));
    case FieldType::uint8:
        return std::to_string(at[0]);
    case FieldType::int16_be:
        // The cast reads the stored bits as signed, so bytes FF FF print as -1.
        return std::to_string(static_cast<std::int16_t>(get_be16(at)));
    case FieldType::flags:
        return format_flags(at[0]);
    }
    return std::string();
}

// ---- CSV rows ---------------------------------------------------------

struct CsvReader {
    // pos indexes text. line counts the newlines consumed so far, including those inside quoted
    // fields, so error lines match the input.
    std::string_view text;
    std::size_t pos = 0;
    int line = 1;
};

bool at_line_end(const CsvReader &in)
{
    // A lone '\r' not followed by '\n' is field data, not a line end. The end of text counts as a
    // line end.
    return in.pos >= in.text.size() || in.text[in.pos] == '\n' ||
           (in.text[in.pos] == '\r' && in.pos + 1 < in.text.size() && in.text[in.pos + 1] == '\n');
}

// Called only where at_line_end holds, so a '\r' here is always followed by '\n'.
void skip_line_end(CsvReader &in)
{
    if (in.pos < in.text.size() && in.text[in.pos] == '\r')
        ++in.pos;
    if (in.pos < in.text.size() && in.text[in.pos] == '\n') {
        ++in.pos;
        ++in.line;
    }
}

// A line holding only spaces is not blank. It reads as a row with one field.
void skip_blank_lines(CsvReader &in)
{
    while (in.pos < in.text.size() && at_line_end(in))
        skip_line_end(in);
}

// A doubled quote stands for one quote, so the text "a""b" inside quotes gives a"b. Line breaks
// inside the quotes are kept in the field.
bool read_quoted(CsvReader &in, std::string *field, std::string *why)
{
    ++in.pos; // the opening quote
    for (;;) {
        if (in.pos >= in.text.size()) {
            *why = "a quoted field is not closed";
            return false;
        }
        const char c = in.text[in.pos++];
        if (c == '"') {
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
    // Only a comma or a line end may follow the closing quote. The end of text counts as a line
    // end.
    if (!at_line_end(in) && in.text[in.pos] != ',') {
        *why = "text after the closing quote of a field";
        return false;
    }
    return true;
}

// Spaces are kept as they are; plain fields are not trimmed.
bool read_plain(CsvReader &in, std::string *field, std::string *why)
{
    while (!at_line_end(in) && in.text[in.pos] != ',') {
        if (in.text[in.pos] == '"') {
            *why = "a quote inside a field that does not start with one";
            return false;
        }
        *field += in.text[in.pos++];
    }
    return true;
}

enum class RowResult { row, end, error };

// Reads the next row that is not blank; *row_line is the line it starts on.
RowResult read_row(CsvReader &in, std::vector<std::string> *fields, int *row_line, std::string *why)
{
    skip_blank_lines(in);
    if (in.pos >= in.text.size())
        return RowResult::end;
    *row_line = in.line;
    // The vector is reused from row to row, so it is cleared before any field is added.
    fields->clear();
    for (;;) {
        std::string field;
        const bool ok = (in.pos < in.text.size() && in.text[in.pos] == '"') ? read_quoted(in, &field, why)
                                                                            : read_plain(in, &field, why);
        if (!ok)
            return RowResult::error;
        fields->push_back(std::move(field));
        // A trailing comma leads to one more pass that reads an empty field, so "a," gives two
        // fields.
        if (at_line_end(in)) {
            skip_line_end(in);
            return RowResult::row;
        }
        ++in.pos; // the comma
    }
}

// Values with leading or trailing spaces are quoted too, so that the spaces are plain to see.
bool needs_quotes(std::string_view value)
{
    return value.find_first_of(",\"\r\n") != std::string_view::npos ||
           (!value.empty() && (value.front() == ' ' || value.back() == ' '));
}

void append_csv_value(std::string *row, std::string_view value)
{
    if (!needs_quotes(value)) {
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

// Maps each header column to its field; reports unknown and repeated names.
bool read_header(Kind kind, const std::vector<std::string> &names, std::vector<const Field *> *columns,
                 std::string *why)
{
    // Each name is looked up by a linear search. Repeats are found by comparing Field pointers, so
    // the same column under one name is caught.
    const std::span<const Field> fields = fields_of(kind);
    for (const std::string &name : names) {
        const Field *found = nullptr;
        for (const Field &field : fields) {
            if (name == field.name)
                found = &field;
        }
        if (!found) {
            *why = "unknown column " + quoted(name) + " for " + store::kind_name(kind);
            return false;
        }
        for (const Field *earlier : *columns) {
            if (earlier == found) {
                *why = "column " + quoted(name) + " appears twice";
                return false;
            }
        }
        columns->push_back(found);
    }
    return true;
}

// Fields missing from the header keep the zero bytes the record started with. The reason for a
// failure is prefixed with the column's name.
bool fill_record(const std::vector<const Field *> &columns, const std::vector<std::string> &values,
                 unsigned char *record, std::string *why)
{
    if (values.size() != columns.size()) {
        *why = std::to_string(values.size()) + " fields, but the header names " +
               std::to_string(columns.size());
        return false;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        std::string what;
        if (!put_field(*columns[i], values[i], record, &what)) {
            *why = std::string(columns[i]->name) + ": " + what;
            return false;
        }
    }
    return true;
}

// Each byte's value as a hexadecimal digit, -1 for any other byte.
constexpr std::array<signed char, 256> hex_values = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 10; ++i)
        values['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
        values['A' + i] = static_cast<signed char>(10 + i);
        values['a' + i] = static_cast<signed char>(10 + i);
    }
    return values;
}();

int hex_value(char c)
{
    return hex_values[static_cast<unsigned char>(c)];
}

// Only spaces, tabs and '\r' are trimmed, so lines ending in "\r\n" parse too. An all-space line
// becomes empty.
std::string_view trimmed(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return std::string_view();
    const std::size_t last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// The line must hold exactly two digits for each record byte. With size 2, "0aFF" gives the bytes
// 0x0A and 0xFF.
bool parse_raw_line(std::string_view line, int size, std::vector<unsigned char> *bytes, std::string *why)
{
    if (line.size() != static_cast<std::size_t>(size) * 2) {
        *why = "expected " + std::to_string(size * 2) + " hexadecimal digits, found " +
               std::to_string(line.size()) + " characters";
        return false;
    }
    bytes->resize(static_cast<std::size_t>(size));
    unsigned char *out = bytes->data();
    // Two digits a byte.
    for (std::size_t i = 0; i < line.size(); i += 2) {
        const int high = hex_value(line[i]);
        const int low = hex_value(line[i + 1]);
        // Valid values are 0 to 15, so the OR is negative only if either digit mapped to -1.
        if ((high | low) < 0) {
            const std::size_t bad = high < 0 ? i : i + 1;
            *why = quoted(line.substr(bad, 1)) + " at column " + std::to_string(bad + 1) +
                   " is not a hexadecimal digit";
            return false;
        }
        out[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

} // namespace

// A UTF-8 byte order mark at the start is skipped. Records read before a fault stay in *out even
// when false is returned.
bool parse_csv(Kind kind, std::string_view text, std::vector<store::Record> *out, ParseError *error)
{
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    CsvReader in{text};
    if (text.starts_with(byte_order_mark))
        in.pos = byte_order_mark.size();

    std::vector<std::string> values;
    std::vector<const Field *> columns;
    int line = 1;
    RowResult result = read_row(in, &values, &line, &error->what);
    if (result == RowResult::end) {
        *error = {in.line, "no header row naming the columns"};
        return false;
    }
    // error->what was already filled by read_row or by read_header, so only the line is set here.
    if (result == RowResult::error || !read_header(kind, values, &columns, &error->what)) {
        error->line = line;
        return false;
    }
    const int size = store::record_size(kind);
    while ((result = read_row(in, &values, &line, &error->what)) == RowResult::row) {
        // Each record starts as record_size zero bytes, so the fields left out of the header are
        // zero. It takes the line on which its row starts.
        store::Record record{line, std::vector<unsigned char>(static_cast<std::size_t>(size), 0)};
        if (!fill_record(columns, values, record.bytes.data(), &error->what)) {
            error->line = line;
            return false;
        }
        out->push_back(std::move(record));
    }
    if (result == RowResult::error) {
        error->line = line;
        return false;
    }
    return true;
}

// line_number counts every line, including skipped ones, so errors point at the text's own lines.
// A '#' after leading spaces still marks a skipped line.
bool parse_raw(Kind kind, std::string_view text, std::vector<store::Record> *out, ParseError *error)
{
    const int size = store::record_size(kind);
    int line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = trimmed(text.substr(start, end == std::string_view::npos ? end : end - start));
        ++line_number;
        // Without a final newline, start jumps to the end of the text and the loop stops after
        // this line.
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        store::Record record{line_number, {}};
        if (!parse_raw_line(line, size, &record.bytes, &error->what)) {
            error->line = line_number;
            return false;
        }
        out->push_back(std::move(record));
    }
    return true;
}

// Names every field in table order, so an exported file carries every column.
std::string csv_header(Kind kind)
{
    std::string row;
    for (const Field &field : fields_of(kind)) {
        row += row.empty() ? "" : ",";
        row += field.name;
    }
    return row + "\n";
}

// Writes values in the same table order as csv_header, quoting only where needs_quotes asks for
// it.
std::string csv_row(Kind kind, const unsigned char *record)
{
    std::string row;
    bool first = true;
    for (const Field &field : fields_of(kind)) {
        if (!first)
            row += ',';
        first = false;
        append_csv_value(&row, get_field(field, record));
    }
    return row + "\n";
}

// Writes capital hexadecimal digits, though parse_raw accepts either case.
std::string raw_line(Kind kind, const unsigned char *record)
{
    static const char digits[] = "0123456789ABCDEF";
    const int size = store::record_size(kind);
    std::string line;
    line.reserve(static_cast<std::size_t>(size) * 2 + 1);
    for (int i = 0; i < size; ++i) {
        line += digits[record[i] >> 4];
        line += digits[record[i] & 0x0F];
    }
    return line + "\n";
}

} // namespace records
