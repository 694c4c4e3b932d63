// The journal: copying a seed's entries, reading and pruning them.  The
// library's writes make their entries in their own statements.
#include "postgres_store.h"

#include <cstdlib>

namespace store::postgres {

// Copies the seed's journal entries into a new store of the newest format:
// by COPY into a table of the transaction's own, every record after whole,
// then into the journal with each record after left out where the journal
// or the store gives it, so that each entry is written there once.
bool load_journal(Connection *connection, const Seed &seed, std::string *why)
{
    if (!exec(connection, "CREATE TEMPORARY TABLE journal_seed (n bigint, at bigint, source text, kind text, "
                          "key bigint, before bytea, after bytea) ON COMMIT DROP",
              why))
        return false;
    CopyIn copy(connection);
    if (!copy.start("COPY journal_seed FROM STDIN (FORMAT binary)", why))
        return false;
    bool sent = true;
    long long n = 0;
    const bool read = seed.for_each_entry([&](const JournalEntry &entry) {
        if (!sent)
            return;
        const char *kind = journal_kind(entry.kind);
        copy.row(7);
        copy.number(n++);
        copy.number(entry.at);
        copy.bytes(entry.source.data(), entry.source.size());
        copy.bytes(kind, std::strlen(kind));
        copy.number(entry.key);
        copy.bytes(entry.before.empty() ? nullptr : entry.before.data(), entry.before.size());
        copy.bytes(entry.after.empty() ? nullptr : entry.after.data(), entry.after.size());
        sent = copy.sent_if_full();
    }, why);
    std::string failed;
    const Status status = read && sent ? copy.finish(&failed) : copy.abandon(&failed);
    if (status != TL_OK && (why->empty() || (read && sent)))
        *why = "cannot copy the journal: " + failed;
    return status == TL_OK && exec(connection, copy_full_entries_sql("journal_seed", "n"), why);
}

namespace {

// A journal entry from a row of a journal query (results in binary).  In
// a compact journal the record after is found, and NULL when it cannot be.
JournalEntry entry_of(const Result &row, bool compact)
{
    JournalEntry entry;
    entry.at = get_int8(row, 0, 0);
    entry.source.assign(pq->PQgetvalue(row.get(), 0, 1), static_cast<std::size_t>(pq->PQgetlength(row.get(), 0, 1)));
    entry.kind = std::strcmp(pq->PQgetvalue(row.get(), 0, 2), "plu") == 0 ? Kind::plu : Kind::promotion;
    entry.key = get_int8(row, 0, 3);
    for (int column : {4, 5}) {
        if (pq->PQgetisnull(row.get(), 0, column))
            continue;
        const auto *bytes = reinterpret_cast<const unsigned char *>(pq->PQgetvalue(row.get(), 0, column));
        (column == 4 ? entry.before : entry.after).assign(bytes, bytes + pq->PQgetlength(row.get(), 0, column));
    }
    entry.after_missing = compact && pq->PQgetisnull(row.get(), 0, 5);
    return entry;
}

} // namespace

// The journal's entries, streamed a row at a time.  A store that has no
// journal table yet has no entries.
Status history(store::Connection *handle, const JournalFilter &filter, const VisitEntry &visit, std::string *why)
{
    Connection *connection = tool_call(handle);
    Status status = ensure_ready(connection);
    if (status != TL_OK) {
        *why = connection->error;
        return status;
    }
    Params params;
    params.number(filter.since).number(filter.until);
    const bool compact = compact_journal(connection->format);
    const std::string sql = compact ? compact_journal_query(filter, "w.at, e.id") : journal_query(filter, "at, id");
    if (!send_for_rows(connection, sql, params)) {
        *why = "cannot read the journal: " + (connection->pg ? one_line(pq->PQerrorMessage(connection->pg))
                                                              : connection->error);
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_READ_ERROR;
    }
    for (PGresult *row; (row = next_result(connection)) != nullptr;) {
        Result result(row);
        if (status != TL_OK)
            continue; // drain what is left
        if (result.status() == PGRES_SINGLE_TUPLE) {
            visit(entry_of(result, compact));
        } else if (result.state() == "42P01") { // undefined_table: no journal yet
            continue;
        } else if (result.status() != PGRES_TUPLES_OK) {
            status = failure(connection, result, TL_DISK_READ_ERROR);
            *why = "cannot read the journal: " + connection->error;
        }
    }
    return status;
}

namespace {

// Runs a statement of a prune with the time as $1; *changed gets the rows
// it changed.  A store with no journal table has nothing to prune.
Status prune_step(Connection *connection, const std::string &sql, Micros before, long long *changed,
                  std::string *why)
{
    Params params;
    params.number(before);
    Result result(run_sql(connection, sql, params));
    if (result.state() == "42P01") // no journal yet: nothing to prune
        return TL_OK;
    if (result.status() != PGRES_COMMAND_OK)
        return failed_step(connection, result, "cannot prune the journal", why);
    *changed = std::atoll(pq->PQcmdTuples(result.get()));
    return TL_OK;
}

} // namespace

Status prune(store::Connection *handle, Micros before, long long *removed, std::string *why)
{
    Connection *connection = tool_call(handle);
    *removed = 0;
    Status status = ensure_ready(connection);
    if (status != TL_OK) {
        *why = connection->error;
        return status;
    }
    if (!compact_journal(connection->format))
        return prune_step(connection, journal_prune_sql, before, removed, why);
    // A compact journal's steps, in one transaction.
    long long kept = 0;
    status = begin_tool_write(connection, why);
    if (status == TL_OK)
        status = prune_step(connection, compact_prune_keep_sql("'\\x'::bytea"), before, &kept, why);
    if (status == TL_OK)
        status = prune_step(connection, compact_prune_entries_sql(), before, removed, why);
    if (status != TL_OK)
        *removed = 0;
    return end_tool_write(connection, status, Writing{}, why);
}

} // namespace store::postgres
