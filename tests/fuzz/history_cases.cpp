/*
 * Fuzzes the history writer by decoding the input into a run of journal entries of one kind. It
 * checks that store::entry_damage flags exactly the entries whose images are not whole. For each
 * whole entry, a comma-separated CSV writer's rows serve as the reference: they are read back and
 * matched field by field against the entry's before and after images. The form the first byte
 * chooses (text, CSV with a given separator, or raw hex) is then checked against those reference
 * rows. The run stops at the first damaged entry, and a nonempty returned string names the first
 * failure.
 */
#include "fuzz_cases.h"

#include "csv.h"
#include "fields.h"
#include "hex_digits.h"
#include "history_text.h"
#include "iso_time.h"
#include "record_raw.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace fuzz {

namespace {

using store::HistoryForm;
using store::JournalEntry;
using store::Kind;

// Takes bytes from the input in turn; zeros once it runs out.
struct Bytes {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t pos = 0;

    bool empty() const { return pos >= size; }
    // Returning 0 past the end lets a truncated input still decode into complete entries, so every
    // loop pass consumes at least one byte until the input is used up.
    std::uint8_t next() { return pos < size ? data[pos++] : 0; }
    std::vector<unsigned char> take(std::size_t count)
    {
        // The result always has `count` bytes, zero-padded when the input runs short.
        std::vector<unsigned char> taken(count, 0);
        for (unsigned char &byte : taken)
            byte = next();
        return taken;
    }
};

// A record image: none, whole, or of a length the input gives.
std::vector<unsigned char> image_of(unsigned mode, Kind kind, Bytes *in)
{
    // Mode 0 gives an empty image, the missing side of an added or deleted entry.
    if (mode == 0)
        return {};
    // Mode 2 gives a length of three times the next byte, so 0 to 765 bytes (byte 10 gives 30),
    // which can miss the record size and so exercises damaged entries.
    if (mode == 2)
        return in->take(in->next() * 3u);
    // Modes 1 and 3 both give an image of exactly the kind's record size.
    return in->take(static_cast<std::size_t>(store::record_size(kind)));
}

// The next entry: a byte that chooses the images and the source's length,
// a byte for the time, the source, the images.
JournalEntry next_entry(Kind kind, Bytes *in)
{
    // Bits 4-7 of choice give the source length (0 to 15), bits 0-1 the before mode and bits 2-3
    // the after mode; for example 0x25 gives a two-byte source and whole images on both sides.
    const std::uint8_t choice = in->next();
    JournalEntry entry;
    entry.kind = kind;
    // A base time plus up to 255 whole seconds in microseconds; entries whose time bytes match
    // share a time, which drives the text form's heading rule.
    entry.at = 1796000000000000LL + in->next() * 1000000LL;
    for (std::size_t n = choice >> 4; n > 0; --n) {
        const char c = static_cast<char>(in->next());
        entry.source += c ? c : ' '; // a stored source is text
    }
    entry.before = image_of(choice & 3, kind, in);
    entry.after = image_of((choice >> 2) & 3, kind, in);
    // The key is read last, after both images have been taken from the input.
    entry.key = in->next();
    return entry;
}

// A changed field listed as the images hold it, and every field whose
// bytes differ listed.
std::string check_change(const JournalEntry &entry, std::string_view name, const std::string &before,
                         const std::string &after)
{
    // The field column of a row must name a field of the entry's kind.
    const fields::Field *field = fields::named(entry.kind, name);
    if (!field)
        return "a change of no field: '" + std::string(name) + "'";
    // A listed change must have differing values, and each value must equal what fields::get reads
    // from the matching image.
    if (before == after || before != fields::get(*field, entry.before.data()) ||
        after != fields::get(*field, entry.after.data()))
        return "a wrong change of " + std::string(name) + ": " + before + " -> " + after;
    return {};
}

std::string check_listed(const JournalEntry &entry, const std::vector<std::string> &listed)
{
    for (const fields::Field &field : fields::of(entry.kind)) {
        // Each field of the kind is compared across the images, and it must be listed exactly when
        // it differs, which catches both missing and extra rows.
        const bool differs = fields::get(field, entry.before.data()) != fields::get(field, entry.after.data());
        if (differs != (std::find(listed.begin(), listed.end(), field.name) != listed.end()))
            return std::string(field.name) + (differs ? " changed and not shown" : " shown and not changed");
    }
    return {};
}

// The rows of one entry in a CSV form, read back.
std::string read_rows(std::string_view text, char separator, std::vector<std::vector<std::string>> *rows)
{
    csv::Reader reader{text, 0, 1, separator};
    std::vector<std::string> values;
    int line = 0;
    std::string why;
    csv::RowResult got;
    // Reading stops at the first result other than a row; only an error yields a message, and a
    // plain end gives an empty string.
    while ((got = csv::read_row(reader, &values, &line, &why)) == csv::RowResult::row)
        rows->push_back(values);
    return got == csv::RowResult::error ? "a history row that does not read back: " + why : std::string();
}

std::string check_row_start(const JournalEntry &entry, const std::vector<std::string> &row, std::size_t columns)
{
    // CSV rows must have 10 values and raw rows 8; the first three columns are time, source and
    // kind in both.
    if (row.size() != columns)
        return "a history row of " + std::to_string(row.size()) + " values";
    store::Micros at = 0;
    std::string why;
    // The time column must parse back to the entry's exact microsecond value.
    if (!store::parse_time(row[0], &at, &why) || at != entry.at || row[1] != entry.source)
        return "a history row of another time or source: " + row[0] + " " + row[1];
    if (row[2] != (entry.kind == Kind::plu ? "plu" : "promotion"))
        return "a history row of kind " + row[2];
    return {};
}

std::string check_csv(const JournalEntry &entry, std::string_view text, char separator,
                      std::vector<std::vector<std::string>> &rows)
{
    std::string wrong = read_rows(text, separator, &rows);
    std::vector<std::string> listed;
    // An empty image on either side means an add or a delete; both sides empty never reaches here,
    // because such an entry counts as damaged.
    const bool added_or_deleted = entry.before.empty() || entry.after.empty();
    for (std::size_t i = 0; wrong.empty() && i < rows.size(); ++i) {
        wrong = check_row_start(entry, rows[i], 10);
        if (!wrong.empty())
            break;
        const std::vector<std::string> &row = rows[i];
        if (added_or_deleted) {
            // An add or delete must be a single row whose status column reads "added" when the
            // before image is empty and "deleted" otherwise.
            if (rows.size() != 1 || row[6] != (entry.before.empty() ? "added" : "deleted"))
                wrong = "an entry added or deleted shown as '" + row[6] + "'";
        } else if (row[6] != "changed") {
            wrong = "an entry changed shown as '" + row[6] + "'";
        } else if (!row[7].empty()) {
            wrong = check_change(entry, row[7], row[8], row[9]);
            listed.push_back(row[7]);
        }
    }
    // An entry that yields no rows at all always fails.
    if (wrong.empty() && rows.empty())
        wrong = "an entry without a row";
    if (wrong.empty() && !added_or_deleted)
        wrong = check_listed(entry, listed);
    return wrong;
}

// A record image in hexadecimal reads back as the image.
std::string check_hex(Kind kind, const std::string &hex, const std::vector<unsigned char> &image)
{
    // An empty hex column is accepted only for an empty image.
    if (hex.empty())
        return image.empty() ? "" : "an image shown as nothing";
    std::vector<store::Record> records;
    store::ParseError error;
    // The newline is appended because parse_raw reads lines; it must yield exactly one record with
    // the image's bytes.
    if (!records::parse_raw(kind, hex + "\n", &records, &error) || records.size() != 1 ||
        records[0].bytes != image)
        return "an image shown as other bytes";
    return {};
}

std::string check_raw(const JournalEntry &entry, std::string_view text, char separator)
{
    std::vector<std::vector<std::string>> rows;
    std::string wrong = read_rows(text, separator, &rows);
    // Raw output is one row per entry, with the before hex in column 6 and the after hex in column
    // 7.
    if (wrong.empty() && rows.size() != 1)
        wrong = "an entry shown in " + std::to_string(rows.size()) + " raw rows";
    if (wrong.empty())
        wrong = check_row_start(entry, rows[0], 8);
    if (wrong.empty())
        wrong = check_hex(entry.kind, rows[0][6], entry.before);
    if (wrong.empty())
        wrong = check_hex(entry.kind, rows[0][7], entry.after);
    return wrong;
}

// The text form with its escapes (\xNN, \\) read back; a bad escape
// reads as a zero byte, which no expected text holds.
std::string unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (text.substr(i + 1, 1) == "\\") {
            out += '\\';
            ++i;
        } else {
            // substr clamps at the end of the text, so a truncated escape is shorter than 3 and
            // counts as bad.
            const std::string_view escape = text.substr(i + 1, 3); // xNN
            const bool good = escape.size() == 3 && escape[0] == 'x' && hex_value(escape[1]) >= 0 &&
                              hex_value(escape[2]) >= 0;
            out += good ? static_cast<char>(hex_value(escape[1]) * 16 + hex_value(escape[2])) : '\0';
            // Three characters are skipped even for a bad escape; with the loop's ++i, "a\x0ab"
            // reads as 'a', byte 0x0a, 'b'.
            i += 3;
        }
    }
    return out;
}

