// The SQLite backend: a store is one SQLite database file holding the PLU
// table and the promotions table.  WAL lets several processes share it;
// every write is one transaction that takes the write lock first (BEGIN
// IMMEDIATE) and is durable when it returns (synchronous = FULL).
//
// The file's user_version is the store's format:
//   1  the PLU table keyed by the key's bytes (key BLOB, WITHOUT ROWID).
//      Its interior pages hold whole records, seven to a page, so a
//      million PLUs make a tree seven levels deep.  Still read and written.
//   2  the PLU table keyed by the key's bytes read as a big-endian number
//      (key INTEGER PRIMARY KEY, the rowid): interior pages hold hundreds
//      of keys, and a million PLUs make four levels.  New stores.
// tillstore upgrade turns format 1 into format 2.  Either format may hold
// the journal table, made by the first write to a store that lacks it.
//
// Every connection holds a shared flock on its store file for its life;
// an upgrade, which replaces the file, holds an exclusive one.
#include "backend.h"
#include "sql_queries.h"

#include "hex_digits.h"
#include "plu_record.h"
#include "promo_record.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace store {

namespace {

// Marks a SQLite file as a till store ("TLLK"); user_version is its format.
constexpr int application_id = 0x544C4C4B;
constexpr int oldest_format = 1;
constexpr int newest_format = 2;

// How long a call waits for another process's write lock.
constexpr int busy_timeout_ms = 4000;

const std::string plu_size = std::to_string(plu::record_size);
const std::string key_size = std::to_string(plu::key_size);
const std::string promotion_size = std::to_string(promo::record_size);

// The key as the hex digits of its bytes, in each format: the same text
// for the same key.
const char *const key_hex[] = {nullptr, "hex(key)", "printf('%014X', key)"};

// Whether a record's first bytes are its key, in each format.
const std::string key_in_step[] = {
    "",
    "substr(record, 1, " + key_size + ") = key",
    "hex(substr(record, 1, " + key_size + ")) = " + key_hex[2],
};

// The journal (see sql_queries.h), in the store of either format.  Writes
// are made one at a time, so entries are in the order of their ids, and
// the table has no index: an index on the key would add a page at a
// random place to every write, and to the checkpoint after it, which is
// most of a journaled write's cost.  A look at one PLU's history reads the
// whole journal instead (prune keeps it as short as a shop wants).
const std::string journal_sql =
    "CREATE TABLE IF NOT EXISTS journal ("
    "  id INTEGER PRIMARY KEY,"
    "  at INTEGER NOT NULL,"
    "  source TEXT NOT NULL,"
    "  kind TEXT NOT NULL CHECK (kind IN ('plu', 'promotion')),"
    "  key INTEGER NOT NULL,"
    "  before BLOB,"
    "  after BLOB,"
    "  CHECK (before IS NOT NULL OR after IS NOT NULL)"
    ");";

constexpr const char *journal_add_sql =
    "INSERT INTO journal (at, source, kind, key, before, after) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// A new store (format 2): PLU records in key order; promotions in file
// order.  The checks keep every record whole and its key in step with its
// first bytes.
const std::string schema_sql = journal_sql +
    "CREATE TABLE plu ("
    "  key INTEGER PRIMARY KEY,"
    "  record BLOB NOT NULL,"
    "  CHECK (typeof(record) = 'blob' AND length(record) = " + plu_size + " AND " + key_in_step[2] + ")"
    ");"
    "CREATE TABLE promotion ("
    "  seq INTEGER NOT NULL PRIMARY KEY,"
    "  record BLOB NOT NULL,"
    "  CHECK (typeof(record) = 'blob' AND length(record) = " + promotion_size + ")"
    ") WITHOUT ROWID;";

const std::string stamp_sql = "PRAGMA application_id = " + std::to_string(application_id) +
                              "; PRAGMA user_version = " + std::to_string(newest_format) + ";";

// ---- statements kept for the connection's life -------------------------

enum Stmt {
    plu_delete,
    plu_insert,
    plu_update,
    promo_first,
    promo_after,
    promo_get,
    promo_update,
    begin_write,
    commit,
    rollback,
    stmt_count
};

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

} // namespace

struct Connection {
    std::string path;
    sqlite3 *db = nullptr;
    int format = 0;
    int held = -1; // the flock on the store file: an index into held_files()
    sqlite3_stmt *stmt[stmt_count] = {};
    sqlite3_stmt *seek[seek_count] = {}; // the PLU reads, by seek_index
    // Adds a journal entry; prepared by the connection's first write.
    sqlite3_stmt *journal_add = nullptr;
    bool journal_made = false; // readied by the write under way, which may yet be rolled back
    Micros write_at = 0;       // when the write under way began
};

