// The tool's writes: each one transaction for the whole of it, every
// record journaled; and the walk over every record.
#include "sqlite_store.h"

namespace store::sqlite {

namespace {

// The conflict clause makes a duplicate PLU key insert nothing instead of failing the step; add()
// then sees no changed row and reports SQLITE_CONSTRAINT.
constexpr const char *insert_plu_sql = "INSERT INTO plu (key, record) VALUES (?1, ?2) ON CONFLICT (key) DO NOTHING";
constexpr const char *insert_promotion_sql = "INSERT INTO promotion (seq, record) VALUES (?1, ?2)";

} // namespace

// Only PLUs are keyed, so `format_` matters only when binding a PLU key. The constructor cannot
// return a failed prepare, so the code is kept in `rc_` and reported by every add().
Inserter::Inserter(sqlite3 *db, Kind kind, int format) : db_(db), keyed_(kind == Kind::plu), format_(format)
{
    rc_ = sqlite3_prepare_v2(db, keyed_ ? insert_plu_sql : insert_promotion_sql, -1, &stmt_, nullptr);
}

Inserter::~Inserter()
{
    // If the prepare failed, `stmt_` may be null, and finalizing a null statement does nothing.
    sqlite3_finalize(stmt_);
}

int Inserter::add(const unsigned char *record, int size, long long position, std::string *why)
{
    // A statement that never prepared fails each record with the same code, so the caller stops at
    // the first record.
    if (rc_ != SQLITE_OK)
        return fail(db_, rc_, why, "cannot store records");
    // A PLU row's key comes from the record's own leading key bytes, bound the way the store's
    // format keeps it; a promotion's key is the position the caller passes.
    if (keyed_)
        bind_key(stmt_, 1, record, format_);
    else
        sqlite3_bind_int64(stmt_, 1, position);
    // SQLITE_STATIC needs `record` to stay valid only until the step below, which runs before
    // add() returns.
    sqlite3_bind_blob(stmt_, 2, record, size, SQLITE_STATIC);
    const int rc = sqlite3_step(stmt_);
    // The statement is reset before its result is checked, so it can run again for the next record
    // even after a failure.
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE)
        return fail(db_, rc, why, "cannot store the record");
    // The key is taken: earlier in this import, or before it.
    return keyed_ && sqlite3_changes(db_) == 0 ? SQLITE_CONSTRAINT : SQLITE_OK;
}

// Starts a write of the tool's: one transaction for the whole of it.
Status begin_tool_write(Connection *connection, std::string *why)
{
    // A store opened read-only (an immutable file, for one) is refused here with a message naming
    // it, before any lock is tried.
    if (sqlite3_db_readonly(connection->db, "main") == 1) {
        *why = "store " + connection->path + " is read-only";
        return TL_DISK_WRITE_ERROR;
    }
    // BEGIN IMMEDIATE takes the write lock at once, waiting up to the busy timeout, so no other
    // writer can come between the reads and writes of this tool write.
    int rc = exec(connection->db, "BEGIN IMMEDIATE", why);
    if (rc == SQLITE_OK) {
        // This stamps the write's time and may create the journal table. On failure, the rollback
        // undoes that table, and ended_write(false) drops the statement prepared for it.
        rc = started_write(connection, why);
        if (rc != SQLITE_OK) {
            sqlite3_exec(connection->db, "ROLLBACK", nullptr, nullptr, nullptr);
            ended_write(connection, false);
        }
    }
    // A lock still held by another process past the timeout comes back as TL_DRIVER_BUSY; any
    // other failure is a write error.
    return rc == SQLITE_OK ? Status{TL_OK} : failure(rc, TL_DISK_WRITE_ERROR);
}

