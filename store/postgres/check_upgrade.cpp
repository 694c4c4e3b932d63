// Checking a server store, and upgrading it to the newest format.
#include "postgres_store.h"

#include "history_text.h"
#include "names.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace store::postgres {

namespace {

// The key as the hex digits of its bytes, in each format.
const char *const key_hex[] = {nullptr, "upper(encode(key, 'hex'))", "upper(lpad(to_hex(key), 14, '0'))"};

} // namespace

std::vector<std::string> check(store::Connection *handle)
{
    Connection *connection = tool_call(handle);
    const int format = connection->format;
    const std::string plu_named = std::string("'PLU ' || ") + key_hex[plu_layout(format)] + " || ': ";
    // A format-1 key is a bytea of the key's size; a format-2 key a bigint
    // within the 56 bits a key's bytes make.
    const char *key_wrong = format == 1 ? "length(key) <> 7" : "key < 0 OR key >= 72057594037927936";
    // Each query lists what is wrong, one row a problem.
    const std::string probes[] = {
        "SELECT 'the store has ' || count(*) || ' format rows, not 1' FROM tilllink_store HAVING count(*) <> 1",
        "SELECT 'store format ' || format || ', not " + std::to_string(format) +
            "' FROM tilllink_store WHERE format <> " + std::to_string(format),
        "SELECT " + plu_named + "key is not " + key_size() + " bytes' FROM plu WHERE " + key_wrong,
        "SELECT " + plu_named + "record is ' || length(record) || ' bytes, not " + plu_size() +
            "' FROM plu WHERE length(record) <> " + plu_size(),
        "SELECT " + plu_named + "key differs from the record''s first " + key_size() +
            " bytes' FROM plu WHERE length(record) = " + plu_size() + " AND substr(record, 1, " + key_size() + ") <> " +
            key_bytes[plu_layout(format)],
        "SELECT 'promotion ' || seq || ': record is ' || length(record) || ' bytes, not " + promotion_size() +
            "' FROM promotion WHERE length(record) <> " + promotion_size(),
    };
    std::vector<std::string> problems;
    if (ensure_ready(connection) != TL_OK)
        return {"cannot check the store: " + connection->error};
    const auto probe = [&](const std::string &sql) {
        Result result(exec_sql(connection, sql.c_str()));
        if (result.status() != PGRES_TUPLES_OK) {
            failure(connection, result, TL_DISK_READ_ERROR);
            problems.push_back("cannot check the store: " + connection->error);
            return;
        }
        for (int row = 0; row < pq->PQntuples(result.get()); ++row)
            problems.emplace_back(pq->PQgetvalue(result.get(), row, 0));
    };
    for (const std::string &sql : probes)
        probe(sql);
    // A store without a journal table yet has nothing to check there.
    Result journaled(exec_sql(connection, "SELECT to_regclass('journal') IS NOT NULL"));
    if (journaled.status() == PGRES_TUPLES_OK && pq->PQgetvalue(journaled.get(), 0, 0)[0] == 't')
        probe(journal_probe(compact_journal(format)));
    return problems;
}