namespace {

// ---- result codes -------------------------------------------------------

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

// ---- opening --------------------------------------------------------------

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

// Binds a PLU key to parameter `index` as the store's format keeps it.  A
// format-1 key is bound as a BLOB that SQLite does not copy: `key` must
// outlive the statement's run.
void bind_key(sqlite3_stmt *statement, int index, const unsigned char *key, int format)
{
    if (format == 1)
        sqlite3_bind_blob(statement, index, key, plu::key_size, SQLITE_STATIC);
    else
        sqlite3_bind_int64(statement, index, plu_key_number(key));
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

// Binds a journal entry's columns to `statement` (journal_add_sql) and
// runs it.
int add_entry(sqlite3_stmt *statement, Micros at, const char *source, Kind kind, long long key,
              const unsigned char *before, const unsigned char *after)
{
    const int size = record_size(kind);
    sqlite3_bind_int64(statement, 1, at);
    sqlite3_bind_text(statement, 2, source, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 3, journal_kind(kind), -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 4, key);
    sqlite3_bind_blob(statement, 5, before, before ? size : 0, SQLITE_STATIC); // a null pointer binds NULL
    sqlite3_bind_blob(statement, 6, after, after ? size : 0, SQLITE_STATIC);
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The bytes of a record column, or null for NULL.
const unsigned char *image(const std::vector<unsigned char> &bytes)
{
    return bytes.empty() ? nullptr : bytes.data();
}

// Adds records one at a time with one prepared statement: PLUs by key
// (a key already there is refused), promotions at the positions given.
class Inserter {
public:
    Inserter(sqlite3 *db, Kind kind, int format) : db_(db), keyed_(kind == Kind::plu), format_(format)
    {
        rc_ = sqlite3_prepare_v2(db, keyed_ ? insert_plu_sql : insert_promotion_sql, -1, &stmt_, nullptr);
    }
    Inserter(const Inserter &) = delete;
    Inserter &operator=(const Inserter &) = delete;
    ~Inserter() { sqlite3_finalize(stmt_); }

    // A promotion goes at `position`.  SQLITE_CONSTRAINT when the key is
    // taken; on another failure *why says what it was.
    int add(const unsigned char *record, int size, long long position, std::string *why)
    {
        if (rc_ != SQLITE_OK)
            return fail(db_, rc_, why, "cannot store records");
        if (keyed_)
            bind_key(stmt_, 1, record, format_);
        else
            sqlite3_bind_int64(stmt_, 1, position);
        sqlite3_bind_blob(stmt_, 2, record, size, SQLITE_STATIC);
        const int rc = sqlite3_step(stmt_);
        sqlite3_reset(stmt_);
        if (rc != SQLITE_DONE)
            return fail(db_, rc, why, "cannot store the record");
        // The key is taken: earlier in this import, or before it.
        return keyed_ && sqlite3_changes(db_) == 0 ? SQLITE_CONSTRAINT : SQLITE_OK;
    }

private:
    static constexpr const char *insert_plu_sql =
        "INSERT INTO plu (key, record) VALUES (?1, ?2) ON CONFLICT (key) DO NOTHING";
    static constexpr const char *insert_promotion_sql = "INSERT INTO promotion (seq, record) VALUES (?1, ?2)";

    sqlite3 *db_;
    bool keyed_;
    int format_;
    sqlite3_stmt *stmt_ = nullptr;
    int rc_;
};

// Copies the seed's journal entries as they are.
int load_journal(sqlite3 *db, const Seed &seed, std::string *why)
{
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, journal_add_sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return fail(db, rc, why, "cannot copy the journal");
    }
    const bool read = seed.for_each_entry([&](const JournalEntry &entry) {
        if (rc == SQLITE_OK)
            rc = add_entry(statement, entry.at, entry.source.c_str(), entry.kind, entry.key, image(entry.before),
                           image(entry.after));
        if (rc != SQLITE_OK && why->empty())
            fail(db, rc, why, "cannot copy the journal");
    }, why);
    sqlite3_finalize(statement);
    return read ? rc : SQLITE_ERROR;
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

// The folder a file is in.
std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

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

bool file_has_bytes(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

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

// ---- holding the store file ----------------------------------------------
//
// tillstore upgrade replaces a store file with a new one.  A process that
// kept the old file open would go on reading it and writing to it after
// that, and its writes would be lost, so every connection holds a shared
// flock on its store file for its life, and an upgrade takes an exclusive
// one: it is refused while any process has the store open, and an open
// waits while an upgrade runs.  Once an open has its lock it makes sure the
// file it locked is still the one at the path, and starts again when an
// upgrade replaced it meanwhile.
//
// The lock is on a descriptor of the process's own.  Closing any descriptor
// of a file drops every POSIX lock the process holds on it, SQLite's
// included, so each file is held once a process, by a descriptor kept until
// the last connection to that file is closed.

struct HeldFile {
    dev_t device;
    ino_t inode;
    int fd;
    int users;
};

// Never destroyed: connections may be closed by the library's exit handler.
std::vector<HeldFile> &held_files()
{
    static std::vector<HeldFile> &files = *new std::vector<HeldFile>;
    return files;
}

int held_index(const struct stat &info)
{
    const std::vector<HeldFile> &files = held_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].users > 0 && files[i].device == info.st_dev && files[i].inode == info.st_ino)
            return static_cast<int>(i);
    }
    return -1;
}

int add_held(const struct stat &info, int fd)
{
    std::vector<HeldFile> &files = held_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].users == 0) {
            files[i] = {info.st_dev, info.st_ino, fd, 1};
            return static_cast<int>(i);
        }
    }
    files.push_back({info.st_dev, info.st_ino, fd, 1});
    return static_cast<int>(files.size() - 1);
}

