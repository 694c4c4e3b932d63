// The tool's deletions in bulk (delete): the keys go to the server in one
// COPY, into a temporary table in file order, and one statement deletes
// the PLUs and journals each with its record as it was, in that order.
// One COPY rather than a statement a key: a deletion needs nothing back
// from the server key by key.  A key not stored is looked up first, and
// the first such key in file order fails the whole; a key twice in the
// input is found by the store module as the records are read.
#include "postgres_store.h"

namespace store::postgres {

namespace {

// The PLU table's key for a key number, in each format.
const char *const stored_key[] = {nullptr, "decode(lpad(to_hex(d.key), 14, '0'), 'hex')", "d.key"};

// Sends the key of each record `next` hands out into the temporary table
// `deleting`; *lines gets each one's line.  source_failed when the source
// gave up (the keys before it are sent).
Status send_keys(Connection *connection, const RecordSource &next, std::vector<int> *lines, std::string *why)
{
    if (!exec(connection, "CREATE TEMPORARY TABLE deleting (n bigint, key bigint) ON COMMIT DROP", why))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    CopyIn copy(connection);
    if (!copy.start("COPY deleting (n, key) FROM STDIN (FORMAT binary)", why))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    Record record;
    int got = 0;
    while ((got = next(&record)) > 0) {
        lines->push_back(record.line);
        copy.row(2);
        copy.number(static_cast<long long>(lines->size()));
        copy.number(plu_key_number(record.bytes.data()));
        if (!copy.sent_if_full())
            return copy.abandon(why);
    }
    const Status status = copy.finish(why);
    return status == TL_OK && got < 0 ? source_failed : status;
}

// The first key sent that is not stored: TL_NOT_FOUND with *failed (its
// line, and a record holding its key), or 0 when every one is.
Status find_missing_key(Connection *connection, const std::vector<int> &lines, Record *failed, std::string *why)
{
    const std::string sql = std::string("SELECT n, key FROM deleting d WHERE NOT EXISTS (SELECT 1 FROM plu WHERE "
                                        "plu.key = ") + stored_key[connection->format] + ") ORDER BY n LIMIT 1";
    Result found(run_sql(connection, sql, Params{}));
    if (found.status() != PGRES_TUPLES_OK)
        return failed_step(connection, found, "cannot look for the keys to delete", why);
    if (pq->PQntuples(found.get()) == 0)
        return TL_OK;
    const long long n = get_int8(found, 0, 0);
    const unsigned long long key = static_cast<unsigned long long>(get_int8(found, 0, 1));
    failed->line = n >= 1 && n <= static_cast<long long>(lines.size()) ? lines[static_cast<std::size_t>(n - 1)] : 0;
    failed->bytes.assign(plu::record_size, 0);
    for (int i = 0; i < plu::key_size; ++i)
        failed->bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(key >> (8 * (plu::key_size - 1 - i)));
    return TL_NOT_FOUND;
}

// Deletes the PLUs with the keys sent, each journaled with its record, in
// file order ($1 the source).
Status delete_sent(Connection *connection, const std::string &source, std::string *why)
{
    const std::string sql = std::string("WITH gone AS (DELETE FROM plu USING deleting d WHERE plu.key = ") +
                            stored_key[connection->format] +
                            " RETURNING d.n, d.key, plu.record) INSERT INTO journal (source, kind, key, before) "
                            "SELECT $1::text, 'plu', key, record FROM gone ORDER BY n";
    Params params;
    params.text(source.c_str());
    Result deleted(run_sql(connection, sql, params));
    return deleted.status() == PGRES_COMMAND_OK ? Status{TL_OK}
                                                 : failed_step(connection, deleted, "cannot delete the records", why);
}

} // namespace

Status remove(store::Connection *handle, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Connection *connection = tool_call(handle);
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    std::vector<int> lines;
    status = send_keys(connection, next, &lines, why);
    if (status == TL_OK || status == source_failed) {
        // The first failure in file order: a key not stored before the
        // place the source stopped at.
        const Status missing = find_missing_key(connection, lines, failed, why);
        if (missing != TL_OK)
            status = missing;
    }
    if (status == TL_OK)
        status = delete_sent(connection, how.source, why);
    return end_tool_write(connection, status, how, why);
}

} // namespace store::postgres
