// The library's operations: each one transaction, a write with its
// journal entry.
#include "sqlite_store.h"

#include <cstring>

namespace store::sqlite {

namespace {

Status begin(Connection *connection)
{
    int rc = run(connection, begin_write);
    if (rc == SQLITE_DONE) {
        std::string ignored;
        rc = started_write(connection, &ignored);
        if (rc == SQLITE_OK)
            return TL_OK;
        run(connection, rollback);
        ended_write(connection, false);
    }
    return failure(rc, TL_DISK_WRITE_ERROR);
}

// Commits when `status` is 0, else (or when the commit fails) rolls back.
Status finish(Connection *connection, Status status)
{
    if (status == TL_OK) {
        const int rc = run(connection, commit);
        if (rc == SQLITE_DONE) {
            ended_write(connection, true);
            return TL_OK;
        }
        status = failure(rc, TL_DISK_WRITE_ERROR);
    }
    if (!sqlite3_get_autocommit(connection->db))
        run(connection, rollback);
    ended_write(connection, false);
    return status;
}

// Steps a query of at most one row and copies its record into `out`.
Status fetch(sqlite3_stmt *statement, unsigned char *out, int size)
{
    const int rc = sqlite3_step(statement);
    Status status = TL_NOT_FOUND;
    if (rc == SQLITE_ROW)
        status = copy_record(statement, out, size);
    else if (rc != SQLITE_DONE)
        status = failure(rc, TL_DISK_READ_ERROR);
    return status;
}

} // namespace

// A PLU query bound to `key` (when given), into `out`.
Status fetch_plu(Connection *connection, Seek seek, const unsigned char *key, unsigned char *out)
{
    // The key is copied: `out` may be the buffer the key came from.
    unsigned char bound[plu::key_size];
    sqlite3_stmt *statement = connection->seek[seek_index(seek)];
    if (key) {
        std::memcpy(bound, key, sizeof bound);
        bind_key(statement, 1, bound, connection->format);
    }
    const Status status = fetch(statement, out, plu::record_size);
    sqlite3_reset(statement);
    return status;
}

namespace {

// A promotions query (after position `after`, when bound), into `out`;
// *position gets the record's position.
Status fetch_promotion(Connection *connection, Stmt id, long long after, unsigned char *out, long long *position)
{
    sqlite3_stmt *statement = connection->stmt[id];
    if (sqlite3_bind_parameter_count(statement) > 0)
        sqlite3_bind_int64(statement, 1, after);
    const Status status = fetch(statement, out, promo::record_size);
    if (status == TL_OK)
        *position = sqlite3_column_int64(statement, 1);
    sqlite3_reset(statement);
    return status;
}

// Like every write, one that meets a damaged record fails as a write.
Status as_write(Status status)
{
    return status == TL_DISK_READ_ERROR ? Status{TL_DISK_WRITE_ERROR} : status;
}

} // namespace

// Stores a PLU under its key inside the transaction under way: a new one
// (5 when the key is taken) or over the stored one.
Status put_plu(Connection *connection, Stmt id, const unsigned char *record)
{
    sqlite3_stmt *statement = connection->stmt[id];
    bind_key(statement, 1, record, connection->format);
    sqlite3_bind_blob(statement, 2, record, plu::record_size, SQLITE_STATIC);
    const int rc = run(connection, id);
    if (rc != SQLITE_DONE)
        return failure(rc, TL_DISK_WRITE_ERROR);
    return id == plu_insert && sqlite3_changes(connection->db) == 0 ? Status{TL_ALREADY_EXISTS} : Status{TL_OK};
}

// Deletes the PLU with the key inside the transaction under way, its
// record into `before`; 1 when there is none.
Status take_plu(Connection *connection, const unsigned char *key, unsigned char *before)
{
    sqlite3_stmt *statement = connection->stmt[plu_delete];
    bind_key(statement, 1, key, connection->format);
    // The deletion is made by the first step; the row is its record.
    const Status status = as_write(fetch(statement, before, plu::record_size));
    sqlite3_reset(statement);
    return status;
}

Status read_plu(store::Connection *handle, Seek seek, const unsigned char *key, unsigned char *out)
{
    Connection *connection = opened(handle);
    return fetch_plu(connection, seek, seek == Seek::last ? nullptr : key, out);
}

Status insert_plu(store::Connection *handle, const char *source, const unsigned char *record)
{
    Connection *connection = opened(handle);
    Status status = begin(connection);
    if (status != TL_OK)
        return status;
    status = put_plu(connection, plu_insert, record);
    if (status == TL_OK)
        status = journal(connection, source, Kind::plu, plu_key_number(record), nullptr, record);
    return finish(connection, status);
}

Status delete_plu(store::Connection *handle, const char *source, const unsigned char *key)
{
    Connection *connection = opened(handle);
    Status status = begin(connection);
    if (status != TL_OK)
        return status;
    unsigned char before[plu::record_size];
    status = take_plu(connection, key, before);
    if (status == TL_OK)
        status = journal(connection, source, Kind::plu, plu_key_number(before), before, nullptr);
    return finish(connection, status);
}

Status write_plu_part(store::Connection *handle, const char *source, const unsigned char *record, unsigned offset,
                      unsigned length, unsigned char *stored)
{
    Connection *connection = opened(handle);
    Status status = begin(connection);
    if (status != TL_OK)
        return status;
    unsigned char before[plu::record_size];
    status = as_write(fetch_plu(connection, Seek::equal, record, before));
    if (status == TL_OK) {
        std::memcpy(stored, before, sizeof before);
        std::memcpy(stored + offset, record + offset, length);
        status = put_plu(connection, plu_update, stored);
    }
    if (status == TL_OK && std::memcmp(before, stored, sizeof before) != 0)
        status = journal(connection, source, Kind::plu, plu_key_number(stored), before, stored);
    return finish(connection, status);
}

Status first_promotion(store::Connection *handle, unsigned char *out, long long *position)
{
    Connection *connection = opened(handle);
    return fetch_promotion(connection, promo_first, 0, out, position);
}

Status next_promotion(store::Connection *handle, long long after, unsigned char *out, long long *position)
{
    Connection *connection = opened(handle);
    return fetch_promotion(connection, promo_after, after, out, position);
}

// Reads first, so a walk over records already marked takes no write lock.
Status mark_promotion(store::Connection *handle, const char *source, long long position)
{
    Connection *connection = opened(handle);
    unsigned char stored[promo::record_size];
    long long found = 0;
    Status status = fetch_promotion(connection, promo_get, position, stored, &found);
    if (status == TL_NOT_FOUND)
        return TL_OK; // gone meanwhile: nothing to mark
    if (status != TL_OK)
        return status;
    if (stored[promo::display_mark] == '1')
        return TL_OK;

    status = begin(connection);
    if (status != TL_OK)
        return status;
    status = fetch_promotion(connection, promo_get, position, stored, &found);
    if (status == TL_OK && stored[promo::display_mark] != '1') {
        unsigned char marked[promo::record_size];
        std::memcpy(marked, stored, sizeof marked);
        marked[promo::display_mark] = '1';
        sqlite3_stmt *statement = connection->stmt[promo_update];
        sqlite3_bind_int64(statement, 1, position);
        sqlite3_bind_blob(statement, 2, marked, sizeof marked, SQLITE_STATIC);
        const int rc = run(connection, promo_update);
        status = rc == SQLITE_DONE ? journal(connection, source, Kind::promotion, position, stored, marked)
                                   : failure(rc, TL_DISK_WRITE_ERROR);
    } else if (status == TL_NOT_FOUND) {
        status = TL_OK;
    }
    return finish(connection, status);
}

} // namespace store::sqlite