void release_held(int index)
{
    if (index < 0)
        return;
    HeldFile &file = held_files()[static_cast<std::size_t>(index)];
    if (--file.users == 0)
        ::close(file.fd);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the file at `path` (making it, empty, with `create`) and takes the
// flock `operation` on it, waiting until the busy timeout unless
// `operation` has LOCK_NB.  The file locked is the one at `path` when this
// returns.
OpenFailure lock_store_file(const std::string &path, bool create, int operation, int *fd_out, std::string *why)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
        if (fd < 0) {
            if (errno == ENOENT) {
                *why = "store " + path + " does not exist";
                return OpenFailure::missing;
            }
            const int error = errno;
            *why = "cannot open " + path + ": " + std::strerror(error);
            // Out of descriptors, memory or a failing disk may pass; a file
            // that may not or cannot be opened will not.
            const bool may_pass = error == EIO || error == EMFILE || error == ENFILE || error == ENOMEM ||
                                  error == EINTR || error == ENOSPC;
            return may_pass ? OpenFailure::passing : OpenFailure::refused;
        }
        int rc = 0;
        while ((rc = flock(fd, operation | LOCK_NB)) != 0 && errno == EWOULDBLOCK && !(operation & LOCK_NB) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (rc != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            *why = operation & LOCK_EX ? "store " + path + " is open in another process"
                                       : "store " + path + " is being upgraded";
            return OpenFailure::busy;
        }
        // A file system without flock cannot take part; the store is still
        // used, as SQLite's own locks keep it whole.
        struct stat held;
        struct stat now;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && same_file(held, now)) {
            *fd_out = fd;
            return OpenFailure::none;
        }
        ::close(fd); // replaced while this waited: lock the new file
    }
}

// Holds the store file for a connection (see above): shared, waiting for
// an upgrade under way.
OpenFailure hold_store_file(const std::string &path, bool create, int *held, std::string *why)
{
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        const int index = held_index(info);
        if (index >= 0) {
            ++held_files()[static_cast<std::size_t>(index)].users;
            *held = index;
            return OpenFailure::none;
        }
    }
    int fd = -1;
    const OpenFailure failed = lock_store_file(path, create, LOCK_SH, &fd, why);
    if (failed != OpenFailure::none)
        return failed;
    fstat(fd, &info);
    const int index = held_index(info);
    if (index >= 0) {
        // Opened by another connection meanwhile; this descriptor cannot be
        // closed without dropping that one's locks, so it stays open.
        ++held_files()[static_cast<std::size_t>(index)].users;
        *held = index;
    } else {
        *held = add_held(info, fd);
    }
    return OpenFailure::none;
}

