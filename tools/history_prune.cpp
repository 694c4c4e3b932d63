// tillstore history and prune: the journal shown as text, CSV or whole
// records, and its old entries removed.
#include "tillstore.h"

#include "fields.h"
#include "history_text.h"
#include "iso_time.h"
#include "plu_record.h"
#include "price_chart.h"
#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace tillstore {

namespace {

// Reads the TIME an option gives: 0, or the exit status once it has said
// why it cannot.
int read_time(const char *option, const std::string &text, store::Micros *at, const char *command)
{
    // Success gives 0, which callers test as "no exit status to return".
    std::string why;
    if (store::parse_time(text, at, &why))
        return 0;
    return usage_error(std::string(option) + ": " + why, command);
}

void write_out(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

using Key = std::vector<unsigned char>;

// The entries the command line asks for: history [plu [KEY...] | promotions],
// and the keys of the PLUs named.
int read_history_filter(const Invocation &invocation, store::JournalFilter *filter, std::vector<Key> *keys)
{
    // Without a file argument, the filter keeps what a default JournalFilter selects.
    if (invocation.args.size() > 1) {
        Kind kind;
        if (!parse_kind(invocation.args[1], &kind))
            return usage_error("unknown file '" + invocation.args[1] + "': plu or promotions", "history");
        filter->plus = kind == Kind::plu;
        filter->promotions = kind == Kind::promotion;
        if (kind == Kind::promotion && invocation.args.size() > 2)
            return usage_error("history promotions takes no keys: keys are PLU numbers", "history");
    }
    // Keys start at args[2] and are only given after plu. Each one is put into a zeroed record
    // through the plu_number field, so its bytes match a stored key. filter->keys and keys are
    // filled in the same order, index for index.
    for (std::size_t i = 2; i < invocation.args.size(); ++i) {
        unsigned char record[plu::record_size] = {};
        std::string why;
        // An empty argument is refused before put is tried, and then no reason follows the
        // message.
        if (invocation.args[i].empty() ||
            !fields::put(*fields::named(Kind::plu, "plu_number"), invocation.args[i], record, &why))
            return usage_error("'" + invocation.args[i] + "' is not a PLU number" + (why.empty() ? "" : ": " + why),
                               "history");
        filter->keys.push_back(store::plu_key_number(record));
        keys->emplace_back(record, record + plu::key_size);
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

// ---- the prices as a picture --------------------------------------------------

using store::Micros;

// One day in microseconds: 86,400,000,000.
constexpr Micros one_day = 86400LL * 1000000;

std::string key_text(const Key &key)
{
    // The key is laid into a zeroed record so that plu_number can read it as a stored record's
    // field.
    unsigned char record[plu::record_size] = {};
    std::copy(key.begin(), key.end(), record);
    return plu_number(record);
}

// A PLU's prices through the window, from its journal entries (all of
// them, oldest first) and its record as stored now (empty when it is not).
PriceLine price_line(const Key &key, const std::vector<store::JournalEntry> &entries,
                     const std::vector<unsigned char> &stored, Micros since, Micros until)
{
    // A point for an empty record, meaning the PLU did not exist then, has stored false and both
    // prices 0.
    auto point_of = [](Micros at, const std::vector<unsigned char> &record) {
        PricePoint point{at, !record.empty(), 0, 0};
        if (point.stored) {
            point.price = std::stoll(fields::get(*fields::named(Kind::plu, "price"), record.data()));
            point.second_price = std::stoll(fields::get(*fields::named(Kind::plu, "second_price"), record.data()));
        }
        return point;
    };
    PriceLine line{key_text(key), "", {}};
    // The record before the window: before the first entry, the record that
    // entry changed; after an entry, the record it left.
    const std::vector<unsigned char> *start = entries.empty() ? &stored : &entries.front().before;
    // The name is the stored record's, else the last one the journal knows.
    const std::vector<unsigned char> *named = nullptr;
    // Entries come oldest first, so start ends on the after record of the last entry before since.
    // With entries at 5 and 10 and since at 8, start is the record the entry at 5 left.
    for (const store::JournalEntry &entry : entries) {
        if (entry.at < since)
            start = &entry.after;
        // after is looked at after before, so named ends on the newest non-empty record in the
        // journal.
        for (const std::vector<unsigned char> *record : {&entry.before, &entry.after}) {
            if (!record->empty())
                named = record;
        }
    }
    // The first point sits at since itself, so every line begins at the window's left edge.
    line.points.push_back(point_of(since, *start));
    for (const store::JournalEntry &entry : entries) {
        // An entry at exactly since is drawn, and one at until is not.
        if (entry.at >= since && entry.at < until)
            line.points.push_back(point_of(entry.at, entry.after));
    }
    if (!stored.empty())
        named = &stored;
    if (named) {
        std::string name = fields::get(*fields::named(Kind::plu, "name_in_pos"), named->data());
        // Trailing spaces are trimmed. For an all-space name find_last_not_of gives npos, and npos
        // + 1 wraps to 0, which erases the whole name.
        name.erase(name.find_last_not_of(' ') + 1);
        line.name = name;
    }
    return line;
}

// history plu KEY... --svg: each PLU's prices over the window as a picture.
int run_price_chart(const Invocation &invocation, const store::JournalFilter &filter, const std::vector<Key> &keys)
{
    // Options that belong to the text forms, and a promotions filter, are refused because a chart
    // draws only PLU prices.
    if (!filter.plus || (invocation.options & (option_csv | option_raw | option_separator)))
        return usage_error("--svg draws PLUs' prices: it takes no --csv, --raw, --separator or promotions", "history");
    if (keys.empty())
        return usage_error("--svg draws the prices of the PLUs named: history plu KEY... --svg", "history");
    for (auto key = keys.begin(); key != keys.end(); ++key) {
        // Each key is searched for among the keys before it. This check runs before the count
        // limit, so a long list with a repeat reports the repeat.
        if (std::find(keys.begin(), key, *key) != key)
            return usage_error("PLU " + key_text(*key) + " is named twice", "history");
    }
    if (keys.size() > chart_max_lines)
        return usage_error("--svg draws at most " + std::to_string(chart_max_lines) + " PLUs", "history");
    // Without --until the window ends now.
    const Micros until = invocation.options & option_until ? filter.until : store::now_utc();
    if ((invocation.options & option_since) && filter.since > until)
        return usage_error("--since is after --until: the window has no time in it", "history");
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    std::vector<std::vector<store::JournalEntry>> entries(keys.size());
    std::vector<std::vector<unsigned char>> stored(keys.size());
    std::string why;
    Micros first = until;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Each PLU's whole journal is read, whatever --since and --until say, because the price
        // before the window needs the entries that come before it.
        store::JournalFilter one{true, false, {filter.keys[i]}, store::earliest_time, store::latest_time};
        Status status = store::history(opened, one, [&](const store::JournalEntry &entry) {
            entries[i].push_back(entry);
            // first becomes the earliest entry over all the PLUs named. It starts at until, so it
            // stays there when no PLU has any entries.
            first = std::min(first, entry.at);
        }, &why);
        unsigned char record[plu::record_size];
        if (status == TL_OK) {
            // A PLU not in the store but with journal entries can still be drawn, as the store has
            // deleted it. A PLU with neither is an error.
            status = store::read_plu(opened, store::Seek::equal, keys[i].data(), record);
            if (status == TL_OK)
                stored[i].assign(record, record + plu::record_size);
            else if (status == TL_NOT_FOUND && !entries[i].empty())
                status = TL_OK;
            else if (status == TL_NOT_FOUND)
                why = "PLU " + key_text(keys[i]) + " is not in the store and has no journal entries";
            else
                why = "the store could not be read (status " + std::to_string(status) + ")";
        }
        // Any failure closes the store through end_output and stops before anything is written.
        if (status != TL_OK)
            return end_output(&opened, status, why, "the picture");
    }
    // Without --since, the window starts just before the first change (a
    // twentieth of the time since), so that the price it changed shows; a
    // day before the window's end when there is no change.
    const Micros since = invocation.options & option_since ? filter.since
                         : first < until                   ? first - (until - first) / 20
                                                           : until - one_day;
    // As a worked case of the since above, until 1,000 with a first change at 600 gives 600 −
    // 400/20 = 580.
    std::vector<PriceLine> lines;
    for (std::size_t i = 0; i < keys.size(); ++i)
        lines.push_back(price_line(keys[i], entries[i], stored[i], since, until));
    // The whole picture is built in memory and written in one go, after every read has succeeded.
    const std::string svg = price_chart_svg(lines, since, until);
    write_out(svg);
    return end_output(&opened, TL_OK, "", "the picture");
}

} // namespace

int run_history(const Invocation &invocation)
{
    store::JournalFilter filter;
    std::vector<Key> keys;
    // The picture path reads the filter and hands over at once. The --csv and --raw checks below
    // do not apply to it; run_price_chart refuses those options itself.
    if (invocation.options & option_svg) {
        if (const int status = read_history_filter(invocation, &filter, &keys))
            return status;
        return run_price_chart(invocation, filter, keys);
    }
    if ((invocation.options & option_csv) && (invocation.options & option_raw))
        return usage_error("--csv and --raw are two forms of the history: give one", "history");
    // A separator is refused when neither CSV form is chosen, since the text form has no columns.
    if ((invocation.options & option_separator) && !(invocation.options & (option_csv | option_raw)))
        return usage_error("--separator applies to the CSV forms of the history: --csv or --raw", "history");
    if (const int status = read_history_filter(invocation, &filter, &keys))
        return status;
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    // --raw comes ahead of --csv in this choice, but giving both has already been refused.
    const store::HistoryForm form = invocation.options & option_raw   ? store::HistoryForm::raw
                                    : invocation.options & option_csv ? store::HistoryForm::csv
                                                                      : store::HistoryForm::text;
    store::HistoryWriter writer(form, output_separator(invocation));
    // The header is written even when no entry matches.
    write_out(writer.header());
    progress_start(progress_wanted(invocation, true), "reading the journal", "entries");
    long long shown = 0;
    std::string why;
    const Status status = store::history(opened, filter, [&](const store::JournalEntry &entry) {
        write_out(writer.lines(entry));
        progress_count(++shown);
    }, &why);
    return end_output(&opened, status, why, "the history");
}

int run_prune(const Invocation &invocation)
{
    // prune has no default time; without --before nothing is removed and a usage error is given.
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
    progress_start(progress_wanted(invocation, false), "pruning the journal", nullptr);
    // removed receives the number of entries taken out. The store is closed before the result is
    // reported.
    const Status status = store::prune(opened, before, &removed, &why);
    store::close(&opened);
    progress_stop();
    if (status != TL_OK)
        return failure(why);
    // The time is shown back through format_time, so the cut-off is printed in the store's own
    // form whatever form was typed.
    std::printf("removed %lld journal entries from before %s\n", removed, store::format_time(before).c_str());
    return 0;
}

} // namespace tillstore
