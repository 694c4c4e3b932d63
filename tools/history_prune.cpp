// tillstore history and prune: the journal shown as text, CSV or whole
// records, and its old entries removed.
#include "tillstore.h"

#include "fields.h"
#include "history_text.h"
#include "iso_time.h"
#include "plu_record.h"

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

void write_out(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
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
    const store::HistoryForm form = invocation.options & option_raw   ? store::HistoryForm::raw
                                    : invocation.options & option_csv ? store::HistoryForm::csv
                                                                      : store::HistoryForm::text;
    store::HistoryWriter writer(form, output_separator(invocation));
    write_out(writer.header());
    std::string why;
    const Status status = store::history(opened, filter, [&](const store::JournalEntry &entry) {
        write_out(writer.lines(entry));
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