int prepare(Connection *connection, const char *sql, sqlite3_stmt **statement, std::string *why)
{
    const int rc = sqlite3_prepare_v3(connection->db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
    if (rc != SQLITE_OK)
        *why = std::string("the store's tables cannot be used: ") + sqlite3_errmsg(connection->db);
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

void close_connection(Connection *connection)
{
    if (!connection)
        return;
    for (sqlite3_stmt *statement : connection->stmt)
        sqlite3_finalize(statement);
    for (sqlite3_stmt *statement : connection->seek)
        sqlite3_finalize(statement);
    sqlite3_finalize(connection->journal_add);
    sqlite3_close(connection->db);
    release_held(connection->held);
    delete connection;
}

OpenFailure open_store(const std::string &path, const Seed *seed, Connection **out, std::string *why)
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

// ---- the library's operations ----------------------------------------------

int run(Connection *connection, Stmt id)
{
    const int rc = sqlite3_step(connection->stmt[id]);
    sqlite3_reset(connection->stmt[id]);
    return rc;
}

// ---- the journal -------------------------------------------------------------

// Readies the journal for the write under way, inside its transaction: a
// store made before there was a journal gets the table with its first
// write, and loses it again if that write is rolled back.
int ready_to_journal(Connection *connection, std::string *why)
{
    if (connection->journal_add)
        return SQLITE_OK;
    int rc = exec(connection->db, journal_sql, why);
    if (rc == SQLITE_OK)
        rc = prepare(connection, journal_add_sql, &connection->journal_add, why);
    connection->journal_made = rc == SQLITE_OK;
    return rc;
}

// Takes the write under way's time, once its transaction holds the lock.
int started_write(Connection *connection, std::string *why)
{
    connection->write_at = now_utc();
    return ready_to_journal(connection, why);
}

// The write under way is over: a journal table it made is gone when it
// was rolled back.
void ended_write(Connection *connection, bool committed)
{
    if (connection->journal_made && !committed) {
        sqlite3_finalize(connection->journal_add);
        connection->journal_add = nullptr;
    }
    connection->journal_made = false;
}

// Journals a change made in the transaction under way.
Status journal(Connection *connection, const char *source, Kind kind, long long key, const unsigned char *before,
               const unsigned char *after)
{
    const int rc = add_entry(connection->journal_add, connection->write_at, source, kind, key, before, after);
    return rc == SQLITE_OK ? Status{TL_OK} : failure(rc, TL_DISK_WRITE_ERROR);
}

bool has_journal(sqlite3 *db)
{
    long long tables = 0;
    std::string ignored;
    return query_int(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'journal'", &tables,
                     &ignored) == SQLITE_OK &&
           tables > 0;
}

// The records of a kind in file order, with a promotion's position, for
// walking a whole table (position 0 for a PLU).
sqlite3_stmt *walk(sqlite3 *db, Kind kind)
{
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db,
                       kind == Kind::plu ? "SELECT record, 0 FROM plu ORDER BY key"
                                         : "SELECT record, seq FROM promotion ORDER BY seq",
                       -1, &statement, nullptr);
    return statement;
}

// ---- the library's operations ----------------------------------------------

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

// Copies the row's record (column 0) into `out` when it has `size` bytes;
// a record of another size means a damaged store.
Status copy_record(sqlite3_stmt *statement, unsigned char *out, int size)
{
    if (sqlite3_column_type(statement, 0) != SQLITE_BLOB || sqlite3_column_bytes(statement, 0) != size)
        return TL_DISK_READ_ERROR;
    std::memcpy(out, sqlite3_column_blob(statement, 0), static_cast<std::size_t>(size));
    return TL_OK;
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

Status read_plu(Connection *connection, Seek seek, const unsigned char *key, unsigned char *out)
{
    return fetch_plu(connection, seek, seek == Seek::last ? nullptr : key, out);
}

Status insert_plu(Connection *connection, const char *source, const unsigned char *record)
{
    Status status = begin(connection);
    if (status != TL_OK)
        return status;
    status = put_plu(connection, plu_insert, record);
    if (status == TL_OK)
        status = journal(connection, source, Kind::plu, plu_key_number(record), nullptr, record);
    return finish(connection, status);
}

Status delete_plu(Connection *connection, const char *source, const unsigned char *key)
{
    Status status = begin(connection);
    if (status != TL_OK)
        return status;
    unsigned char before[plu::record_size];
    status = take_plu(connection, key, before);
    if (status == TL_OK)
        status = journal(connection, source, Kind::plu, plu_key_number(before), before, nullptr);
    return finish(connection, status);
}

Status write_plu_part(Connection *connection, const char *source, const unsigned char *record, unsigned offset,
                      unsigned length, unsigned char *stored)
{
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

Status first_promotion(Connection *connection, unsigned char *out, long long *position)
{
    return fetch_promotion(connection, promo_first, 0, out, position);
}

Status next_promotion(Connection *connection, long long after, unsigned char *out, long long *position)
{
    return fetch_promotion(connection, promo_after, after, out, position);
}

// Reads first, so a walk over records already marked takes no write lock.
Status mark_promotion(Connection *connection, const char *source, long long position)
{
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

// ---- the tool's operations -------------------------------------------------

// Starts a write of the tool's: one transaction for the whole of it.
Status begin_tool_write(Connection *connection, std::string *why)
{
    if (sqlite3_db_readonly(connection->db, "main") == 1) {
        *why = "store " + connection->path + " is read-only";
        return TL_DISK_WRITE_ERROR;
    }
    int rc = exec(connection->db, "BEGIN IMMEDIATE", why);
    if (rc == SQLITE_OK) {
        rc = started_write(connection, why);
        if (rc != SQLITE_OK) {
            sqlite3_exec(connection->db, "ROLLBACK", nullptr, nullptr, nullptr);
            ended_write(connection, false);
        }
    }
    return rc == SQLITE_OK ? Status{TL_OK} : failure(rc, TL_DISK_WRITE_ERROR);
}

// Commits when `status` is 0 and the write is to be kept, else rolls back.
Status end_tool_write(Connection *connection, Status status, const Writing &how, std::string *why)
{
    if (status == TL_OK && how.keep) {
        const int rc = exec(connection->db, "COMMIT", why);
        if (rc != SQLITE_OK)
            status = failure(rc, TL_DISK_WRITE_ERROR);
    }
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

// Journals the removal of every stored record of a kind, for a write
// that replaces them all.
Status journal_all_removed(Connection *connection, Kind kind, const std::string &source, std::string *why)
{
    sqlite3_stmt *statement = walk(connection->db, kind);
    const int size = record_size(kind);
    int rc = statement ? SQLITE_OK : sqlite3_errcode(connection->db);
    Status status = TL_OK;
    while (status == TL_OK && rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        unsigned char before[plu::record_size];
        rc = SQLITE_OK;
        if (copy_record(statement, before, size) != TL_OK) {
            *why = std::string("a stored ") + kind_name(kind) + " record is not " + std::to_string(size) +
                   " bytes long";
            status = TL_DISK_WRITE_ERROR;
            break;
        }
        const long long key = kind == Kind::plu ? plu_key_number(before) : sqlite3_column_int64(statement, 1);
        status = journal(connection, source.c_str(), kind, key, before, nullptr);
    }
    sqlite3_finalize(statement);
    if (status == TL_OK && rc != SQLITE_DONE)
        status = failed_step(connection, rc, "cannot read the stored records", why);
    return status;
}

// The next free position in the promotions file.
Status next_promotion_position(Connection *connection, long long *position, std::string *why)
{
    const int rc = query_int(connection->db, "SELECT coalesce(max(seq), 0) + 1 FROM promotion", position, why);
    return rc == SQLITE_OK ? Status{TL_OK} : failure(rc, TL_DISK_WRITE_ERROR);
}

Status append(Connection *connection, Kind kind, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    sqlite3 *db = connection->db;
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    if (how.replace)
        status = journal_all_removed(connection, kind, how.source, why);
    if (status == TL_OK && how.replace) {
        const int rc = exec(db, kind == Kind::plu ? "DELETE FROM plu" : "DELETE FROM promotion", why);
        status = rc == SQLITE_OK ? Status{TL_OK} : failure(rc, TL_DISK_WRITE_ERROR);
    }
    long long position = 0;
    if (status == TL_OK && kind == Kind::promotion)
        status = next_promotion_position(connection, &position, why);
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
            const long long key = kind == Kind::plu ? plu_key_number(bytes) : position++;
            return journal(connection, how.source.c_str(), kind, key, nullptr, bytes);
        });
    }
    return end_tool_write(connection, status, how, why);
}

// Deletes the PLU with each record's key.
Status remove(Connection *connection, const RecordSource &next, const Writing &how, Record *failed,
              std::string *why)
{
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    unsigned char before[plu::record_size];
    status = store_each(next, failed, [&](Record *record) {
        Status deleted = take_plu(connection, record->bytes.data(), before);
        if (deleted == TL_OK)
            deleted = journal(connection, how.source.c_str(), Kind::plu, plu_key_number(before), before, nullptr);
        if (deleted != TL_OK && deleted != TL_NOT_FOUND)
            fail(connection->db, SQLITE_ERROR, why, "cannot delete the record");
        return deleted;
    });
    return end_tool_write(connection, status, how, why);
}

// Stores each PLU `next` hands out as merge() makes it, over the stored one
// or as a new one, in one transaction.
Status update(Connection *connection, const RecordSource &next, const Merge &merge, const Writing &how,
              Record *failed, std::string *why)
{
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    UpdateSteps steps;
    steps.fetch = [&](const unsigned char *key, unsigned char *stored) {
        const Status found = fetch_plu(connection, Seek::equal, key, stored);
        if (found != TL_OK && found != TL_NOT_FOUND)
            *why = "cannot read the stored record";
        return found;
    };
    steps.put = [&](const unsigned char *before, const unsigned char *after) {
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

Status for_each(Connection *connection, Kind kind, const Visit &visit, std::string *why)
{
    sqlite3 *db = connection->db;
    const char *sql =
        kind == Kind::plu ? "SELECT record FROM plu ORDER BY key" : "SELECT record FROM promotion ORDER BY seq";
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    const int size = record_size(kind);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (sqlite3_column_bytes(stmt, 0) != size) {
            *why = std::string("a ") + kind_name(kind) + " record is not " + std::to_string(size) + " bytes long";
            sqlite3_finalize(stmt);
            return TL_DISK_READ_ERROR;
        }
        visit(static_cast<const unsigned char *>(sqlite3_column_blob(stmt, 0)));
        rc = SQLITE_OK;
    }
    if (rc == SQLITE_DONE)
        rc = SQLITE_OK;
    else
        fail(db, rc, why, "cannot read the store");
    sqlite3_finalize(stmt);
    return rc == SQLITE_OK ? Status{TL_OK} : failure(rc, TL_DISK_READ_ERROR);
}

// A journal entry from the row of a journal query.
JournalEntry entry_of(sqlite3_stmt *statement)
{
    JournalEntry entry;
    entry.at = sqlite3_column_int64(statement, 0);
    const unsigned char *source = sqlite3_column_text(statement, 1);
    entry.source = source ? reinterpret_cast<const char *>(source) : "";
    const unsigned char *kind = sqlite3_column_text(statement, 2);
    entry.kind = kind && std::strcmp(reinterpret_cast<const char *>(kind), "plu") == 0 ? Kind::plu : Kind::promotion;
    entry.key = sqlite3_column_int64(statement, 3);
    for (int column : {4, 5}) {
        const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(statement, column));
        (column == 4 ? entry.before : entry.after).assign(bytes, bytes + sqlite3_column_bytes(statement, column));
    }
    return entry;
}

Status history(Connection *connection, const JournalFilter &filter, const VisitEntry &visit, std::string *why)
{
    sqlite3 *db = connection->db;
    if (!has_journal(db))
        return TL_OK;
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, journal_query(filter, "id").c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(statement, 1, filter.since);
        sqlite3_bind_int64(statement, 2, filter.until);
    }
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        visit(entry_of(statement));
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE)
        fail(db, rc, why, "cannot read the journal");
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? Status{TL_OK} : failure(rc, TL_DISK_READ_ERROR);
}

