// The session with the server: connecting, what a failed statement means,
// the session's settings and statements, and connecting again after a
// connection is lost.
#include "postgres_store.h"

#include "names.h"

namespace store::postgres {

const Libpq *pq = nullptr;

namespace {

// How long a statement waits for another session's lock (lock_timeout).
constexpr const char *lock_timeout = "4s";

} // namespace

// libpq's message (lines, tabs, a trailing newline) as one line.
std::string one_line(const char *message)
{
    std::string text;
    for (const char *c = message ? message : ""; *c; ++c) {
        const bool space = *c == '\n' || *c == '\t' || *c == ' ';
        if (!space)
            text += *c;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

bool connection_lost(const Connection *connection)
{
    return connection->pg == nullptr || pq->PQstatus(connection->pg) != CONNECTION_OK;
}

// The status for a failed statement: the lost connection, a lock waited
// for past lock_timeout, a full disk, else the read or write failure the
// operation stands for.  Remembers why.
Status failure(Connection *connection, const Result &result, Status otherwise)
{
    const std::string_view state = result.state();
    connection->error = one_line(result.get() ? pq->PQresultErrorMessage(result.get()) : pq->PQerrorMessage(connection->pg));
    if (connection->error.empty())
        connection->error = one_line(pq->PQerrorMessage(connection->pg));
    // An error without a SQLSTATE is libpq's own: the connection failed
    // (a write to a closed socket is found before libpq marks the
    // connection bad).  Class 08 is a connection exception; 57P01-57P03
    // the server shutting down or starting.
    if (connection_lost(connection) || state.empty() || state.starts_with("08") || state == "57P01" ||
        state == "57P02" || state == "57P03") {
        connection->ready = false;
        return TL_COMM_ERROR;
    }
    if (state == "55P03" || state == "40P01") // lock_not_available, deadlock_detected
        return TL_DRIVER_BUSY;
    if (state.starts_with("53") || state == "25006") // insufficient resources, a read-only server
        return TL_DISK_WRITE_ERROR;
    return otherwise;
}

// ---- connecting ---------------------------------------------------------------

void ignore_notice(void *, const char *)
{
}

// libpq's defaults that keep a call from hanging on a dead network: the
// URI's own settings come after them and win.
PGconn *connect_to(const std::string &uri)
{
    const char *const keywords[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                                    "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                    "application_name",    "dbname",           nullptr};
    const char *const values[] = {"10", "1", "5", "2", "2", "10000", "tilllink", uri.c_str(), nullptr};
    return pq->PQconnectdbParams(keywords, values, 1);
}

// Why a connection could not be made: a server that answers refused the
// database or the login (the store is refused), else it cannot be reached.
OpenFailure connect_failure(const std::string &uri)
{
    const char *const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char *const values[] = {"10", uri.c_str(), nullptr};
    return pq->PQpingParams(keywords, values, 1) == PQPING_OK ? OpenFailure::refused : OpenFailure::unreachable;
}

namespace {

bool prepare(Connection *connection, const char *name, const char *sql)
{
    Result prepared(pq->PQprepare(connection->pg, name, sql, 0, nullptr));
    if (!prepared.ok())
        failure(connection, prepared, TL_NOT_LOADED);
    return prepared.ok();
}

} // namespace

// The session's settings and the statements, on a new connection.
bool set_up_session(Connection *connection)
{
    pq->PQsetNoticeProcessor(connection->pg, ignore_notice, nullptr);
    const std::string settings = std::string("SET synchronous_commit = on; SET lock_timeout = '") + lock_timeout +
                                 "'; SET statement_timeout = 0";
    Result set(pq->PQexec(connection->pg, settings.c_str()));
    if (!set.ok()) {
        failure(connection, set, TL_NOT_LOADED);
        return false;
    }
    for (int id = 0; id < first_write; ++id) {
        if (!prepare(connection, statements[id].name, statements[id].sql.c_str()))
            return false;
    }
    for (const SeekQuery &query : seek_queries) {
        if (!prepare(connection, seek_names[seek_index(query.seek)], query.sql))
            return false;
    }
    connection->ready = true;
    connection->writes_ready = false;
    return true;
}

namespace {

// Prepares the writes, which need the journal table: a store made before
// there was a journal gets it with its first write, in a transaction of its
// own (sessions racing to make it take turns).
Status prepare_writes(Connection *connection)
{
    Result found(pq->PQexec(connection->pg, "SELECT to_regclass('journal') IS NOT NULL"));
    if (found.status() != PGRES_TUPLES_OK)
        return failure(connection, found, TL_DISK_WRITE_ERROR);
    if (pq->PQgetvalue(found.get(), 0, 0)[0] != 't') {
        const std::string make = "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(0x544C4C4B) + "); " +
                                 journal_sql + " COMMIT";
        Result made(pq->PQexec(connection->pg, make.c_str()));
        if (!made.ok()) {
            const Status status = failure(connection, made, TL_DISK_WRITE_ERROR);
            if (!connection_lost(connection))
                Result(pq->PQexec(connection->pg, "ROLLBACK"));
            return status;
        }
    }
    for (int id = first_write; id < stmt_count; ++id) {
        if (!prepare(connection, statements[id].name, statements[id].sql.c_str()))
            return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_WRITE_ERROR;
    }
    connection->writes_ready = true;
    return TL_OK;
}

} // namespace

// Connects (again) when the connection is not ready; TL_COMM_ERROR when
// the server cannot be reached.  The store's format is read again: it may
// have been upgraded while the connection was down.
Status ensure_ready(Connection *connection)
{
    if (connection->ready && !connection_lost(connection))
        return TL_OK;
    pq->PQfinish(connection->pg);
    connection->ready = false;
    connection->pg = connect_to(connection->uri);
    if (connection_lost(connection)) {
        connection->error = "cannot connect: " + one_line(pq->PQerrorMessage(connection->pg));
        return TL_COMM_ERROR;
    }
    std::string why;
    if (verify(connection, shown_name(connection->uri), &why) != OpenFailure::none) {
        connection->error = why;
        return connection_lost(connection) ? TL_COMM_ERROR : TL_NOT_LOADED;
    }
    if (!set_up_session(connection))
        return connection_lost(connection) ? TL_COMM_ERROR : TL_NOT_LOADED;
    return TL_OK;
}

// ensure_ready for a write: the writes prepared too.
Status ensure_writable(Connection *connection)
{
    const Status status = ensure_ready(connection);
    if (status != TL_OK || connection->writes_ready)
        return status;
    return prepare_writes(connection);
}

void close_connection(store::Connection *handle)
{
    if (!handle)
        return;
    Connection *connection = opened(handle);
    pq->PQfinish(connection->pg);
    delete connection;
}

// Runs SQL that returns no rows; on failure *why says what failed.
bool exec(Connection *connection, const std::string &sql, std::string *why)
{
    Result result(pq->PQexec(connection->pg, sql.c_str()));
    if (result.ok())
        return true;
    failure(connection, result, TL_DISK_WRITE_ERROR);
    *why = connection->error;
    return false;
}

int format(const store::Connection *handle)
{
    return opened(handle)->format;
}

std::string last_error(const store::Connection *handle)
{
    return opened(handle)->error;
}

} // namespace store::postgres