// The text form: the transaction's heading (its time and source) when it
// is not the last entry's, then a line for each of the entry's CSV rows
// (checked already): "  KEY FIELD OLD -> NEW", "  KEY added" and so on.
// A value's line breaks and control bytes are escaped, so the text has a
// line for each line expected and reads back as the values.
std::string check_text(const JournalEntry &entry, const JournalEntry *last, std::string_view text,
                       const std::vector<std::vector<std::string>> &csv_rows)
{
    std::string expected;
    std::size_t lines = csv_rows.size();
    // The heading is expected for the first entry, or when the time or the source differs from the
    // previous entry's.
    if (!last || last->at != entry.at || last->source != entry.source) {
        expected = store::format_time(entry.at) + " " + entry.source + "\n";
        ++lines;
    }
    for (const std::vector<std::string> &row : csv_rows) {
        // PLU rows are keyed by column 3; promotion rows show columns 4 and 5.
        expected += "  " + (entry.kind == Kind::plu ? row[3] : "promotion " + row[4] + " item " + row[5]) + " ";
        if (row[6] != "changed")
            expected += row[6];
        else if (row[7].empty())
            expected += "other bytes changed";
        else
            expected += row[7] + " " + row[8] + " -> " + row[9];
        expected += "\n";
    }
    const bool controls = std::any_of(text.begin(), text.end(), [](char c) {
        return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    });
    // Any raw control byte other than a newline fails, and the newline count must equal the row
    // lines plus the heading, if there is one.
    if (controls || static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) != lines)
        return "the text shows a control byte or a line break unescaped: " + std::string(text);
    return unescaped(text) == expected ? "" : "the text shows other changes than the CSV rows: " + std::string(text);
}

} // namespace