Status prune(Connection *connection, Micros before, long long *removed, std::string *why)
{
    *removed = 0;
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(connection->db, journal_prune_sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(statement, 1, before);
        rc = sqlite3_step(statement);
    }
    if (rc == SQLITE_DONE)
        *removed = sqlite3_changes64(connection->db);
    else
        status = failed_step(connection, rc, "cannot prune the journal", why);
    sqlite3_finalize(statement);
    return end_tool_write(connection, status, Writing{}, why);
}

// A format-1 key is a BLOB of the key's size; a format-2 key (the rowid)
// is always an integer, within the 56 bits a key's bytes make.
const std::string key_wrong[] = {
    "",
    "typeof(key) <> 'blob' OR length(key) <> " + key_size,
    "key < 0 OR key >= 72057594037927936",
};

std::vector<std::string> check(Connection *connection)
{
    sqlite3 *db = connection->db;
    const int format = connection->format;
    const std::string plu_named = std::string("'PLU ' || ") + key_hex[format] + " || ': ";
    // Each query lists what is wrong, one row a problem.
    const std::string probes[] = {
        "SELECT integrity_check FROM pragma_integrity_check WHERE integrity_check <> 'ok'",
        "SELECT " + plu_named + "key is not " + key_size + " bytes' FROM plu WHERE " + key_wrong[format],
        "SELECT " + plu_named + "record is ' || length(record) || ' bytes, not " + plu_size +
            "' FROM plu WHERE typeof(record) <> 'blob' OR length(record) <> " + plu_size,
        "SELECT " + plu_named + "key differs from the record''s first " + key_size +
            " bytes' FROM plu WHERE length(record) = " + plu_size + " AND NOT (" + key_in_step[format] + ")",
        "SELECT 'promotion ' || seq || ': record is ' || length(record) || ' bytes, not " + promotion_size +
            "' FROM promotion WHERE typeof(record) <> 'blob' OR length(record) <> " + promotion_size,
        journal_probe(),
    };
    const bool journaled = has_journal(db);
    std::vector<std::string> problems;
    for (const std::string &sql : probes) {
        if (!journaled && sql.find("FROM journal") != std::string::npos)
            continue;
        sqlite3_stmt *stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(stmt, 0);
            problems.emplace_back(text ? reinterpret_cast<const char *>(text) : "?");
            rc = SQLITE_OK;
        }
        if (rc != SQLITE_DONE)
            problems.push_back(std::string("cannot check the store: ") + sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
    }
    return problems;
}

