// The library's operations: each one prepared statement, one round trip;
// a write is one transaction with its journal entry.
#include "postgres_store.h"

#include "promo_record.h"

namespace store::postgres {

// Runs a prepared statement; the results come in binary.
PGresult *run(Connection *connection, Stmt id, const Params &params)
{
    return run_prepared(connection, statements_for(connection->format)[id].name, params);
}

// Copies the first column of the result's only row into `out` when it has
// `size` bytes; a record of another size means a damaged store.
Status copy_record(const Result &result, unsigned char *out, int size)
{
    if (pq->PQntuples(result.get()) == 0)
        return TL_NOT_FOUND;
    if (pq->PQgetlength(result.get(), 0, 0) != size)
        return TL_DISK_READ_ERROR;
    std::memcpy(out, pq->PQgetvalue(result.get(), 0, 0), static_cast<std::size_t>(size));
    return TL_OK;
}

long long get_int8(const Result &result, int row, int column)
{
    const unsigned char *at = reinterpret_cast<const unsigned char *>(pq->PQgetvalue(result.get(), row, column));
    unsigned long long value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | at[i];
    return static_cast<long long>(value);
}

namespace {

// Like every write, one that meets a damaged record fails as a write.
Status as_write(Status status)
{
    return status == TL_DISK_READ_ERROR ? Status{TL_DISK_WRITE_ERROR} : status;
}

// A journaled write on the connection as it is (inside the caller's
// transaction, if any); `none` is the status when it changed no row.
Status run_change(Connection *connection, Stmt id, const Params &params, Status none)
{
    Result result(run(connection, id, params));
    if (result.status() != PGRES_COMMAND_OK)
        return failure(connection, result, TL_DISK_WRITE_ERROR);
    return std::strcmp(pq->PQcmdTuples(result.get()), "0") == 0 ? none : Status{TL_OK};
}

} // namespace

Status read_plu(store::Connection *handle, Seek seek, const unsigned char *key, unsigned char *out)
{
    Connection *connection = library_call(handle);
    Status status = ensure_ready(connection);
    if (status != TL_OK)
        return status;
    Params params;
    if (seek != Seek::last)
        params.key(key, connection->format);
    Result result(run_prepared(connection, seek_names[seek_index(seek)], params));
    if (result.status() != PGRES_TUPLES_OK)
        return failure(connection, result, TL_DISK_READ_ERROR);
    return copy_record(result, out, plu::record_size);
}

Status insert_plu(store::Connection *handle, const char *source, const unsigned char *record)
{
    Connection *connection = library_call(handle);
    const Status status = ensure_writable(connection);
    if (status != TL_OK)
        return status;
    Params params;
    params.key(record, connection->format).bytes(record, plu::record_size).text(source).number(plu_key_number(record));
    return run_change(connection, plu_insert, params, TL_ALREADY_EXISTS);
}

Status delete_plu(store::Connection *handle, const char *source, const unsigned char *key)
{
    Connection *connection = library_call(handle);
    const Status status = ensure_writable(connection);
    if (status != TL_OK)
        return status;
    Params params;
    params.key(key, connection->format).text(source).number(plu_key_number(key));
    return run_change(connection, plu_delete, params, TL_NOT_FOUND);
}

Status write_plu_part(store::Connection *handle, const char *source, const unsigned char *record, unsigned offset,
                      unsigned length, unsigned char *stored)
{
    Connection *connection = library_call(handle);
    Status status = ensure_writable(connection);
    if (status != TL_OK)
        return status;
    Params params;
    params.key(record, connection->format)
        .bytes(record + offset, static_cast<int>(length))
        .decimal(offset)
        .decimal(length)
        .text(source)
        .number(plu_key_number(record));
    Result result(run(connection, plu_write_part, params));
    if (result.status() != PGRES_TUPLES_OK)
        return failure(connection, result, TL_DISK_WRITE_ERROR);
    return as_write(copy_record(result, stored, plu::record_size));
}

namespace {

// A promotions query after position `after` (when `bound`), into `out`.
Status fetch_promotion(Connection *connection, Stmt id, bool bound, long long after, unsigned char *out,
                       long long *position)
{
    Status status = ensure_ready(connection);
    if (status != TL_OK)
        return status;
    Params params;
    if (bound)
        params.decimal(after);
    Result result(run(connection, id, params));
    if (result.status() != PGRES_TUPLES_OK)
        return failure(connection, result, TL_DISK_READ_ERROR);
    status = copy_record(result, out, promo::record_size);
    if (status == TL_OK)
        *position = get_int8(result, 0, 1);
    return status;
}

} // namespace

Status first_promotion(store::Connection *handle, unsigned char *out, long long *position)
{
    Connection *connection = library_call(handle);
    return fetch_promotion(connection, promo_first, false, 0, out, position);
}

Status next_promotion(store::Connection *handle, long long after, unsigned char *out, long long *position)
{
    Connection *connection = library_call(handle);
    return fetch_promotion(connection, promo_after, true, after, out, position);
}

Status mark_promotion(store::Connection *handle, const char *source, long long position)
{
    Connection *connection = library_call(handle);
    const Status status = ensure_writable(connection);
    if (status != TL_OK)
        return status;
    Params params;
    params.decimal(position).text(source);
    return run_change(connection, promo_mark, params, TL_OK);
}

} // namespace store::postgres
