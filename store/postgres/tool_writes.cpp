// The tool's writes' transaction, and the walk over every record.  The
// writes themselves are in bulk_add.cpp, bulk_remove.cpp and
// bulk_update.cpp.
#include "postgres_store.h"

#include "promo_record.h"

#include <cstdlib>

namespace store::postgres {

// Starts a write of the tool's: one transaction for the whole of it.
Status begin_tool_write(Connection *connection, std::string *why)
{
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

// Every record, streamed a row at a time so that memory does not grow with
// the store.
Status for_each(store::Connection *handle, Kind kind, const Visit &visit, std::string *why)
{
    Connection *connection = tool_call(handle);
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