int format(const Connection *connection)
{
    return connection->format;
}

// ---- upgrading ---------------------------------------------------------------

void remove_store_files(const std::string &path)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((path + suffix).c_str());
}

// Whether two rows have the same values, column by column.
bool same_row(sqlite3_stmt *a, sqlite3_stmt *b)
{
    const int columns = sqlite3_column_count(a);
    if (columns != sqlite3_column_count(b))
        return false;
    for (int column = 0; column < columns; ++column) {
        const int type = sqlite3_column_type(a, column);
        if (type != sqlite3_column_type(b, column))
            return false;
        if (type == SQLITE_INTEGER && sqlite3_column_int64(a, column) != sqlite3_column_int64(b, column))
            return false;
        const void *bytes_a = type == SQLITE_TEXT ? static_cast<const void *>(sqlite3_column_text(a, column))
                                                  : sqlite3_column_blob(a, column);
        const void *bytes_b = type == SQLITE_TEXT ? static_cast<const void *>(sqlite3_column_text(b, column))
                                                  : sqlite3_column_blob(b, column);
        const int size = sqlite3_column_bytes(a, column);
        if ((type == SQLITE_TEXT || type == SQLITE_BLOB) &&
            (size != sqlite3_column_bytes(b, column) ||
             (size > 0 && std::memcmp(bytes_a, bytes_b, static_cast<std::size_t>(size)) != 0)))
            return false;
    }
    return true;
}

