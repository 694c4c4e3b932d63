/*
 * Opens an existing store file through SQLite and applies fixed connection settings. It then reads
 * the store's format from user_version, and bind_key uses that format to bind a key either as
 * bytes or as a number. prepare caches statements by their SQL text in statements_, and the
 * destructor finalizes them before closing. Every SQLite failure goes through die, which exits the
 * program.
 */
#include "floor.h"

#include "plu_record.h"
#include "records.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

void die(sqlite3 *db, const char *what)
{
    std::fprintf(stderr, "floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no connection");
    std::exit(1);
}

Floor::Floor(const std::string &path)
{
    // No create flag is passed, so the file must already exist.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        die(db_, path.c_str());
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 4000);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = FULL");
    if (const char *extra = std::getenv("BENCH_FLOOR_SQL"))
        exec(extra);
    // Read after any BENCH_FLOOR_SQL, so that SQL can still affect what is read here.
    format_ = static_cast<int>(value("PRAGMA user_version"));
}

void Floor::bind_key(sqlite3_stmt *statement, int index, const unsigned char *key) const
{
    // SQLITE_STATIC does not copy, so `key` must stay valid until the statement is stepped and
    // reset. Any format other than 1 is bound as an integer.
    if (format_ == 1)
        sqlite3_bind_blob(statement, index, key, plu::key_size, SQLITE_STATIC);
    else
        sqlite3_bind_int64(statement, index, store::plu_key_number(key));
}

Floor::~Floor()
{
    // Statements are finalized before sqlite3_close, which would otherwise fail while they remain.
    for (const auto &[sql, statement] : statements_)
        sqlite3_finalize(statement);
    sqlite3_close(db_);
}

sqlite3_stmt *Floor::prepare(const char *sql)
{
    // operator[] inserts a null entry on first use. The reference lets prepare fill that entry in
    // place, so later calls with the same SQL text reuse it.
    sqlite3_stmt *&statement = statements_[sql];
    if (!statement && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        die(db_, sql);
    return statement;
}

void Floor::exec(const char *sql)
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        die(db_, sql);
}

long long Floor::value(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    // The query must return a row, and only its first column is used.
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK || sqlite3_step(statement) != SQLITE_ROW)
        die(db_, sql);
    const long long result = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return result;
}

} // namespace bench
