// tillstore export and copy: a store's records written out, or into a new
// store.
#include "tillstore.h"

#include "progress.h"
#include "record_csv.h"
#include "record_raw.h"

#include <cstdio>

namespace tillstore {

// Writes every record of one kind to standard output, either as CSV rows under a header or as raw
// lines, one record a line.
int run_export(const Invocation &invocation)
{
    Kind kind;
    if (!parse_kind(invocation.args[1], &kind))
        return usage_error("unknown file '" + invocation.args[1] + "': plu or promotions", "export");
    const bool raw = invocation.options & option_raw;
    if (raw && (invocation.options & option_separator))
        return usage_error("--separator applies to CSV: --raw writes one record a line", "export");
    const char separator = output_separator(invocation);
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    // Only CSV gets a header, and it is written before any record.
    if (!raw)
        std::fputs(records::csv_header(kind, separator).c_str(), stdout);
    progress_start(progress_wanted(invocation, true), kind == Kind::plu ? "exporting plu" : "exporting promotions",
                   "records");
    long long exported = 0;
    std::string why;
    // Each record's line is written as it is visited, so memory never holds more than one line.
    // Closing the store, flushing and reporting a failure are all left to end_output.
    const Status status = store::for_each_record(opened, kind, [&](const unsigned char *record) {
        const std::string line = raw ? records::raw_line(kind, record) : records::csv_row(kind, record, separator);
        std::fwrite(line.data(), 1, line.size(), stdout);
        progress_count(++exported);
    }, &why);
    return end_output(&opened, status, why, "the export");
}

int run_copy(const Invocation &invocation)
{
    const std::string &to = invocation.args[1];
    store::Store from;
    if (const int status = open_store(invocation, &from))
        return status;
    std::string why;
    progress_start(progress_wanted(invocation, false), "copying the store", "records and journal entries");
    // progress_count is passed as the callback, so create_copy reports the records and journal
    // entries copied.
    const bool copied = store::create_copy(from, to, &why, progress_count);
    // The source store is closed before either outcome is reported.
    store::close(&from);
    progress_stop();
    if (!copied)
        return failure(why);
    std::printf("copied %s to %s\n", store::shown_name(store_path(invocation)).c_str(),
                store::shown_name(to).c_str());
    return 0;
}

} // namespace tillstore