// The journal's entries oldest first, as they are kept; none when the
// store has no journal table.
sqlite3_stmt *walk_journal(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db,
                       has_journal(db) ? "SELECT at, source, kind, key, before, after FROM journal ORDER BY id"
                                       : "SELECT 0 WHERE 0",
                       -1, &statement, nullptr);
    return statement;
}

sqlite3_stmt *walk_plus(sqlite3 *db)
{
    return walk(db, Kind::plu);
}

sqlite3_stmt *walk_promotions(sqlite3 *db)
{
    return walk(db, Kind::promotion);
}

struct TableWalk {
    const char *rows;
    sqlite3_stmt *(*start)(sqlite3 *db);
};

constexpr TableWalk table_walks[] = {{"plu record", walk_plus},
                                     {"promotions record", walk_promotions},
                                     {"journal entry", walk_journal}};

// Whether the two stores hold the same records in the same order, byte for
// byte, promotions at the same positions, and the same journal.
bool same_records(sqlite3 *a, sqlite3 *b, std::string *why)
{
    for (const TableWalk &table : table_walks) {
        sqlite3_stmt *from = table.start(a);
        sqlite3_stmt *to = table.start(b);
        int rc_from = SQLITE_ROW;
        int rc_to = SQLITE_ROW;
        long long row = 0;
        while (from && to && (rc_from = sqlite3_step(from)) == SQLITE_ROW &&
               (rc_to = sqlite3_step(to)) == SQLITE_ROW && same_row(from, to))
            ++row;
        // Both walks ended together, or the first one that differs is named.
        const bool same = from && to && rc_from == SQLITE_DONE && sqlite3_step(to) == SQLITE_DONE;
        sqlite3_finalize(from);
        sqlite3_finalize(to);
        if (!same) {
            *why = std::string("the converted store differs from the old one at ") + table.rows + " " +
                   std::to_string(row + 1);
            return false;
        }
    }
    return true;
}

