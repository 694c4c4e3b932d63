// tillstore history and prune: the journal shown as text, CSV or whole
// records, and its old entries removed.
#include "tillstore.h"

#include "csv.h"
#include "fields.h"
#include "iso_time.h"
#include "plu_record.h"
#include "record_diff.h"
#include "record_raw.h"

#include <cstdio>

namespace tillstore {

namespace {

// Reads the TIME an option gives: 0, or the exit status once it has said
// why it cannot.
int read_time(const char *option, const std::string &text, store::Micros *at, const char *command)
{
    std::string why;
    if (store::parse_time(text, at, &why))
        return 0;
    return usage_error(std::string(option) + ": " + why, command);
}

// A journal entry's record as it is after the change, or as it was before
// a removal.
const unsigned char *last_image(const store::JournalEntry &entry)
{
    return entry.after.empty() ? entry.before.data() : entry.after.data();
}

// How a history line names an entry's record: a PLU's number; a
// promotion's position and item number.
std::string record_named(const store::JournalEntry &entry)
{
    if (entry.kind == Kind::plu)
        return plu_number(last_image(entry));
    return "promotion " + std::to_string(entry.key) + " item " +
           fields::get(*fields::named(Kind::promotion, "item_number"), last_image(entry));
}

// Shows entries a line a change, under a heading for each transaction (its
// time and source).
class HistoryText {
public:
    void show(const store::JournalEntry &entry)
    {
        if (entry.at != at_ || entry.source != source_) {
            std::printf("%s %s\n", store::format_time(entry.at).c_str(), entry.source.c_str());
            at_ = entry.at;
            source_ = entry.source;
        }
        const std::string named = record_named(entry);
        if (entry.before.empty() || entry.after.empty()) {
            std::printf("  %s %s\n", named.c_str(), entry.before.empty() ? "added" : "deleted");
            return;
        }
        const std::vector<store::FieldChange> changes =
            store::changed_fields(entry.kind, entry.before.data(), entry.after.data());
        for (const store::FieldChange &change : changes)
            std::printf("  %s %s %s -> %s\n", named.c_str(), change.field->name, change.before.c_str(),
                        change.after.c_str());
        if (changes.empty()) // bytes no named field shows (history --raw has them)
            std::printf("  %s other bytes changed\n", named.c_str());
    }

private:
    store::Micros at_ = store::earliest_time - 1;
    std::string source_;
};

// A CSV row of history: values joined by the separator.
class HistoryRow {
public:
    explicit HistoryRow(char separator) : separator_(separator) {}
    HistoryRow &add(std::string_view value)
    {
        if (!first_)
            text_ += separator_;
        first_ = false;
        csv::append_value(&text_, value, separator_);
        return *this;
    }
    void print() const { std::printf("%s\n", text_.c_str()); }

private:
    char separator_;
    std::string text_;
    bool first_ = true;
};

// The columns that say which change a CSV row is about.
HistoryRow history_row_start(const store::JournalEntry &entry, char separator)
{
    HistoryRow row(separator);
    row.add(store::format_time(entry.at)).add(entry.source);
    const bool plu = entry.kind == Kind::plu;
    row.add(plu ? "plu" : "promotion");
    row.add(plu ? plu_number(last_image(entry)) : "").add(plu ? "" : std::to_string(entry.key));
    row.add(plu ? "" : fields::get(*fields::named(Kind::promotion, "item_number"), last_image(entry)));
    return row;
}

constexpr const char *history_csv_columns[] = {"time",   "source", "kind",  "plu_number", "position",
                                               "item_number", "change", "field", "old", "new"};
constexpr const char *history_raw_columns[] = {"time",        "source", "kind",  "plu_number",
                                               "position", "item_number", "before", "after"};

template <std::size_t count>
void print_header(const char *const (&columns)[count], char separator)
{
    HistoryRow row(separator);
    for (const char *column : columns)
        row.add(column);
    row.print();
}

// A row for each changed field, or one for a record added or deleted.
void show_history_csv(const store::JournalEntry &entry, char separator)
{
    if (entry.before.empty() || entry.after.empty()) {
        history_row_start(entry, separator).add(entry.before.empty() ? "added" : "deleted").add("").add("").add("")
            .print();
        return;
    }
    const std::vector<store::FieldChange> changes =
        store::changed_fields(entry.kind, entry.before.data(), entry.after.data());
    for (const store::FieldChange &change : changes)
        history_row_start(entry, separator).add("changed").add(change.field->name).add(change.before)
            .add(change.after).print();
    if (changes.empty())
        history_row_start(entry, separator).add("changed").add("").add("").add("").print();
}

// A row for each entry, with both records whole in hexadecimal.
void show_history_raw(const store::JournalEntry &entry, char separator)
{
    HistoryRow row = history_row_start(entry, separator);
    for (const std::vector<unsigned char> *image : {&entry.before, &entry.after}) {
        std::string line = image->empty() ? "\n" : records::raw_line(entry.kind, image->data());
        line.pop_back(); // the newline
        row.add(line);
    }
    row.print();
}

// The entries the command line asks for: history [plu [KEY...] | promotions].
int read_history_filter(const Invocation &invocation, store::JournalFilter *filter)
{
    if (invocation.args.size() > 1) {
        Kind kind;
        if (!parse_kind(invocation.args[1], &kind))
            return usage_error("unknown file '" + invocation.args[1] + "': plu or promotions", "history");
        filter->plus = kind == Kind::plu;
        filter->promotions = kind == Kind::promotion;
        if (kind == Kind::promotion && invocation.args.size() > 2)
            return usage_error("history promotions takes no keys: keys are PLU numbers", "history");
    }
    for (std::size_t i = 2; i < invocation.args.size(); ++i) {
        unsigned char record[plu::record_size] = {};
        std::string why;
        if (invocation.args[i].empty() ||
            !fields::put(*fields::named(Kind::plu, "plu_number"), invocation.args[i], record, &why))
            return usage_error("'" + invocation.args[i] + "' is not a PLU number" + (why.empty() ? "" : ": " + why),
                               "history");
        filter->keys.push_back(store::plu_key_number(record));
    }
    if (invocation.options & option_since) {
        if (const int status = read_time("--since", invocation.since, &filter->since, "history"))
            return status;
    }
    if (invocation.options & option_until) {
        if (const int status = read_time("--until", invocation.until, &filter->until, "history"))
            return status;
    }
    return 0;
}

} // namespace

int run_history(const Invocation &invocation)
{
    if ((invocation.options & option_csv) && (invocation.options & option_raw))
        return usage_error("--csv and --raw are two forms of the history: give one", "history");
    if ((invocation.options & option_separator) && !(invocation.options & (option_csv | option_raw)))
        return usage_error("--separator applies to the CSV forms of the history: --csv or --raw", "history");
    store::JournalFilter filter;
    if (const int status = read_history_filter(invocation, &filter))
        return status;
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    const bool raw = invocation.options & option_raw;
    const bool csv = invocation.options & option_csv;
    const char separator = output_separator(invocation);
    if (raw)
        print_header(history_raw_columns, separator);
    else if (csv)
        print_header(history_csv_columns, separator);
    HistoryText text;
    std::string why;
    const Status status = store::history(opened, filter, [&](const store::JournalEntry &entry) {
        if (raw)
            show_history_raw(entry, separator);
        else if (csv)
            show_history_csv(entry, separator);
        else
            text.show(entry);
    }, &why);
    return end_output(&opened, status, why, "the history");
}

int run_prune(const Invocation &invocation)
{
    if (!(invocation.options & option_before))
        return usage_error("prune needs --before TIME: the entries older than TIME are removed", "prune");
    store::Micros before = 0;
    if (const int status = read_time("--before", invocation.before, &before, "prune"))
        return status;
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    long long removed = 0;
    std::string why;
    const Status status = store::prune(opened, before, &removed, &why);
    store::close(&opened);
    if (status != TL_OK)
        return failure(why);
    std::printf("removed %lld journal entries from before %s\n", removed, store::format_time(before).c_str());
    return 0;
}

} // namespace tillstore
