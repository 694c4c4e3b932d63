// Small helpers over SQLite's calls: result codes and statements.
#include "sqlite_store.h"

#include <cstring>

namespace store::sqlite {

// Masks to the primary code because connect turns on extended result codes; for example
// SQLITE_BUSY_SNAPSHOT (517) gives 517 & 0xFF = 5, SQLITE_BUSY, so it still counts as busy.
bool is_busy(int rc)
{
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The status for a failed SQLite call: busy past the timeout, else the
// read or write failure the operation stands for.
Status failure(int rc, Status otherwise)
{
    if (is_busy(rc))
        return TL_DRIVER_BUSY;
    return otherwise;
}

// What a failure to open means for the next attempt.
OpenFailure open_failure(int rc)
{
    // Extended codes fold into their primary code here too. Anything unlisted, such as
    // SQLITE_NOTADB from verify or a read-only error, becomes refused.
    switch (rc & 0xFF) {
    case SQLITE_OK:
        return OpenFailure::none;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return OpenFailure::busy;
    case SQLITE_IOERR:
    case SQLITE_FULL:
        return OpenFailure::passing;
    case SQLITE_CORRUPT:
        return OpenFailure::damaged;
    case SQLITE_CANTOPEN:
        return OpenFailure::missing;
    default:
        return OpenFailure::refused;
    }
}

// sqlite3_errmsg reports the connection's latest error, so this must run before any other call on
// db. Without a db, only rc's generic text is available.
int fail(sqlite3 *db, int rc, std::string *why, const std::string &what)
{
    *why = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return rc;
}

int exec(sqlite3 *db, const std::string &sql, std::string *why)
{
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // The statement's start is enough to tell which step failed.
        const std::string start = sql.substr(0, 24);
        return fail(db, rc, why, "\"" + start + (sql.size() > 24 ? "...\"" : "\"") + " failed");
    }
    return SQLITE_OK;
}

// Reads a statement's single integer result.
int query_int(sqlite3 *db, const char *sql, long long *value, std::string *why)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        // A statement that yields no row leaves rc at SQLITE_DONE, which is reported as a failure,
        // and *value is left untouched.
        if (rc == SQLITE_ROW) {
            *value = sqlite3_column_int64(stmt, 0);
            rc = SQLITE_OK;
        }
    }
    if (rc != SQLITE_OK)
        fail(db, rc, why, "cannot read the store");
    sqlite3_finalize(stmt);
    return rc;
}

void bind_key(sqlite3_stmt *statement, int index, const unsigned char *key, int format)
{
    // Formats 2 and 3 keep the key as the rowid, so it is bound as the number read from the key's
    // bytes.
    if (format == 1)
        sqlite3_bind_blob(statement, index, key, plu::key_size, SQLITE_STATIC);
    else
        sqlite3_bind_int64(statement, index, plu_key_number(key));
}

int prepare(Connection *connection, const char *sql, sqlite3_stmt **statement, std::string *why)
{
    // The statements prepared here are kept for the connection's life, so SQLite is told they are
    // long-lived.
    const int rc = sqlite3_prepare_v3(connection->db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
    if (rc != SQLITE_OK)
        *why = std::string("the store's tables cannot be used: ") + sqlite3_errmsg(connection->db);
    return rc;
}

int run(Connection *connection, Stmt id)
{
    const int rc = sqlite3_step(connection->stmt[id]);
    // The reset comes straight after the step, so a caller sees only the result code and never a
    // row. Statements whose row is read are stepped through fetch instead.
    sqlite3_reset(connection->stmt[id]);
    return rc;
}

Status copy_record(sqlite3_stmt *statement, unsigned char *out, int size)
{
    // Checking the type and size first means out is never written past size bytes.
    if (sqlite3_column_type(statement, 0) != SQLITE_BLOB || sqlite3_column_bytes(statement, 0) != size)
        return TL_DISK_READ_ERROR;
    std::memcpy(out, sqlite3_column_blob(statement, 0), static_cast<std::size_t>(size));
    return TL_OK;
}

sqlite3_stmt *walk(sqlite3 *db, Kind kind)
{
    sqlite3_stmt *statement = nullptr;
    // Both queries give the same two columns, record then position, so one reader serves both
    // tables.
    sqlite3_prepare_v2(db,
                       kind == Kind::plu ? "SELECT record, 0 FROM plu ORDER BY key"
                                         : "SELECT record, seq FROM promotion ORDER BY seq",
                       -1, &statement, nullptr);
    return statement;
}

std::string key_in_step(int format)
{
    if (format == 1)
        return "substr(record, 1, " + key_size() + ") = key";
    // Both sides become the same uppercase hex text: the record's first key bytes through hex()
    // and the integer key through key_hex's format-2 printf.
    return "hex(substr(record, 1, " + key_size() + ")) = " + key_hex[2];
}

} // namespace store::sqlite
