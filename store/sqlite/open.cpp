// Opening and making store files: checking a file is a store, the
// connection's settings and statements, a read-only medium, and filling a
// new store with its seed.
#include "sqlite_store.h"

#include "hex_digits.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace store::sqlite {

namespace {

// A new store (the newest format): PLU records in key order; promotions in
// file order; the compact journal.  The checks keep every record whole and its key in step with its
// first bytes.
const std::string schema_sql = std::string(compact_journal_tables_sql) +
    "CREATE TABLE plu ("
    "  key INTEGER PRIMARY KEY,"
    "  record BLOB NOT NULL,"
    "  CHECK (typeof(record) = 'blob' AND length(record) = " + plu_size() + " AND " + key_in_step(2) + ")"
    ");"
    "CREATE TABLE promotion ("
    "  seq INTEGER NOT NULL PRIMARY KEY,"
    "  record BLOB NOT NULL,"
    "  CHECK (typeof(record) = 'blob' AND length(record) = " + promotion_size() + ")"
    ") WITHOUT ROWID;";

const std::string stamp_sql = "PRAGMA application_id = " + std::to_string(application_id) +
                              "; PRAGMA user_version = " + std::to_string(newest_format) + ";";

// ?1 is the key (bound by bind_key, as the store's format keeps it).
constexpr const char *statement_sql[stmt_count] = {
    "DELETE FROM plu WHERE key = ?1 RETURNING record",
    "INSERT INTO plu (key, record) VALUES (?1, ?2) ON CONFLICT (key) DO NOTHING",
    "UPDATE plu SET record = ?2 WHERE key = ?1",
    "SELECT record, seq FROM promotion ORDER BY seq LIMIT 1",
    "SELECT record, seq FROM promotion WHERE seq > ?1 ORDER BY seq LIMIT 1",
    "SELECT record, seq FROM promotion WHERE seq = ?1",
    "UPDATE promotion SET record = ?2 WHERE seq = ?1",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

int connect(const std::string &path, int flags, sqlite3 **db, std::string *why)
{
    *db = nullptr;
    sqlite3 *handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *why = "cannot open " + path + ": " + (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        sqlite3_close(handle);
        return rc;
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, busy_timeout_ms);
    // No writable schema and no other ways of damaging the file through SQL.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    *db = handle;
    return SQLITE_OK;
}

// Only reads: a file that turns out not to be a store is left as it was.
// *format is the store's format.
int verify(sqlite3 *db, const std::string &path, int *format, std::string *why)
{
    long long id = 0;
    long long version = 0;
    int rc = query_int(db, "PRAGMA application_id", &id, why);
    if (rc == SQLITE_OK)
        rc = query_int(db, "PRAGMA user_version", &version, why);
    if (rc != SQLITE_OK) {
        *why = path + " cannot be read: " + sqlite3_errmsg(db);
        return rc;
    }
    if (id != application_id) {
        *why = path + " is not a till store";
        return SQLITE_NOTADB;
    }
    if (version > newest_format) {
        *why = path + " has store format " + std::to_string(version) + ", newer than this program knows (formats " +
               std::to_string(oldest_format) + " to " + std::to_string(newest_format) +
               "); use the programs that made it";
        return SQLITE_NOTADB;
    }
    if (version < oldest_format) {
        *why = path + " has store format " + std::to_string(version) + ", which no program made";
        return SQLITE_NOTADB;
    }
    *format = static_cast<int>(version);
    return SQLITE_OK;
}

// Per-connection settings.  WAL lets several processes share the store;
// FULL makes every commit durable when it returns.
int tune(sqlite3 *db, std::string *why)
{
    // journal_mode is kept in the file: a no-op for every store made here.
    // A read-only file cannot be switched, and may still be read, so the
    // outcome is not checked.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    return exec(db, "PRAGMA synchronous = FULL", why);
}

int load_seed(sqlite3 *db, const Seed &seed, std::string *why)
{
    if (!seed.for_each)
        return SQLITE_OK;
    for (Kind kind : {Kind::plu, Kind::promotion}) {
        Inserter inserter(db, kind, newest_format);
        int rc = SQLITE_OK;
        long long position = 1;
        const bool read = seed.for_each(kind, [&](const unsigned char *record) {
            if (rc == SQLITE_OK)
                rc = inserter.add(record, record_size(kind), position++, why);
        }, why);
        if (rc == SQLITE_CONSTRAINT)
            *why = "the records to store hold a plu_number twice";
        if (!read)
            return SQLITE_ERROR;
        if (rc != SQLITE_OK)
            return rc;
    }
    return seed.for_each_entry ? load_journal(db, seed, why) : SQLITE_OK;
}

// Gives a new, empty database file the store's tables and the seed's
// records, in one transaction.  A file another process initialised first
// is left alone.
int initialise_if_new(sqlite3 *db, const std::string &path, const Seed &seed, int *format, std::string *why)
{
    int rc = exec(db, "PRAGMA journal_mode = WAL", why);
    if (rc == SQLITE_OK)
        rc = exec(db, "BEGIN IMMEDIATE", why);
    if (rc != SQLITE_OK)
        return rc;
    long long id = 0;
    long long tables = 0;
    rc = query_int(db, "PRAGMA application_id", &id, why);
    if (rc == SQLITE_OK)
        rc = query_int(db, "SELECT count(*) FROM sqlite_schema", &tables, why);
    if (rc == SQLITE_OK && id == 0 && tables == 0) {
        rc = exec(db, schema_sql, why);
        if (rc == SQLITE_OK)
            rc = exec(db, stamp_sql, why);
        if (rc == SQLITE_OK)
            rc = load_seed(db, seed, why);
    }
    if (rc == SQLITE_OK)
        rc = exec(db, "COMMIT", why);
    if (rc != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
    }
    return verify(db, path, format, why);
}

} // namespace

// The folder a file is in.
std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

bool on_read_only_file_system(const std::string &path)
{
    struct statvfs info;
    return statvfs(folder_of(path).c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// A store is read through its -wal and -shm files, which are made beside
// it.  In a folder the process cannot write in, or on a read-only file
// system, they cannot be made.
bool cannot_make_log_files(int rc, const std::string &path)
{
    return rc == SQLITE_READONLY_DIRECTORY || ((rc & 0xFF) == SQLITE_CANTOPEN && on_read_only_file_system(path));
}

} // namespace

bool file_has_bytes(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

namespace {

// The store as an immutable file: read without the -wal and -shm files and
// without locks, never written.  Only for a store with no log at all: with
// neither file beside it, no process has it open, and none can open it for
// writing where the files cannot be made.
std::string immutable_uri(const std::string &path)
{
    std::string uri = "file:";
    for (unsigned char c : path) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || std::strchr("/-._~", c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex_digit(c >> 4);
            uri += hex_digit(c);
        }
    }
    return uri + "?immutable=1";
}

// A store whose log files cannot be made beside it: read as an immutable
// file when it has no log; a log with changes in it cannot be read without
// its -shm file (a store copied with both files is read the ordinary way),
// and reading the store without the changes would give wrong records.
OpenFailure open_without_log_files(const std::string &path, sqlite3 **db, int *format, std::string *why)
{
    if (file_has_bytes(path + "-wal")) {
        *why = path + "-wal holds changes not yet in the store, which cannot be read without making its -shm "
                      "file (a read-only folder or medium); copy the store with its -wal and -shm files, or open "
                      "it once where it can be written";
        return OpenFailure::damaged;
    }
    const int rc = connect(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, db, why);
    return open_failure(rc == SQLITE_OK ? verify(*db, path, format, why) : rc);
}

} // namespace

// An existing store file, checked without being written to.
OpenFailure open_file(const std::string &path, sqlite3 **db, int *format, std::string *why)
{
    int rc = connect(path, SQLITE_OPEN_READWRITE, db, why);
    if (rc == SQLITE_OK)
        rc = verify(*db, path, format, why);
    if (cannot_make_log_files(rc, path)) {
        sqlite3_close(*db);
        *db = nullptr;
        return open_without_log_files(path, db, format, why);
    }
    return open_failure(rc);
}

namespace {

// Fills a new, empty store file with the tables and `seed`, or checks one
// that is not new without writing to it.
int fill_if_new(sqlite3 *db, const std::string &path, const Seed &seed, int *format, std::string *why)
{
    long long id = 0;
    long long tables = 0;
    int rc = query_int(db, "PRAGMA application_id", &id, why);
    if (rc == SQLITE_OK && id == 0)
        rc = query_int(db, "SELECT count(*) FROM sqlite_schema", &tables, why);
    if (rc == SQLITE_OK)
        rc = id == 0 && tables == 0 ? initialise_if_new(db, path, seed, format, why) : verify(db, path, format, why);
    return rc;
}

// The store file, made and filled with `seed` when it is missing or empty.
// Of processes making it at once, the others find it locked, some without
// SQLite waiting (switching a new file to WAL); they look again until the
// busy timeout, and then find it made.
int open_or_fill(const std::string &path, const Seed &seed, sqlite3 **db, int *format, std::string *why)
{
    int rc = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db, why);
    if (rc != SQLITE_OK)
        return rc;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    while (is_busy(rc = fill_if_new(*db, path, seed, format, why)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rc;
}

int prepare_all(Connection *connection, std::string *why)
{
    int rc = SQLITE_OK;
    for (int id = 0; rc == SQLITE_OK && id < stmt_count; ++id)
        rc = prepare(connection, statement_sql[id], &connection->stmt[id], why);
    for (const SeekQuery &query : seek_queries) {
        if (rc == SQLITE_OK)
            rc = prepare(connection, query.sql, &connection->seek[seek_index(query.seek)], why);
    }
    return rc;
}

} // namespace

void close_connection(store::Connection *handle)
{
    if (!handle)
        return;
    Connection *connection = opened(handle);
    for (sqlite3_stmt *statement : connection->stmt)
        sqlite3_finalize(statement);
    for (sqlite3_stmt *statement : connection->seek)
        sqlite3_finalize(statement);
    sqlite3_finalize(connection->journal_add);
    sqlite3_close(connection->db);
    release_held(connection->held);
    delete connection;
}

OpenFailure open_store(const std::string &path, const Seed *seed, store::Connection **out, std::string *why)
{
    *out = nullptr;
    Connection *connection = new Connection;
    connection->path = path;
    OpenFailure failed = hold_store_file(path, seed != nullptr, &connection->held, why);
    if (failed == OpenFailure::none)
        failed = seed ? open_failure(open_or_fill(path, *seed, &connection->db, &connection->format, why))
                      : open_file(path, &connection->db, &connection->format, why);
    if (failed == OpenFailure::none)
        failed = open_failure(tune(connection->db, why));
    if (failed == OpenFailure::none)
        failed = open_failure(prepare_all(connection, why));
    if (failed != OpenFailure::none) {
        close_connection(connection);
        return failed;
    }
    *out = connection;
    return OpenFailure::none;
}

bool create_store(const std::string &path, const Seed &seed, std::string *why)
{
    // O_EXCL: of two tools creating the same store, one is refused.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = errno == EEXIST ? "store " + path + " already exists"
                               : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    sqlite3 *db = nullptr;
    int format = 0;
    int rc = connect(path, SQLITE_OPEN_READWRITE, &db, why);
    if (rc == SQLITE_OK)
        rc = initialise_if_new(db, path, seed, &format, why);
    if (rc == SQLITE_OK)
        rc = exec(db, "PRAGMA synchronous = FULL", why);
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        for (const char *suffix : {"", "-wal", "-shm"})
            unlink((path + suffix).c_str());
    }
    return rc == SQLITE_OK;
}

int format(const store::Connection *handle)
{
    return opened(handle)->format;
}

// SQLite's failures are all told by the statuses.
std::string last_error(const store::Connection *)
{
    return {};
}

} // namespace store::sqlite