// Commits when `status` is 0 and the write is to be kept, else rolls back.
Status end_tool_write(Connection *connection, Status status, const Writing &how, std::string *why)
{
    // A successful write with `keep` false, or any failed one, skips COMMIT and falls through to
    // the rollback.
    if (status == TL_OK && how.keep) {
        const int rc = exec(connection->db, "COMMIT", why);
        if (rc != SQLITE_OK)
            status = failure(rc, TL_DISK_WRITE_ERROR);
    }
    // Autocommit is on again only when no transaction is open. After a skipped or failed COMMIT it
    // is off, so the rollback runs.
    const bool committed = sqlite3_get_autocommit(connection->db);
    if (!committed)
        sqlite3_exec(connection->db, "ROLLBACK", nullptr, nullptr, nullptr);
    ended_write(connection, committed);
    return status;
}

// The status of a failed step of the tool's, with *why saying what failed.
Status failed_step(Connection *connection, int rc, const char *what, std::string *why)
{
    fail(connection->db, rc, why, what);
    return failure(rc, TL_DISK_WRITE_ERROR);
}

namespace {

// Journals the removal of every stored record of a kind, for a write
// that replaces them all.
Status journal_all_removed(Connection *connection, Kind kind, const std::string &source, std::string *why)
{
    // `walk` returns null when its query cannot be prepared; `rc` then takes the connection's
    // error code, and the loop never steps.
    sqlite3_stmt *statement = walk(connection->db, kind);
    const int size = record_size(kind);
    int rc = statement ? SQLITE_OK : sqlite3_errcode(connection->db);
    Status status = TL_OK;
    while (status == TL_OK && rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        unsigned char before[plu::record_size];
        // `rc` goes back to OK so the loop keeps stepping; a normal end leaves it at SQLITE_DONE.
        rc = SQLITE_OK;
        if (copy_record(statement, before, size) != TL_OK) {
            *why = std::string("a stored ") + kind_name(kind) + " record is not " + std::to_string(size) +
                   " bytes long";
            status = TL_DISK_WRITE_ERROR;
            break;
        }
        // A PLU is journaled under the number its key bytes make; a promotion under its position,
        // from column 1 of the walk.
        const long long key = kind == Kind::plu ? plu_key_number(before) : sqlite3_column_int64(statement, 1);
        status = journal(connection, source.c_str(), kind, key, before, nullptr);
    }
    sqlite3_finalize(statement);
    // A read failure is reported only when no earlier step failed, so it does not overwrite that
    // step's message.
    if (status == TL_OK && rc != SQLITE_DONE)
        status = failed_step(connection, rc, "cannot read the stored records", why);
    return status;
}

// The next free position in the promotions file.
Status next_promotion_position(Connection *connection, long long *position, std::string *why)
{
    // Positions continue after the highest stored one. Stored positions 1 to 5 give 6; an empty
    // table, such as one just emptied by a replace, gives 1.
    const int rc = query_int(connection->db, "SELECT coalesce(max(seq), 0) + 1 FROM promotion", position, why);
    return rc == SQLITE_OK ? Status{TL_OK} : failure(rc, TL_DISK_WRITE_ERROR);
}

} // namespace

Status append(store::Connection *handle, Kind kind, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Connection *connection = opened(handle);
    sqlite3 *db = connection->db;
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    // Every old record is journaled as removed and then deleted, inside the same transaction, so a
    // rollback undoes both together.
    if (how.replace)
        status = journal_all_removed(connection, kind, how.source, why);
    if (status == TL_OK && how.replace) {
        const int rc = exec(db, kind == Kind::plu ? "DELETE FROM plu" : "DELETE FROM promotion", why);
        status = rc == SQLITE_OK ? Status{TL_OK} : failure(rc, TL_DISK_WRITE_ERROR);
    }
    long long position = 0;
    if (status == TL_OK && kind == Kind::promotion)
        status = next_promotion_position(connection, &position, why);
    // A failure before any insert still ends the transaction, so it is rolled back and the journal
    // state is reset.
    if (status != TL_OK)
        return end_tool_write(connection, status, how, why);
    {
        Inserter inserter(db, kind, connection->format);
        status = store_each(next, failed, [&](Record *record) {
            const unsigned char *bytes = record->bytes.data();
            const int added = inserter.add(bytes, static_cast<int>(record->bytes.size()), position, why);
            if (added == SQLITE_CONSTRAINT)
                return Status{TL_ALREADY_EXISTS};
            if (added != SQLITE_OK)
                return failure(added, TL_DISK_WRITE_ERROR);
            // The position moves on only after a stored record, so each promotion's journal key is
            // the position it was stored at: starting at 6, the first goes to 6, the next to 7.
            const long long key = kind == Kind::plu ? plu_key_number(bytes) : position++;
            return journal(connection, how.source.c_str(), kind, key, nullptr, bytes);
        });
    }
    return end_tool_write(connection, status, how, why);
}