namespace {

// The single number a query gives, or -1 (with the reason in *why).
long long query_number(Connection *connection, const char *sql, std::string *why)
{
    Result result(exec_sql(connection, sql));
    if (result.status() != PGRES_TUPLES_OK || pq->PQntuples(result.get()) != 1) {
        failure(connection, result, TL_DISK_WRITE_ERROR);
        *why = connection->error;
        return -1;
    }
    return std::atoll(pq->PQgetvalue(result.get(), 0, 0));
}

// Waits for the other sessions connected to the database to end, for a
// while: true when none is left.
bool alone(Connection *connection, const std::string &shown, std::string *why)
{
    // A session whose client has just closed it ends a moment later, so
    // sessions are counted again for a while before giving up.
    long long others = 0;
    for (int look = 0; look < 20; ++look) {
        // The activity view is a snapshot taken once a transaction.
        if (!exec(connection, "SELECT pg_stat_clear_snapshot()", why))
            return false;
        others = query_number(connection,
                              "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                              "pid <> pg_backend_pid() AND backend_type = 'client backend'",
                              why);
        if (others <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (others > 0)
        *why = "store " + shown + " is open in another process; close it there and upgrade again";
    return others == 0;
}

// The PLUs of a format-1 store copied into a new table keyed by number,
// compared with the old one and put in its place.
bool convert_plu_table(Connection *connection, std::string *why)
{
    bool done = exec(connection, plu_table_sql("plu_upgrade"), why) &&
                exec(connection,
                     "INSERT INTO plu_upgrade (key, record) SELECT " + key_number_sql("key") + ", record FROM plu",
                     why);
    if (done) {
        const long long differ = query_number(connection,
                                              "SELECT ((SELECT count(*) FROM plu) <> (SELECT count(*) FROM "
                                              "plu_upgrade) OR EXISTS (SELECT 1 FROM plu LEFT JOIN plu_upgrade AS n "
                                              "USING (record) WHERE n.key IS NULL))::integer",
                                              why);
        done = differ == 0;
        if (differ > 0)
            *why = "the converted PLU table differs from the old one";
    }
    return done && exec(connection, "DROP TABLE plu", why) &&
           exec(connection, "ALTER TABLE plu_upgrade RENAME TO plu", why) &&
           exec(connection, "ALTER INDEX plu_upgrade_pkey RENAME TO plu_pkey", why);
}

// The history the journal tells, counted and hashed, as the connection's
// format reads it.
bool journal_digest(Connection *connection, long long *count, std::uint64_t *hash, std::string *why)
{
    *count = 0;
    *hash = empty_digest;
    return history(connection, JournalFilter{}, [&](const JournalEntry &entry) {
        ++*count;
        add_to_digest(hash, entry);
    }, why) == TL_OK;
}

// Turns the full journal into the compact one, and checks that it tells
// the same history.  The connection reads the store as format `format`
// before and as the newest after.
bool convert_journal(Connection *connection, std::string *why)
{
    long long count_before = 0;
    long long count_after = 0;
    std::uint64_t hash_before = 0;
    std::uint64_t hash_after = 0;
    if (!journal_digest(connection, &count_before, &hash_before, why))
        return false;
    const bool converted =
        exec(connection, "ALTER TABLE journal RENAME TO journal_full", why) &&
        exec(connection, "ALTER INDEX journal_at RENAME TO journal_full_at", why) &&
        exec(connection, compact_journal_sql, why) &&
        exec(connection, copy_full_entries_sql("journal_full", "id"), why) &&
        exec(connection, "DROP TABLE journal_full", why) &&
        exec(connection, "SELECT setval(pg_get_serial_sequence('journal', 'id'), coalesce(max(id), 0) + 1, false) "
                         "FROM journal",
             why);
    connection->format = newest_format;
    if (!converted || !journal_digest(connection, &count_after, &hash_after, why))
        return false;
    if (count_after == count_before && hash_after == hash_before)
        return true;
    *why = "the converted journal tells another history than the old one";
    return false;
}

// Converts an open store of an older format to the newest in one
// transaction, so that it is all done or not at all.
Upgrade upgrade_open(Connection *connection, const std::string &shown, std::string *why)
{
    const int format = connection->format;
    // The tables are locked first, so that no session starts using them;
    // then any other session connected to the database refuses the
    // upgrade, as its statements were made for the old format.
    bool done = exec(connection, "BEGIN", why) &&
                exec(connection, "LOCK TABLE tilllink_store, plu, promotion IN ACCESS EXCLUSIVE MODE", why) &&
                alone(connection, shown, why);
    if (done && format == 1)
        done = convert_plu_table(connection, why);
    const long long journaled =
        done ? query_number(connection, "SELECT (to_regclass('journal') IS NOT NULL)::integer", why) : 0;
    done = done && journaled >= 0;
    if (done && journaled == 1 && !compact_journal(format))
        done = convert_journal(connection, why);
    done = done && exec(connection, "UPDATE tilllink_store SET format = " + std::to_string(newest_format), why) &&
           exec(connection, "COMMIT", why);
    if (!done && !connection_lost(connection)) {
        std::string ignored;
        exec(connection, "ROLLBACK", &ignored);
    }
    connection->format = done ? newest_format : format;
    return done ? Upgrade::done : Upgrade::failed;
}

} // namespace

Upgrade upgrade_store(const std::string &uri, std::string *why)
{
    store::Connection *handle = nullptr;
    if (open_store(uri, nullptr, &handle, why) != OpenFailure::none)
        return Upgrade::failed;
    Connection *connection = tool_call(handle);
    const Upgrade upgraded =
        connection->format == newest_format ? Upgrade::already : upgrade_open(connection, shown_name(uri), why);
    close_connection(connection);
    return upgraded;
}

} // namespace store::postgres