std::string history(const std::uint8_t *data, std::size_t size)
{
    Bytes in{data, size};
    // Bits 0-1 choose the form (3 repeats text), bits 2-3 the separator (3 repeats comma) and bit
    // 4 the kind.
    const std::uint8_t options = in.next();
    constexpr HistoryForm forms[] = {HistoryForm::text, HistoryForm::csv, HistoryForm::raw, HistoryForm::text};
    constexpr char separators[] = {',', ';', '\t', ','};
    const HistoryForm form = forms[options & 3];
    const char separator = separators[(options >> 2) & 3];
    const Kind kind = options & 16 ? Kind::promotion : Kind::plu;
    store::HistoryWriter writer(form, separator);
    // The reference writer is always CSV with commas, whatever form is under test.
    store::HistoryWriter csv_writer(HistoryForm::csv, ',');
    std::vector<std::vector<std::string>> header;
    // Only the CSV and raw forms have a header, and it must read back as exactly one row.
    if (form != HistoryForm::text && (!read_rows(writer.header(), separator, &header).empty() || header.size() != 1))
        return "a history header that does not read back";
    JournalEntry last;
    bool first = true;
    while (!in.empty()) {
        const JournalEntry entry = next_entry(kind, &in);
        const std::size_t size_of_kind = static_cast<std::size_t>(store::record_size(kind));
        // An entry is whole when each image is empty or full size, but not both empty.
        const bool whole = (entry.before.empty() || entry.before.size() == size_of_kind) &&
                           (entry.after.empty() || entry.after.size() == size_of_kind) &&
                           !(entry.before.empty() && entry.after.empty());
        const std::string damage = store::entry_damage(entry);
        // The damage message must be empty exactly when the entry is whole.
        if (damage.empty() != whole)
            return whole ? "a whole entry taken as damaged: " + damage : "a damaged entry taken as whole";
        if (!whole)
            return {}; // the history stops here
        // Every entry's CSV rows are checked; the other forms are checked
        // against them.
        std::vector<std::vector<std::string>> rows;
        std::string wrong = check_csv(entry, csv_writer.lines(entry), ',', rows);
        const std::string lines = writer.lines(entry);
        std::vector<std::vector<std::string>> rows_again;
        // The CSV form with the chosen separator must read back as the same rows as the comma
        // reference.
        if (wrong.empty() && form == HistoryForm::csv && (!read_rows(lines, separator, &rows_again).empty() ||
                                                          rows_again != rows))
            wrong = "the CSV rows with the separator given read as others";
        if (wrong.empty() && form == HistoryForm::raw)
            wrong = check_raw(entry, lines, separator);
        if (wrong.empty() && form == HistoryForm::text)
            wrong = check_text(entry, first ? nullptr : &last, lines, rows);
        if (!wrong.empty())
            return wrong;
        // `last` is updated only after every check passes, so the next entry's heading is judged
        // against this one.
        last = entry;
        first = false;
    }
    return {};
}

} // namespace fuzz