// Deletes the PLU with each record's key.
Status remove(store::Connection *handle, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Connection *connection = opened(handle);
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    unsigned char before[plu::record_size];
    status = store_each(next, failed, [&](Record *record) {
        // take_plu deletes the row and copies its old record into `before`; a key with no PLU
        // gives TL_NOT_FOUND.
        Status deleted = take_plu(connection, record->bytes.data(), before);
        if (deleted == TL_OK)
            deleted = journal(connection, how.source.c_str(), Kind::plu, plu_key_number(before), before, nullptr);
        // A missing PLU is returned without a message; any other failure sets *why from the
        // connection's last error.
        if (deleted != TL_OK && deleted != TL_NOT_FOUND)
            fail(connection->db, SQLITE_ERROR, why, "cannot delete the record");
        return deleted;
    });
    return end_tool_write(connection, status, how, why);
}

// Stores each PLU `next` hands out as merge() makes it, over the stored one
// or as a new one, in one transaction.
Status update(store::Connection *handle, const RecordSource &next, const Merge &merge, const Writing &how,
              Record *failed, std::string *why)
{
    Connection *connection = opened(handle);
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    UpdateSteps steps;
    // fetch_plu copies the key before binding it, so `stored` may be the same buffer the key came
    // from.
    steps.fetch = [&](const unsigned char *key, unsigned char *stored) {
        const Status found = fetch_plu(connection, Seek::equal, key, stored);
        if (found != TL_OK && found != TL_NOT_FOUND)
            *why = "cannot read the stored record";
        return found;
    };
    steps.put = [&](const unsigned char *before, const unsigned char *after) {
        // A stored record (non-null `before`) is updated in place; otherwise the record is
        // inserted, and a key taken meanwhile gives TL_ALREADY_EXISTS.
        Status stored = put_plu(connection, before ? plu_update : plu_insert, after);
        if (stored == TL_OK)
            stored = journal(connection, how.source.c_str(), Kind::plu, plu_key_number(after), before, after);
        if (stored != TL_OK)
            fail(connection->db, SQLITE_ERROR, why, "cannot store the record");
        return stored;
    };
    status = update_each(next, merge, failed, steps);
    return end_tool_write(connection, status, how, why);
}

Status for_each(store::Connection *handle, Kind kind, const Visit &visit, std::string *why)
{
    Connection *connection = opened(handle);
    sqlite3 *db = connection->db;
    // This read opens no transaction. Records come in key order, or in position order for
    // promotions.
    const char *sql =
        kind == Kind::plu ? "SELECT record FROM plu ORDER BY key" : "SELECT record FROM promotion ORDER BY seq";
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    const int size = record_size(kind);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // A record of the wrong length stops the walk as a read error, with the statement
        // finalized.
        if (sqlite3_column_bytes(stmt, 0) != size) {
            *why = std::string("a ") + kind_name(kind) + " record is not " + std::to_string(size) + " bytes long";
            sqlite3_finalize(stmt);
            return TL_DISK_READ_ERROR;
        }
        // The blob pointer stays valid only until the next step, so `visit` must copy anything it
        // keeps.
        visit(static_cast<const unsigned char *>(sqlite3_column_blob(stmt, 0)));
        rc = SQLITE_OK;
    }
    // A finished walk's SQLITE_DONE counts as success; anything else is a read failure explained
    // in *why.
    if (rc == SQLITE_DONE)
        rc = SQLITE_OK;
    else
        fail(db, rc, why, "cannot read the store");
    sqlite3_finalize(stmt);
    return rc == SQLITE_OK ? Status{TL_OK} : failure(rc, TL_DISK_READ_ERROR);
}

} // namespace store::sqlite