// Makes `to`, a new store of the newest format, from the records of the
// open store `from` and checks it against them.  The file is fsynced.
bool convert(Connection *from, const std::string &to, std::string *why)
{
    Seed seed;
    seed.for_each = [from](Kind kind, const Visit &visit, std::string *reason) {
        return for_each(from, kind, visit, reason) == TL_OK;
    };
    seed.for_each_entry = [from](const VisitEntry &visit, std::string *reason) {
        return history(from, JournalFilter{}, visit, reason) == TL_OK;
    };
    if (!create_store(to, seed, why))
        return false;
    Connection made;
    bool sound = open_file(to, &made.db, &made.format, why) == OpenFailure::none;
    if (sound) {
        const std::vector<std::string> problems = check(&made);
        sound = problems.empty() && same_records(from->db, made.db, why);
        if (!problems.empty())
            *why = "the converted store is not sound: " + problems.front();
    }
    sqlite3_close(made.db);
    const int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (sound && (fd < 0 || fsync(fd) != 0)) {
        *why = "cannot write " + to + ": " + std::strerror(errno);
        sound = false;
    }
    if (fd >= 0)
        ::close(fd);
    return sound;
}

// The new file gets the old one's permissions, and its owner when this
// process may give it.
void copy_permissions(const std::string &from, const std::string &to)
{
    struct stat info;
    if (stat(from.c_str(), &info) != 0)
        return;
    chmod(to.c_str(), info.st_mode & 07777);
    if (chown(to.c_str(), info.st_uid, info.st_gid) != 0) {
        // Not permitted: the new file is the upgrading user's.
    }
}

bool sync_folder(const std::string &path, std::string *why)
{
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (!synced)
        *why = "cannot sync the folder of " + path + ": " + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return synced;
}

// The upgrade proper, with the store file held exclusively.  The old file
// is not written to; the new one is made beside it under another name,
// checked, synced and renamed over it, so that whenever it stops the store
// is the old file or the new one, whole.  A new file left by an upgrade
// that stopped is made again.
Upgrade upgrade_held(const std::string &path, std::string *why)
{
    Connection old;
    old.path = path;
    if (open_file(path, &old.db, &old.format, why) != OpenFailure::none) {
        sqlite3_close(old.db);
        return Upgrade::failed;
    }
    if (old.format == newest_format) {
        sqlite3_close(old.db);
        return Upgrade::already;
    }
    const std::string temp = path + ".upgrade";
    remove_store_files(temp);
    // The write lock keeps out any writer that does not take part in the
    // flock (another program using SQLite) while the records are copied.
    bool done = sqlite3_db_readonly(old.db, "main") == 0 && exec(old.db, "BEGIN IMMEDIATE", why) == SQLITE_OK;
    if (!done && why->empty())
        *why = "store " + path + " is read-only";
    if (done)
        done = convert(&old, temp, why);
    sqlite3_exec(old.db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Closing the last connection merges the old file's log into it and
    // removes the log, which must not outlive the file it belongs to.
    sqlite3_close(old.db);
    if (done && file_has_bytes(path + "-wal")) {
        *why = "store " + path + " is open in a program that does not take part in upgrades";
        done = false;
    }
    if (done) {
        copy_permissions(path, temp);
        done = rename(temp.c_str(), path.c_str()) == 0;
        if (!done)
            *why = "cannot replace " + path + ": " + std::strerror(errno);
    }
    if (!done) {
        remove_store_files(temp);
        return Upgrade::failed;
    }
    return sync_folder(path, why) ? Upgrade::done : Upgrade::failed;
}

Upgrade upgrade_store(const std::string &path, std::string *why)
{
    int fd = -1;
    const OpenFailure failed = lock_store_file(path, false, LOCK_EX | LOCK_NB, &fd, why);
    if (failed == OpenFailure::busy)
        *why += "; close it there and upgrade again";
    if (failed != OpenFailure::none)
        return Upgrade::failed;
    const Upgrade upgraded = upgrade_held(path, why);
    ::close(fd);
    return upgraded;
}

// SQLite's failures are all told by the statuses.
std::string last_error(const Connection *)
{
    return {};
}

} // namespace

const Backend sqlite_backend = {
    .open = open_store,
    .create = create_store,
    .close = close_connection,
    .read_plu = read_plu,
    .insert_plu = insert_plu,
    .delete_plu = delete_plu,
    .write_plu_part = write_plu_part,
    .first_promotion = first_promotion,
    .next_promotion = next_promotion,
    .mark_promotion = mark_promotion,
    .append = append,
    .update = update,
    .remove = remove,
    .for_each = for_each,
    .history = history,
    .prune = prune,
    .check = check,
    .format = format,
    .upgrade = upgrade_store,
    .last_error = last_error,
};

} // namespace store
