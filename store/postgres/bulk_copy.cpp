// The tool's additions in bulk to a store with the compact journal: the
// records go by COPY straight into their table, then their entries (a key
// each) by a second COPY, so that an import writes each record once.  The
// keys and lines are kept meanwhile, a few bytes a record.
//
// A PLU key twice in the input is found by the store module as the records
// are read; a key already stored fails the COPY, which is then undone, and
// the first such key in file order is looked up among the keys kept.
#include "postgres_store.h"

#include <algorithm>
#include <cstring>

namespace store::postgres {

namespace {

// What was sent: each record's key (a PLU's key bytes, or a promotion's
// position) and line, in file order.
struct Sent {
    std::string plu_keys; // plu::key_size bytes a PLU
    std::vector<long long> positions;
    std::vector<int> lines;
};

// Sends each record `next` hands out into its table, a promotion at the
// positions from `seq`.  source_failed when the source gave up (the
// records before it are sent).
Status copy_records(Connection *connection, Kind kind, const RecordSource &next, long long seq, Sent *sent,
                    std::string *why)
{
    CopyIn copy(connection);
    const char *sql = kind == Kind::plu ? "COPY plu (key, record) FROM STDIN (FORMAT binary)"
                                        : "COPY promotion (seq, record) FROM STDIN (FORMAT binary)";
    if (!copy.start(sql, why))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    const std::size_t size = static_cast<std::size_t>(record_size(kind));
    Record record;
    int got = 0;
    while ((got = next(&record)) > 0) {
        sent->lines.push_back(record.line);
        copy.row(2);
        if (kind == Kind::plu) {
            sent->plu_keys.append(reinterpret_cast<const char *>(record.bytes.data()), plu::key_size);
            copy.number(plu_key_number(record.bytes.data()));
        } else {
            sent->positions.push_back(seq);
            copy.number(seq++);
        }
        copy.bytes(record.bytes.data(), size);
        if (!copy.sent_if_full())
            return copy.abandon(why);
    }
    // The records before a line the source gave up at are stored too, so
    // that a key already stored among them is found first.
    const Status status = copy.finish(why);
    return status == TL_OK && got < 0 ? source_failed : status;
}

// Journals the records sent as added, in file order.
Status journal_additions(Connection *connection, Kind kind, const Sent &sent, const std::string &source,
                         std::string *why)
{
    CopyIn copy(connection);
    if (!copy.start("COPY journal (source, kind, key) FROM STDIN (FORMAT binary)", why))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    const char *kind_text = journal_kind(kind);
    for (std::size_t i = 0; i < sent.lines.size(); ++i) {
        copy.row(3);
        copy.bytes(source.data(), source.size());
        copy.bytes(kind_text, std::strlen(kind_text));
        copy.number(kind == Kind::plu ? plu_key_number(reinterpret_cast<const unsigned char *>(
                                            sent.plu_keys.data() + i * plu::key_size))
                                      : sent.positions[i]);
        if (!copy.sent_if_full())
            return copy.abandon(why);
    }
    return copy.finish(why);
}

// The first PLU sent whose key was stored already: TL_ALREADY_EXISTS with
// *failed (its line, and a record of its key), or 0 when none is.
Status find_stored_key(Connection *connection, const Sent &sent, Record *failed, std::string *why)
{
    const std::string key = "substr($1::bytea, (n * " + key_size() + " + 1)::integer, " + key_size() + ")";
    const std::string sql = "SELECT n FROM generate_series(0, $2::bigint - 1) AS n WHERE EXISTS (SELECT 1 FROM plu "
                            "WHERE plu.key = " + key_number_sql(key) + ") ORDER BY n LIMIT 1";
    Params params;
    params.bytes(sent.plu_keys.data(), static_cast<int>(sent.plu_keys.size()))
        .number(static_cast<long long>(sent.lines.size()));
    Result found(run_sql(connection, sql, params));
    if (found.status() != PGRES_TUPLES_OK)
        return failed_step(connection, found, "cannot look for the keys stored", why);
    if (pq->PQntuples(found.get()) == 0)
        return TL_OK;
    const auto n = static_cast<std::size_t>(get_int8(found, 0, 0));
    if (n >= sent.lines.size())
        return TL_OK;
    failed->line = sent.lines[n];
    failed->bytes.assign(plu::record_size, 0);
    std::copy_n(sent.plu_keys.begin() + static_cast<std::ptrdiff_t>(n * plu::key_size), plu::key_size,
                failed->bytes.begin());
    return TL_ALREADY_EXISTS;
}

} // namespace

Status append_copied(Connection *connection, Kind kind, const RecordSource &next, const std::string &source,
                     long long seq, Record *failed, std::string *why)
{
    if (!exec(connection, "SAVEPOINT additions", why))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    Sent sent;
    const Status status = copy_records(connection, kind, next, seq, &sent, why);
    if (status == TL_OK)
        return journal_additions(connection, kind, sent, source, why);
    if (status == source_failed)
        return status;
    // A key already stored fails the COPY, and is looked for once it is
    // undone.
    const std::string copy_failure = *why;
    if (kind != Kind::plu || connection_lost(connection) || !exec(connection, "ROLLBACK TO SAVEPOINT additions", why))
        return status;
    const Status stored = find_stored_key(connection, sent, failed, why);
    if (stored != TL_OK)
        return stored;
    *why = copy_failure;
    return status;
}

} // namespace store::postgres
