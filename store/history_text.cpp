#include "history_text.h"

#include "csv.h"
#include "fields.h"
#include "iso_time.h"
#include "record_diff.h"
#include "record_raw.h"

#include <span>
#include <string_view>

namespace store {

namespace {

constexpr const char *csv_columns[] = {"time",        "source", "kind",  "plu_number", "position",
                                       "item_number", "change", "field", "old",        "new"};
constexpr const char *raw_columns[] = {"time",     "source",      "kind",   "plu_number",
                                       "position", "item_number", "before", "after"};

// A journal entry's record as it is after the change, or as it was before
// a removal.
const unsigned char *last_image(const JournalEntry &entry)
{
    return entry.after.empty() ? entry.before.data() : entry.after.data();
}

std::string field_of(const JournalEntry &entry, const char *name)
{
    return fields::get(*fields::named(entry.kind, name), last_image(entry));
}

// How a text line names an entry's record: a PLU's number; a promotion's
// position and item number.
std::string record_named(const JournalEntry &entry)
{
    if (entry.kind == Kind::plu)
        return field_of(entry, "plu_number");
    return "promotion " + std::to_string(entry.key) + " item " + field_of(entry, "item_number");
}

// Text as a line of the text form shows it.  A line break in a name or a
// source would start a line that reads like another change, and an escape
// byte would reach the terminal, so control bytes are written \xNN and a
// backslash \\.  Other bytes (UTF-8, a legacy code page) go as they are.
std::string shown(std::string_view text)
{
    constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (byte < 0x20 || byte == 0x7f)
            out += {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
        else
            out += c;
    }
    return out;
}

bool added_or_deleted(const JournalEntry &entry)
{
    return entry.before.empty() || entry.after.empty();
}

// A CSV row: values joined by the separator.
class Row {
public:
    explicit Row(char separator) : separator_(separator) {}
    Row &add(std::string_view value)
    {
        if (!first_)
            text_ += separator_;
        first_ = false;
        csv::append_value(&text_, value, separator_);
        return *this;
    }
    std::string ended() const { return text_ + "\n"; }

private:
    char separator_;
    std::string text_;
    bool first_ = true;
};

// The columns that say which change a CSV row is about.
Row row_start(const JournalEntry &entry, char separator)
{
    Row row(separator);
    row.add(format_time(entry.at)).add(entry.source);
    const bool plu = entry.kind == Kind::plu;
    row.add(plu ? "plu" : "promotion");
    row.add(plu ? field_of(entry, "plu_number") : "").add(plu ? "" : std::to_string(entry.key));
    row.add(plu ? "" : field_of(entry, "item_number"));
    return row;
}

} // namespace

std::string entry_damage(const JournalEntry &entry)
{
    const std::size_t size = static_cast<std::size_t>(record_size(entry.kind));
    const bool whole = (entry.before.empty() || entry.before.size() == size) &&
                       (entry.after.empty() || entry.after.size() == size) &&
                       !(entry.before.empty() && entry.after.empty());
    const char *kind = entry.kind == Kind::plu ? "PLU" : "promotion";
    if (entry.after_missing)
        return "a journal entry of " + format_time(entry.at) + " lacks the " + kind +
               " record after it: neither the journal nor the store holds it";
    if (whole)
        return {};
    return "a journal entry of " + format_time(entry.at) + " holds a damaged " + kind + " record";
}

namespace {

// FNV-1a over bytes.
void mix(std::uint64_t *hash, const void *bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        *hash = (*hash ^ static_cast<const unsigned char *>(bytes)[i]) * 1099511628211ULL;
}

} // namespace

void add_to_digest(std::uint64_t *hash, const JournalEntry &entry)
{
    const std::size_t sizes[] = {entry.source.size(), entry.before.size(), entry.after.size()};
    const long long numbers[] = {entry.at, static_cast<long long>(entry.kind), entry.key, entry.after_missing};
    mix(hash, sizes, sizeof sizes);
    mix(hash, numbers, sizeof numbers);
    mix(hash, entry.source.data(), entry.source.size());
    mix(hash, entry.before.data(), entry.before.size());
    mix(hash, entry.after.data(), entry.after.size());
}

std::string HistoryWriter::header() const
{
    if (form_ == HistoryForm::text)
        return {};
    Row row(separator_);
    using Columns = std::span<const char *const>;
    const Columns columns = form_ == HistoryForm::csv ? Columns(csv_columns) : Columns(raw_columns);
    for (const char *column : columns)
        row.add(column);
    return row.ended();
}

std::string HistoryWriter::lines(const JournalEntry &entry)
{
    switch (form_) {
    case HistoryForm::text:
        return text_lines(entry);
    case HistoryForm::csv:
        return csv_rows(entry);
    case HistoryForm::raw:
        return raw_row(entry);
    }
    return {};
}

// A line a changed field, under a heading when the transaction changes.
std::string HistoryWriter::text_lines(const JournalEntry &entry)
{
    std::string text;
    if (entry.at != at_ || entry.source != source_) {
        text += format_time(entry.at) + " " + shown(entry.source) + "\n";
        at_ = entry.at;
        source_ = entry.source;
    }
    const std::string named = "  " + shown(record_named(entry)) + " ";
    if (added_or_deleted(entry))
        return text + named + (entry.before.empty() ? "added" : "deleted") + "\n";
    const std::vector<FieldChange> changes = changed_fields(entry.kind, entry.before.data(), entry.after.data());
    for (const FieldChange &change : changes)
        text += named + change.field->name + " " + shown(change.before) + " -> " + shown(change.after) + "\n";
    if (changes.empty()) // bytes no named field shows (history --raw has them)
        text += named + "other bytes changed\n";
    return text;
}

// A row for each changed field, or one for a record added or deleted.
std::string HistoryWriter::csv_rows(const JournalEntry &entry) const
{
    if (added_or_deleted(entry))
        return row_start(entry, separator_).add(entry.before.empty() ? "added" : "deleted").add("").add("").add("")
            .ended();
    const std::vector<FieldChange> changes = changed_fields(entry.kind, entry.before.data(), entry.after.data());
    std::string rows;
    for (const FieldChange &change : changes)
        rows += row_start(entry, separator_).add("changed").add(change.field->name).add(change.before)
                    .add(change.after).ended();
    if (changes.empty())
        rows += row_start(entry, separator_).add("changed").add("").add("").add("").ended();
    return rows;
}

// One row, with both records whole in hexadecimal.
std::string HistoryWriter::raw_row(const JournalEntry &entry) const
{
    Row row = row_start(entry, separator_);
    for (const std::vector<unsigned char> *image : {&entry.before, &entry.after}) {
        std::string line = image->empty() ? "\n" : records::raw_line(entry.kind, image->data());
        line.pop_back(); // the newline
        row.add(line);
    }
    return row.ended();
}

} // namespace store
