// The journal: copying a seed's entries, reading and pruning them.  The
// library's writes make their entries in their own statements.
#include "postgres_store.h"

#include <cstdlib>

namespace store::postgres {

// Copies the seed's journal entries as they are, by COPY.
bool load_journal(Connection *connection, const Seed &seed, std::string *why)
{
    CopyIn copy(connection);
    if (!copy.start("COPY journal (at, source, kind, key, before, after) FROM STDIN (FORMAT binary)", why))
        return false;
    bool sent = true;
    const bool read = seed.for_each_entry([&](const JournalEntry &entry) {
        if (!sent)
            return;
        const char *kind = journal_kind(entry.kind);
        copy.row(6);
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
    return status == TL_OK;
}

namespace {

// A journal entry from a row of a journal query (results in binary).
JournalEntry entry_of(const Result &row)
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
    const std::string sql = journal_query(filter, "at, id");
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
            visit(entry_of(result));
        } else if (result.state() == "42P01") { // undefined_table: no journal yet
            continue;
        } else if (result.status() != PGRES_TUPLES_OK) {
            status = failure(connection, result, TL_DISK_READ_ERROR);
            *why = "cannot read the journal: " + connection->error;
        }
    }
    return status;
}

Status prune(store::Connection *handle, Micros before, long long *removed, std::string *why)
{
    Connection *connection = tool_call(handle);
    *removed = 0;
    Status status = ensure_ready(connection);
    if (status != TL_OK) {
        *why = connection->error;
        return status;
    }
    Params params;
    params.number(before);
    Result result(run_sql(connection, journal_prune_sql, params));
    if (result.state() == "42P01") // no journal yet: nothing to prune
        return TL_OK;
    if (result.status() != PGRES_COMMAND_OK)
        return failed_step(connection, result, "cannot prune the journal", why);
    *removed = std::atoll(pq->PQcmdTuples(result.get()));
    return TL_OK;
}

} // namespace store::postgres
