// Opening a server store, and making a new one filled with its seed.
#include "postgres_store.h"

#include "names.h"

#include <cstdlib>

namespace store::postgres {

namespace {

// The store's tables; a database holding any of them is not made into a
// store again.
constexpr const char *table_names[] = {"tilllink_store", "plu", "promotion", "journal"};

// A connection to the database, made within a call's deadline.
OpenFailure connect_database(const std::string &uri, Connection *connection, std::string *why)
{
    connection->uri = uri;
    OpenFailure failed = OpenFailure::none;
    std::string reason;
    connection->pg = connect_within(uri, Deadline::after_ms(call_deadline_ms), &failed, &reason);
    if (!connection->pg)
        *why = "cannot connect to " + shown_name(uri) + ": " + reason;
    return failed;
}

// Stores the seed's records of a kind as they are, by COPY, promotions
// from position 1.
bool load_records(Connection *connection, const Seed &seed, Kind kind, std::string *why)
{
    CopyIn copy(connection);
    if (!copy.start(kind == Kind::plu ? "COPY plu (key, record) FROM STDIN (FORMAT binary)"
                                      : "COPY promotion (seq, record) FROM STDIN (FORMAT binary)",
                    why))
        return false;
    const std::size_t size = static_cast<std::size_t>(record_size(kind));
    long long seq = 1;
    bool sent = true;
    const bool read = seed.for_each(kind, [&](const unsigned char *record) {
        if (!sent)
            return;
        copy.row(2);
        copy.number(kind == Kind::plu ? plu_key_number(record) : seq++);
        copy.bytes(record, size);
        sent = copy.sent_if_full();
    }, why);
    std::string failed;
    const Status status = read && sent ? copy.finish(&failed) : copy.abandon(&failed);
    if (status == TL_OK)
        return true;
    if (why->empty() || (read && sent))
        *why = failed.find("duplicate key") != std::string::npos ? "the records to store hold a plu_number twice"
                                                                 : failed;
    return false;
}

// Stores the seed's records and its journal.  The store is new and of the
// newest format: a PLU's key is its key number.
bool load_seed(Connection *connection, const Seed &seed, std::string *why)
{
    if (!seed.for_each)
        return true;
    return load_records(connection, seed, Kind::plu, why) && load_records(connection, seed, Kind::promotion, why) &&
           (!seed.for_each_entry || load_journal(connection, seed, why));
}

} // namespace

OpenFailure open_store(const std::string &uri, const Seed *seed, store::Connection **out, std::string *why)
{
    *out = nullptr;
    // A server store is made by tillstore init, never on first use.
    (void)seed;
    if (!pq && !(pq = load_libpq(why)))
        return OpenFailure::refused;
    Connection *connection = new Connection;
    connection->deadline = Deadline::after_ms(call_deadline_ms);
    OpenFailure failed = connect_database(uri, connection, why);
    if (failed == OpenFailure::none)
        failed = start_session(connection, shown_name(uri), why);
    if (failed != OpenFailure::none) {
        close_connection(connection);
        return failed;
    }
    *out = connection;
    return OpenFailure::none;
}

bool create_store(const std::string &uri, const Seed &seed, std::string *why)
{
    if (!pq && !(pq = load_libpq(why)))
        return false;
    Connection connection;
    const std::string shown = shown_name(uri);
    bool made = connect_database(uri, &connection, why) == OpenFailure::none;
    if (made)
        made = exec(&connection, "BEGIN", why);
    if (made) {
        std::string look = "SELECT ";
        for (const char *table : table_names)
            look += std::string(table == table_names[0] ? "" : ", ") + "to_regclass('" + table + "') IS NOT NULL";
        Result found(exec_sql(&connection, look));
        if (found.status() != PGRES_TUPLES_OK) {
            failure(&connection, found, TL_DISK_WRITE_ERROR);
            *why = shown + ": " + connection.error;
            made = false;
        }
        for (int column = 0; made && column < static_cast<int>(std::size(table_names)); ++column) {
            if (pq->PQgetvalue(found.get(), 0, column)[0] == 't') {
                *why = shown + " already holds a table " + table_names[column];
                made = false;
            }
        }
    }
    if (made)
        made = exec(&connection, schema_sql(), why);
    connection.format = newest_format;
    if (made)
        made = load_seed(&connection, seed, why);
    if (made)
        made = exec(&connection, "COMMIT", why);
    if (!made && connection.pg && !connection_lost(&connection)) {
        std::string ignored;
        exec(&connection, "ROLLBACK", &ignored);
    }
    if (connection.pg)
        pq->PQfinish(connection.pg);
    return made;
}

} // namespace store::postgres
