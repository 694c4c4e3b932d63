// The session with the server: what a failed statement means, the
// session's settings and statements, and connecting again after a
// connection is lost.
#include "postgres_store.h"
#include "outcomes.h"

#include "names.h"

#include <cstdlib>

namespace store::postgres {

const Libpq *pq = nullptr;

namespace {

// How long a statement waits for another session's lock (lock_timeout).
constexpr const char *lock_timeout = "4s";

void ignore_notice(void *, const char *)
{
}

// What a failed start of a session means for the next attempt.
OpenFailure open_failure(Status status)
{
    switch (status) {
    case TL_DRIVER_BUSY:
        return OpenFailure::busy;
    case TL_COMM_ERROR:
        return OpenFailure::unreachable;
    default:
        return OpenFailure::refused;
    }
}

// The database holds a store of the format this program knows.
OpenFailure verify(Connection *connection, const std::string &shown, std::string *why)
{
    Result format(exec_sql(connection, "SELECT format FROM tilllink_store"));
    if (!format.ok()) {
        if (format.state() == "42P01") { // undefined_table
            *why = shown + " holds no till store (tillstore init makes one)";
            return OpenFailure::refused;
        }
        const Status status = failure(connection, format, TL_NOT_LOADED);
        *why = shown + " cannot be read: " + connection->error;
        return open_failure(status);
    }
    const int version = pq->PQntuples(format.get()) == 1 ? std::atoi(pq->PQgetvalue(format.get(), 0, 0)) : 0;
    if (version > newest_format) {
        *why = shown + " has store format " + std::to_string(version) + ", newer than this program knows (formats " +
               std::to_string(oldest_format) + " to " + std::to_string(newest_format) +
               "); use the programs that made it";
        return OpenFailure::refused;
    }
    if (version < oldest_format) {
        *why = shown + " has store format " + std::to_string(version) + ", which no program made";
        return OpenFailure::refused;
    }
    connection->format = version;
    return OpenFailure::none;
}

// Prepares a statement; on failure the status says why (a lock held past
// lock_timeout is 256).
Status prepare(Connection *connection, const char *name, const char *sql, Status otherwise)
{
    Result prepared(prepare_sql(connection, name, sql));
    return prepared.ok() ? Status{TL_OK} : failure(connection, prepared, otherwise);
}

// The reads, prepared on a new connection.
Status prepare_reads(Connection *connection)
{
    Status status = TL_OK;
    const Statement *statements = statements_for(connection->format);
    for (int id = 0; status == TL_OK && id < first_write; ++id)
        status = prepare(connection, statements[id].name, statements[id].sql.c_str(), TL_NOT_LOADED);
    for (const SeekQuery &query : seek_queries) {
        if (status == TL_OK)
            status = prepare(connection, seek_names[seek_index(query.seek)], query.sql, TL_NOT_LOADED);
    }
    return status;
}

// Prepares the writes, which need the journal table: a store made before
// there was a journal gets it with its first write, in a transaction of its
// own (sessions racing to make it take turns).
Status prepare_writes(Connection *connection)
{
    Result found(exec_sql(connection, "SELECT to_regclass('journal') IS NOT NULL"));
    if (found.status() != PGRES_TUPLES_OK)
        return failure(connection, found, TL_DISK_WRITE_ERROR);
    if (pq->PQgetvalue(found.get(), 0, 0)[0] != 't') {
        const std::string make = "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(0x544C4C4B) + "); " +
                                 journal_sql(connection->format) + " COMMIT";
        Result made(exec_sql(connection, make));
        if (!made.ok()) {
            const Status status = failure(connection, made, TL_DISK_WRITE_ERROR);
            if (!connection_lost(connection))
                Result(exec_sql(connection, "ROLLBACK"));
            return status;
        }
    }
    Status status = TL_OK;
    const Statement *statements = statements_for(connection->format);
    for (int id = first_write; status == TL_OK && id < stmt_count; ++id)
        status = prepare(connection, statements[id].name, statements[id].sql.c_str(), TL_DISK_WRITE_ERROR);
    connection->writes_ready = status == TL_OK;
    return status;
}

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

// The status for a failed statement, as outcomes.h's table says; a lost
// connection is dropped, so that the next call connects again.  Remembers
// why.
Status failure(Connection *connection, const Result &result, Status otherwise)
{
    if (!connection->pg) // dropped at the deadline: connection->error says so
        return TL_COMM_ERROR;
    connection->error = one_line(result.get() ? pq->PQresultErrorMessage(result.get()) : "");
    if (connection->error.empty())
        connection->error = one_line(pq->PQerrorMessage(connection->pg));
    const StatementOutcome outcome = connection_lost(connection) ? StatementOutcome::lost
                                                                 : statement_outcome(result.state());
    switch (outcome) {
    case StatementOutcome::lost:
        pq->PQfinish(connection->pg);
        connection->pg = nullptr;
        connection->ready = false;
        return TL_COMM_ERROR;
    case StatementOutcome::busy:
        return TL_DRIVER_BUSY;
    case StatementOutcome::failing:
        break;
    }
    return otherwise;
}

Connection *library_call(store::Connection *handle)
{
    Connection *connection = opened(handle);
    connection->deadline = Deadline::after_ms(call_deadline_ms);
    return connection;
}

Connection *tool_call(store::Connection *handle)
{
    Connection *connection = opened(handle);
    connection->deadline = Deadline::none();
    return connection;
}

OpenFailure start_session(Connection *connection, const std::string &shown, std::string *why)
{
    pq->PQsetNoticeProcessor(connection->pg, ignore_notice, nullptr);
    connection->ready = false;
    connection->writes_ready = false;
    connection->batches_prepared = false;
    const std::string settings = std::string("SET synchronous_commit = on; SET lock_timeout = '") + lock_timeout +
                                 "'; SET statement_timeout = 0";
    Result set(exec_sql(connection, settings));
    if (!set.ok()) {
        const Status status = failure(connection, set, TL_NOT_LOADED);
        *why = shown + ": " + connection->error;
        return open_failure(status);
    }
    OpenFailure failed = verify(connection, shown, why);
    if (failed != OpenFailure::none)
        return failed;
    const Status prepared = prepare_reads(connection);
    if (prepared != TL_OK) {
        *why = shown + ": " + connection->error;
        return open_failure(prepared);
    }
    connection->ready = true;
    return OpenFailure::none;
}

// Connects (again) when the connection is not ready: TL_COMM_ERROR when
// the server cannot be reached or refuses for now, 256 when the store is
// locked past lock_timeout.  The store's format is read again: it may
// have been upgraded while the connection was down.
Status ensure_ready(Connection *connection)
{
    if (connection->ready && !connection_lost(connection))
        return TL_OK;
    pq->PQfinish(connection->pg);
    connection->pg = nullptr;
    connection->ready = false;
    const Deadline deadline =
        connection->deadline.bounded ? connection->deadline : Deadline::after_ms(call_deadline_ms);
    OpenFailure failed = OpenFailure::none;
    std::string why;
    connection->pg = connect_within(connection->uri, deadline, &failed, &why);
    if (!connection->pg) {
        connection->error = "cannot connect: " + why;
        return failed == OpenFailure::unreachable ? TL_COMM_ERROR : TL_NOT_LOADED;
    }
    failed = start_session(connection, shown_name(connection->uri), &why);
    if (failed == OpenFailure::none)
        return TL_OK;
    connection->error = why;
    switch (failed) {
    case OpenFailure::busy:
        return TL_DRIVER_BUSY;
    case OpenFailure::unreachable:
        return TL_COMM_ERROR;
    default:
        return TL_NOT_LOADED;
    }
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
    if (connection->pg)
        pq->PQfinish(connection->pg);
    delete connection;
}

// Runs SQL that returns no rows; on failure *why says what failed.
bool exec(Connection *connection, const std::string &sql, std::string *why)
{
    Result result(exec_sql(connection, sql));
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
