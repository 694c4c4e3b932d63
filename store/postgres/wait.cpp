// Statements within the call's deadline.  Every statement is sent and its
// answer waited for on the connection's socket, never in a blocking libpq
// call: when no answer has come by the deadline, the statement is
// cancelled, the connection dropped, and the call fails with
// TL_COMM_ERROR; the next call connects again.  A write cut off so may or
// may not have been made, and is never sent again.
#include "postgres_store.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <poll.h>

namespace store::postgres {

namespace {

// Waits for the socket to be ready for `events`; false when the deadline
// passed first.
bool wait_socket(Connection *connection, short events)
{
    const int socket = pq->PQsocket(connection->pg);
    if (socket < 0)
        return true; // broken: libpq says so
    for (;;) {
        const int timeout = connection->deadline.remaining_ms();
        if (timeout == 0)
            return false;
        pollfd ready{socket, events, 0};
        const int got = poll(&ready, 1, timeout);
        if (got > 0 || (got < 0 && errno != EINTR))
            return true; // ready, or a failure libpq will find and report
        if (got == 0)
            return false;
    }
}

// Cancel requests still being sent.  A program that ends right after a
// call gave up would end their threads before the request went out, and
// the statement would go on waiting on the server (a commit waiting for a
// standby holds its locks until then), so exit waits a little for them.
std::atomic<int> cancels_under_way{0};
constexpr int cancel_wait_at_exit_ms = 3000;

void let_cancels_go_out()
{
    for (int waited = 0; cancels_under_way.load() > 0 && waited < cancel_wait_at_exit_ms; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Asks the server to cancel the statement under way, and drops the
// connection.  The cancel request is a connection of its own, which may
// wait on a dead network, so it is sent from a thread of its own.
void abandon(Connection *connection)
{
    if (PGcancel *cancel = pq->PQgetCancel(connection->pg)) {
        // atexit, not a destructor: it runs before libpq's own are.
        static std::once_flag wait_at_exit;
        std::call_once(wait_at_exit, [] { std::atexit(let_cancels_go_out); });
        ++cancels_under_way;
        try {
            std::thread([cancel] {
                char error[256];
                pq->PQcancel(cancel, error, sizeof error);
                pq->PQfreeCancel(cancel);
                --cancels_under_way;
            }).detach();
        } catch (const std::system_error &) {
            // No thread to be had: the connection is dropped all the same.
            pq->PQfreeCancel(cancel);
            --cancels_under_way;
        }
    }
    pq->PQfinish(connection->pg);
    connection->pg = nullptr;
    connection->ready = false;
    connection->error = "no answer from the server within " + std::to_string(call_deadline_ms / 1000) +
                        " seconds: the statement was cancelled and the connection closed";
}

// Sends what the send call queued; false when the deadline passed first
// (the connection is then dropped).
bool flushed(Connection *connection)
{
    int left = 0;
    while ((left = pq->PQflush(connection->pg)) == 1) {
        if (!wait_socket(connection, POLLIN | POLLOUT)) {
            abandon(connection);
            return false;
        }
        pq->PQconsumeInput(connection->pg);
    }
    return true; // sent, or a failure the result will report
}

bool failed(PGresult *result)
{
    const ExecStatusType status = pq->PQresultStatus(result);
    return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
}

// After a send call: its results, the last one, or the first that failed
// (as PQexec gives them); a COPY's start ends them.
PGresult *results(Connection *connection, bool sent)
{
    if (!sent)
        return nullptr; // libpq says why (connection_lost, PQerrorMessage)
    if (!flushed(connection))
        return nullptr;
    PGresult *kept = nullptr;
    for (;;) {
        PGresult *result = next_result(connection);
        if (!connection->pg) {
            pq->PQclear(kept);
            return nullptr;
        }
        if (!result)
            return kept;
        const ExecStatusType status = pq->PQresultStatus(result);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            pq->PQclear(kept); // a COPY waits for its rows: its result is the last one for now
            return result;
        }
        if (kept && failed(kept)) {
            pq->PQclear(result);
        } else {
            pq->PQclear(kept);
            kept = result;
        }
    }
}

} // namespace

Deadline Deadline::after_ms(int ms)
{
    return {true, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)};
}

Deadline Deadline::none()
{
    return {};
}

int Deadline::remaining_ms() const
{
    if (!bounded)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool flush_sent(Connection *connection)
{
    return flushed(connection);
}

PGresult *next_result(Connection *connection)
{
    while (pq->PQisBusy(connection->pg)) {
        if (!wait_socket(connection, POLLIN)) {
            abandon(connection);
            return nullptr;
        }
        if (!pq->PQconsumeInput(connection->pg))
            break; // the connection broke: PQgetResult says so
    }
    return pq->PQgetResult(connection->pg);
}

bool send_for_rows(Connection *connection, const std::string &sql, const Params &params)
{
    return pq->PQsendQueryParams(connection->pg, sql.c_str(), params.count(), nullptr, params.values(),
                                 params.lengths(), params.formats(), 1) &&
           pq->PQsetSingleRowMode(connection->pg) && flushed(connection);
}

PGresult *exec_sql(Connection *connection, const std::string &sql)
{
    return results(connection, pq->PQsendQuery(connection->pg, sql.c_str()));
}

PGresult *run_prepared(Connection *connection, const char *name, const Params &params)
{
    return results(connection, pq->PQsendQueryPrepared(connection->pg, name, params.count(), params.values(),
                                                       params.lengths(), params.formats(), 1));
}

PGresult *run_sql(Connection *connection, const std::string &sql, const Params &params)
{
    return results(connection, pq->PQsendQueryParams(connection->pg, sql.c_str(), params.count(), nullptr,
                                                     params.values(), params.lengths(), params.formats(), 1));
}

PGresult *prepare_sql(Connection *connection, const char *name, const char *sql)
{
    return results(connection, pq->PQsendPrepare(connection->pg, name, sql, 0, nullptr));
}

} // namespace store::postgres
