// The tool's writes, each one transaction for the whole of it with every
// record journaled, and the walk over every record.
#include "postgres_store.h"

#include "promo_record.h"

#include <cstdlib>

namespace store::postgres {

// Starts a write of the tool's: one transaction for the whole of it, its
// statements without a deadline.
Status begin_tool_write(Connection *connection, std::string *why)
{
    start_call(connection, false);
    const Status status = ensure_writable(connection);
    if (status != TL_OK) {
        *why = connection->error;
        return status;
    }
    return exec(connection, "BEGIN", why) ? Status{TL_OK} : Status{TL_DISK_WRITE_ERROR};
}

// Commits when `status` is 0 and the write is to be kept, else rolls back.
Status end_tool_write(Connection *connection, Status status, const Writing &how, std::string *why)
{
    if (status == TL_OK && how.keep && !exec(connection, "COMMIT", why))
        status = connection_lost(connection) ? Status{TL_COMM_ERROR} : Status{TL_DISK_WRITE_ERROR};
    if ((status != TL_OK || !how.keep) && !connection_lost(connection)) {
        std::string ignored;
        exec(connection, "ROLLBACK", &ignored);
    }
    return status;
}

// A step of the tool's write that failed: *why says what it was.
Status failed_step(Connection *connection, const Result &result, const char *what, std::string *why)
{
    const Status status = failure(connection, result, TL_DISK_WRITE_ERROR);
    *why = std::string(what) + ": " + connection->error;
    return status;
}

namespace {

// Runs a journaled write inside the tool's transaction, with *why saying
// what failed; `none` is the status when it changed no row.
Status tool_change(Connection *connection, Stmt id, const Params &params, Status none, const char *what,
                   std::string *why)
{
    Result result(run(connection, id, params));
    if (result.status() != PGRES_COMMAND_OK)
        return failed_step(connection, result, what, why);
    return std::strcmp(pq->PQcmdTuples(result.get()), "0") == 0 ? none : Status{TL_OK};
}

// Stores a new PLU in the tool's transaction (5 when the key is taken).
Status add_plu(Connection *connection, const unsigned char *record, const std::string &source, std::string *why)
{
    Params params;
    params.key(record, connection->format)
        .bytes(record, plu::record_size)
        .text(source.c_str())
        .number(plu_key_number(record));
    return tool_change(connection, plu_insert, params, TL_ALREADY_EXISTS, "cannot store the record", why);
}

} // namespace

namespace {

// The stored PLU with the record's key, locked until the transaction ends,
// into `stored`.
Status fetch_for_update(Connection *connection, const unsigned char *record, unsigned char *stored, std::string *why)
{
    Params params;
    params.key(record, connection->format);
    Result result(run_sql(connection, "SELECT record FROM plu WHERE key = $1 FOR UPDATE", params));
    if (result.status() != PGRES_TUPLES_OK)
        return failed_step(connection, result, "cannot read the stored record", why);
    return copy_record(result, stored, plu::record_size);
}

} // namespace

Status update(store::Connection *handle, const RecordSource &next, const Merge &merge, const Writing &how,
              Record *failed, std::string *why)
{
    Connection *connection = opened(handle);
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    UpdateSteps steps;
    steps.fetch = [&](const unsigned char *key, unsigned char *stored) {
        const Status found = fetch_for_update(connection, key, stored, why);
        if (found != TL_DISK_READ_ERROR)
            return found;
        *why = "a stored PLU record is not " + plu_size() + " bytes long";
        return Status{TL_DISK_WRITE_ERROR};
    };
    steps.put = [&](const unsigned char *before, const unsigned char *after) {
        if (!before)
            return add_plu(connection, after, how.source, why);
        Params params;
        params.key(after, connection->format)
            .bytes(after, plu::record_size)
            .text(how.source.c_str())
            .number(plu_key_number(after))
            .bytes(before, plu::record_size);
        return tool_change(connection, plu_replace, params, TL_OK, "cannot store the record", why);
    };
    status = update_each(next, merge, failed, steps);
    return end_tool_write(connection, status, how, why);
}

// Every record, streamed a row at a time so that memory does not grow with
// the store.
Status for_each(store::Connection *handle, Kind kind, const Visit &visit, std::string *why)
{
    Connection *connection = opened(handle);
    start_call(connection, false);
    Status status = ensure_ready(connection);
    if (status != TL_OK) {
        *why = connection->error;
        return status;
    }
    const char *sql =
        kind == Kind::plu ? "SELECT record FROM plu ORDER BY key" : "SELECT record FROM promotion ORDER BY seq";
    if (!send_for_rows(connection, sql, Params{})) {
        *why = "cannot read the store: " + (connection->pg ? one_line(pq->PQerrorMessage(connection->pg))
                                                            : connection->error);
        return connection_lost(connection) ? TL_COMM_ERROR : TL_DISK_READ_ERROR;
    }
    const int size = record_size(kind);
    for (PGresult *row; (row = next_result(connection)) != nullptr;) {
        Result result(row);
        if (status != TL_OK)
            continue; // drain what is left
        if (result.status() == PGRES_SINGLE_TUPLE) {
            if (pq->PQgetlength(row, 0, 0) != size) {
                *why = std::string("a ") + kind_name(kind) + " record is not " + std::to_string(size) + " bytes long";
                status = TL_DISK_READ_ERROR;
                continue;
            }
            visit(reinterpret_cast<const unsigned char *>(pq->PQgetvalue(row, 0, 0)));
        } else if (result.status() != PGRES_TUPLES_OK) {
            status = failure(connection, result, TL_DISK_READ_ERROR);
            *why = "cannot read the store: " + connection->error;
        }
    }
    return status;
}

} // namespace store::postgres
