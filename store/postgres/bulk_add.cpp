// The tool's additions in bulk (import, import --replace).  To a store with
// the compact journal, by bulk_copy.cpp; to one with the full journal (this
// file), every record goes to the server in one COPY, as the journal entry
// of its addition, and
// one INSERT ... SELECT then puts the records added into their table.  One
// COPY rather than a statement a record: an addition needs nothing back
// from the server record by record, so nothing is waited for until the
// end.  The entries are the staging: they hold the records in file order,
// and are the journal the additions need anyway.
//
// A PLU key twice in the input is found by the store module as the records
// are read; a key already stored is found by the INSERT, and then the first
// such record in file order is looked up, by its place among the entries.
#include "postgres_store.h"

#include "promo_record.h"

#include <cstdlib>

namespace store::postgres {

namespace {

// The entries this transaction added after entry `$1`, in the order added.
constexpr const char *added_entries = "FROM journal WHERE id > $1 AND xmin = pg_current_xact_id()::xid";

// The key a PLU table of each format keeps, from an entry's key number and
// record.
std::string key_from_entry(int format)
{
    return format == 1 ? "substr(after, 1, " + key_size() + ")" : "key";
}

// The newest entry's id, before the additions.
Status last_entry(Connection *connection, long long *id, std::string *why)
{
    Result result(exec_sql(connection, "SELECT coalesce(max(id), 0) FROM journal"));
    if (result.status() != PGRES_TUPLES_OK)
        return failed_step(connection, result, "cannot read the journal", why);
    *id = std::atoll(pq->PQgetvalue(result.get(), 0, 0));
    return TL_OK;
}

// Sends each record `next` hands out as the entry of its addition, a
// promotion at the positions from `seq`; *lines gets each one's line.
// source_failed when the source gave up (the records before it are sent).
Status journal_additions(Connection *connection, Kind kind, const RecordSource &next, const std::string &source,
                         long long seq, std::vector<int> *lines, std::string *why)
{
    CopyIn copy(connection);
    if (!copy.start("COPY journal (source, kind, key, after) FROM STDIN (FORMAT binary)", why))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    const char *kind_text = journal_kind(kind);
    const std::size_t size = static_cast<std::size_t>(record_size(kind));
    Record record;
    int got = 0;
    while ((got = next(&record)) > 0) {
        lines->push_back(record.line);
        copy.row(4);
        copy.bytes(source.data(), source.size());
        copy.bytes(kind_text, std::strlen(kind_text));
        copy.number(kind == Kind::plu ? plu_key_number(record.bytes.data()) : seq++);
        copy.bytes(record.bytes.data(), size);
        if (!copy.sent_if_full())
            return copy.abandon(why);
    }
    const Status status = copy.finish(why);
    return status == TL_OK && got < 0 ? source_failed : status;
}

// The first PLU added since entry `after_id` whose key was stored already:
// TL_ALREADY_EXISTS with *failed (its line and record), or 0 when none is.
Status find_stored_key(Connection *connection, long long after_id, const std::vector<int> &lines, Record *failed,
                       std::string *why)
{
    const std::string sql = "SELECT n, after FROM (SELECT row_number() OVER (ORDER BY id) AS n, " +
                            key_from_entry(connection->format) + " AS plu_key, after " + added_entries +
                            ") AS added WHERE EXISTS (SELECT 1 FROM plu WHERE plu.key = added.plu_key) ORDER BY n "
                            "LIMIT 1";
    Params params;
    params.number(after_id);
    Result found(run_sql(connection, sql, params));
    if (found.status() != PGRES_TUPLES_OK)
        return failed_step(connection, found, "cannot look for the keys stored", why);
    if (pq->PQntuples(found.get()) == 0)
        return TL_OK;
    const long long n = get_int8(found, 0, 0);
    failed->line = n >= 1 && n <= static_cast<long long>(lines.size()) ? lines[static_cast<std::size_t>(n - 1)] : 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(pq->PQgetvalue(found.get(), 0, 1));
    failed->bytes.assign(bytes, bytes + pq->PQgetlength(found.get(), 0, 1));
    return TL_ALREADY_EXISTS;
}

// Puts the records added since entry `after_id` into their table.  A PLU
// whose key is stored already fails it as above.
Status place_additions(Connection *connection, Kind kind, long long after_id, const std::vector<int> &lines,
                       Record *failed, std::string *why)
{
    const std::string sql = kind == Kind::plu ? std::string("INSERT INTO plu (key, record) SELECT ") +
                                                    key_from_entry(connection->format) + ", after " + added_entries
                                              : std::string("INSERT INTO promotion (seq, record) SELECT key, after ") +
                                                    added_entries;
    if (!exec(connection, "SAVEPOINT additions", why))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    Params params;
    params.number(after_id);
    Result placed(run_sql(connection, sql, params));
    if (placed.status() == PGRES_COMMAND_OK)
        return TL_OK;
    if (kind == Kind::plu && placed.state() == "23505" && exec(connection, "ROLLBACK TO SAVEPOINT additions", why)) {
        const Status status = find_stored_key(connection, after_id, lines, failed, why);
        if (status != TL_OK)
            return status;
    }
    return failed_step(connection, placed, "cannot store the records", why);
}

// The next free position in the promotions file, with the table locked
// against other appends until the transaction ends.
Status next_promotion_seq(Connection *connection, long long *seq, std::string *why)
{
    if (!exec(connection, "LOCK TABLE promotion IN SHARE ROW EXCLUSIVE MODE", why))
        return TL_DISK_WRITE_ERROR;
    Result result(exec_sql(connection, "SELECT coalesce(max(seq), 0) + 1 FROM promotion"));
    if (result.status() != PGRES_TUPLES_OK) {
        const Status status = failure(connection, result, TL_DISK_WRITE_ERROR);
        *why = connection->error;
        return status;
    }
    *seq = std::atoll(pq->PQgetvalue(result.get(), 0, 0));
    return TL_OK;
}

// The journal entries for removing every record of a kind ($1 the source):
// a PLU's key number is made from its record's first bytes, whatever the
// store's format.
std::string journal_all_removed_sql(Kind kind, int format)
{
    const std::string entry = std::string("INSERT INTO journal (source, kind, key, before, after) SELECT $1::text, ");
    if (kind == Kind::plu)
        return entry + "'plu', " + key_number_sql("substr(record, 1, " + key_size() + ")") + ", record, " +
               none_after(format) + " FROM plu ORDER BY key";
    return entry + "'promotion', seq, record, " + none_after(format) + " FROM promotion ORDER BY seq";
}

// Journals, then removes, every stored record of a kind.
Status remove_all(Connection *connection, Kind kind, const std::string &source, std::string *why)
{
    Params params;
    params.text(source.c_str());
    Result journaled_all(run_sql(connection, journal_all_removed_sql(kind, connection->format), params));
    if (journaled_all.status() != PGRES_COMMAND_OK)
        return failed_step(connection, journaled_all, "cannot journal the stored records", why);
    return exec(connection, kind == Kind::plu ? "DELETE FROM plu" : "DELETE FROM promotion", why)
               ? Status{TL_OK}
               : (connection_lost(connection) ? Status{TL_COMM_ERROR} : Status{TL_DISK_WRITE_ERROR});
}

} // namespace

Status append(store::Connection *handle, Kind kind, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Connection *connection = tool_call(handle);
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    if (how.replace)
        status = remove_all(connection, kind, how.source, why);
    long long seq = 0;
    if (status == TL_OK && kind == Kind::promotion)
        status = next_promotion_seq(connection, &seq, why);
    if (status == TL_OK && compact_journal(connection->format)) {
        status = append_copied(connection, kind, next, how.source, seq, failed, why);
        return end_tool_write(connection, status, how, why);
    }
    long long after_id = 0;
    if (status == TL_OK)
        status = last_entry(connection, &after_id, why);
    std::vector<int> lines;
    if (status == TL_OK)
        status = journal_additions(connection, kind, next, how.source, seq, &lines, why);
    if (status == TL_OK) {
        status = place_additions(connection, kind, after_id, lines, failed, why);
    } else if (status == source_failed && kind == Kind::plu) {
        // A record before the one the source stopped at may have met a
        // stored key: the first failure in file order is told.
        const Status stored = find_stored_key(connection, after_id, lines, failed, why);
        status = stored == TL_OK ? source_failed : stored;
    }
    return end_tool_write(connection, status, how, why);
}

} // namespace store::postgres
