#include "store.h"

#include "packed_digits.h"
#include "plu_record.h"
#include "promo_record.h"
#include "record_csv.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {

// Marks a SQLite file as a till store ("TLLK"), and the layout's version.
constexpr int application_id = 0x544C4C4B;
constexpr int format_version = 1;

// PLU records in bytewise key order; promotions in file order.  The checks
// keep every record whole and its key in step with its first seven bytes.
constexpr const char *schema_sql =
    "CREATE TABLE plu ("
    "  key BLOB NOT NULL PRIMARY KEY,"
    "  record BLOB NOT NULL,"
    "  CHECK (typeof(key) = 'blob' AND length(key) = 7),"
    "  CHECK (typeof(record) = 'blob' AND length(record) = 512 AND substr(record, 1, 7) = key)"
    ") WITHOUT ROWID;"
    "CREATE TABLE promotion ("
    "  seq INTEGER NOT NULL PRIMARY KEY,"
    "  record BLOB NOT NULL,"
    "  CHECK (typeof(record) = 'blob' AND length(record) = 128)"
    ") WITHOUT ROWID;";

std::string stamp_sql()
{
    return "PRAGMA application_id = " + std::to_string(application_id) +
           "; PRAGMA user_version = " + std::to_string(format_version) + ";";
}

int fail(sqlite3 *db, int rc, std::string *why, const std::string &what)
{
    *why = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return rc;
}

int exec(sqlite3 *db, const char *sql, std::string *why)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // The statement's start is enough to tell which step failed.
        const std::string_view shown(sql);
        const std::string start(shown.substr(0, 24));
        return fail(db, rc, why, "\"" + start + (shown.size() > 24 ? "...\"" : "\"") + " failed");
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
int verify(sqlite3 *db, const std::string &path, std::string *why)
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
    if (version != format_version) {
        *why = path + " has store format " + std::to_string(version) + "; this program knows format " +
               std::to_string(format_version);
        return SQLITE_NOTADB;
    }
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

int insert_all(sqlite3 *db, Kind kind, const std::vector<Record> &records, int *bad_line,
               std::string *why);

int load_demo(sqlite3 *db, std::string *why)
{
    for (Kind kind : {Kind::plu, Kind::promotion}) {
        std::vector<Record> records;
        records::ParseError error;
        if (!records::parse_csv(kind, demo_csv(kind), &records, &error)) {
            *why = "demo " + std::string(kind_name(kind)) + " line " + std::to_string(error.line) + ": " +
                   error.what;
            return SQLITE_ERROR;
        }
        int bad_line = 0;
        const int rc = insert_all(db, kind, records, &bad_line, why);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// Gives a new, empty database file the store's tables (and the demo
// data), in one transaction.  A file another process initialised first
// is left alone.
int initialise_if_new(sqlite3 *db, const std::string &path, bool demo, std::string *why)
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
            rc = exec(db, stamp_sql().c_str(), why);
        if (rc == SQLITE_OK && demo)
            rc = load_demo(db, why);
    }
    if (rc == SQLITE_OK)
        rc = exec(db, "COMMIT", why);
    if (rc != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
    }
    return verify(db, path, why);
}

bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A store is read through its -wal and -shm files, which are made beside
// it.  In a folder the process cannot write in they cannot be made (and,
// the -shm file missing, no other process has the store open).
bool cannot_make_log_files(int rc)
{
    return rc == SQLITE_READONLY_DIRECTORY;
}

// Whether the store has a -wal file with changes not yet in the store file.
bool has_log(const std::string &path)
{
    struct stat info;
    return stat((path + "-wal").c_str(), &info) == 0 && info.st_size > 0;
}

// The store as an immutable file: read without the -wal and -shm files and
// without locks, never written.  Only for a store with no log to replay, in
// a folder where no other process can be writing it either.
std::string immutable_uri(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    return uri + "?immutable=1";
}

std::string key_digits(const unsigned char *record)
{
    std::string text(plu::plu_number_digits, '0');
    unpack_digits(text.data(), record + plu::plu_number, plu::plu_number_digits);
    return text;
}

// Why the PLU record at `at` could not go in: its key is either in the
// file before it or already in the store.  Only looked for on failure, so
// an import does no work per record beyond the insert.
std::string duplicate_reason(const std::vector<Record> &records, std::size_t at)
{
    const unsigned char *key = records[at].bytes.data();
    const std::string digits = key_digits(key);
    for (std::size_t i = 0; i < at; ++i) {
        if (std::memcmp(records[i].bytes.data(), key, plu::key_size) == 0)
            return "plu_number " + digits + " appears twice (first on line " + std::to_string(records[i].line) + ")";
    }
    return "plu_number " + digits + " is already in the store";
}

int insert_plus(sqlite3 *db, const std::vector<Record> &records, int *bad_line, std::string *why)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "INSERT INTO plu (key, record) VALUES (?1, ?2) ON CONFLICT (key) DO NOTHING",
                                -1, &stmt, nullptr);
    for (std::size_t i = 0; rc == SQLITE_OK && i < records.size(); ++i) {
        const Record &record = records[i];
        sqlite3_bind_blob(stmt, 1, record.bytes.data(), plu::key_size, SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, record.bytes.data(), plu::record_size, SQLITE_STATIC);
        rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) {
            *bad_line = record.line;
            fail(db, rc, why, "cannot store the record");
        } else if (sqlite3_changes(db) == 0) {
            // The key is taken: earlier in this import, or before it.
            *bad_line = record.line;
            *why = duplicate_reason(records, i);
            rc = SQLITE_CONSTRAINT;
        } else {
            rc = SQLITE_OK;
        }
    }
    if (stmt == nullptr)
        fail(db, rc, why, "cannot store records");
    sqlite3_finalize(stmt);
    return rc;
}

int insert_promotions(sqlite3 *db, const std::vector<Record> &records, int *bad_line, std::string *why)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "INSERT INTO promotion (seq, record) VALUES ((SELECT coalesce(max(seq), 0) + 1 FROM promotion), ?1)", -1,
        &stmt, nullptr);
    for (std::size_t i = 0; rc == SQLITE_OK && i < records.size(); ++i) {
        sqlite3_bind_blob(stmt, 1, records[i].bytes.data(), promo::record_size, SQLITE_STATIC);
        rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) {
            *bad_line = records[i].line;
            fail(db, rc, why, "cannot store the record");
        } else {
            rc = SQLITE_OK;
        }
    }
    if (stmt == nullptr)
        fail(db, rc, why, "cannot store records");
    sqlite3_finalize(stmt);
    return rc;
}

int insert_all(sqlite3 *db, Kind kind, const std::vector<Record> &records, int *bad_line, std::string *why)
{
    for (const Record &record : records) {
        if (record.bytes.size() != static_cast<std::size_t>(record_size(kind))) {
            *bad_line = record.line;
            *why = "a record of " + std::to_string(record.bytes.size()) + " bytes";
            return SQLITE_MISUSE;
        }
    }
    if (kind == Kind::plu)
        return insert_plus(db, records, bad_line, why);
    return insert_promotions(db, records, bad_line, why);
}

} // namespace

int record_size(Kind kind)
{
    return kind == Kind::plu ? plu::record_size : promo::record_size;
}

const char *kind_name(Kind kind)
{
    return kind == Kind::plu ? "plu" : "promotions";
}

std::string default_path()
{
    const char *data_home = std::getenv("XDG_DATA_HOME");
    std::string base;
    // Relative values are to be ignored, as the XDG base directory rules say.
    if (data_home && data_home[0] == '/') {
        base = data_home;
    } else {
        const char *home = std::getenv("HOME");
        if (!home || !home[0]) {
            const struct passwd *user = getpwuid(getuid());
            home = user ? user->pw_dir : "/";
        }
        base = std::string(home) + "/.local/share";
    }
    return base + "/tilllink/store.db";
}

int make_parent_dirs(const std::string &path, std::string *why)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot create " + dir + ": " + std::strerror(errno);
            return SQLITE_CANTOPEN;
        }
    }
    return SQLITE_OK;
}

int open_existing(const std::string &path, sqlite3 **db, std::string *why)
{
    *db = nullptr;
    if (!file_exists(path)) {
        *why = "store " + path + " does not exist";
        return SQLITE_CANTOPEN;
    }
    sqlite3 *handle = nullptr;
    int rc = connect(path, SQLITE_OPEN_READWRITE, &handle, why);
    if (rc == SQLITE_OK)
        rc = verify(handle, path, why);
    if (cannot_make_log_files(rc) && !has_log(path)) {
        sqlite3_close(handle);
        rc = connect(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, &handle, why);
        if (rc == SQLITE_OK)
            rc = verify(handle, path, why);
    }
    if (rc == SQLITE_OK)
        rc = tune(handle, why);
    if (rc != SQLITE_OK) {
        sqlite3_close(handle);
        return rc;
    }
    *db = handle;
    return SQLITE_OK;
}

int open_or_create_demo(const std::string &path, sqlite3 **db, std::string *why)
{
    *db = nullptr;
    int rc = make_parent_dirs(path, why);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3 *handle = nullptr;
    rc = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &handle, why);
    if (rc == SQLITE_OK) {
        // Only a file without tables is new; anything else is checked
        // without being written to.
        long long id = 0;
        long long tables = 0;
        rc = query_int(handle, "PRAGMA application_id", &id, why);
        if (rc == SQLITE_OK && id == 0)
            rc = query_int(handle, "SELECT count(*) FROM sqlite_schema", &tables, why);
        if (rc == SQLITE_OK)
            rc = id == 0 && tables == 0 ? initialise_if_new(handle, path, true, why) : verify(handle, path, why);
    }
    if (rc == SQLITE_OK)
        rc = tune(handle, why);
    if (rc != SQLITE_OK) {
        sqlite3_close(handle);
        return rc;
    }
    *db = handle;
    return SQLITE_OK;
}

int create_new(const std::string &path, bool demo, std::string *why)
{
    // O_EXCL: of two tools creating the same store, one is refused.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = errno == EEXIST ? "store " + path + " already exists"
                               : "cannot create " + path + ": " + std::strerror(errno);
        return SQLITE_CANTOPEN;
    }
    ::close(fd);
    sqlite3 *db = nullptr;
    int rc = connect(path, SQLITE_OPEN_READWRITE, &db, why);
    if (rc == SQLITE_OK)
        rc = initialise_if_new(db, path, demo, why);
    if (rc == SQLITE_OK)
        rc = exec(db, "PRAGMA synchronous = FULL", why);
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        for (const char *suffix : {"", "-wal", "-shm"})
            unlink((path + suffix).c_str());
    }
    return rc;
}

void close(sqlite3 *db)
{
    sqlite3_close(db);
}

int append_records(sqlite3 *db, Kind kind, const std::vector<Record> &records, int *bad_line,
                   std::string *why)
{
    *bad_line = 0;
    int rc = exec(db, "BEGIN IMMEDIATE", why);
    if (rc != SQLITE_OK)
        return rc;
    rc = insert_all(db, kind, records, bad_line, why);
    if (rc == SQLITE_OK)
        rc = exec(db, "COMMIT", why);
    if (rc != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

int for_each_record(sqlite3 *db, Kind kind, const std::function<void(const unsigned char *)> &visit,
                    std::string *why)
{
    const char *sql =
        kind == Kind::plu ? "SELECT record FROM plu ORDER BY key" : "SELECT record FROM promotion ORDER BY seq";
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    const int size = record_size(kind);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (sqlite3_column_bytes(stmt, 0) != size) {
            *why = std::string("a ") + kind_name(kind) + " record is not " + std::to_string(size) + " bytes long";
            sqlite3_finalize(stmt);
            return SQLITE_CORRUPT;
        }
        visit(static_cast<const unsigned char *>(sqlite3_column_blob(stmt, 0)));
        rc = SQLITE_OK;
    }
    if (rc == SQLITE_DONE)
        rc = SQLITE_OK;
    else
        fail(db, rc, why, "cannot read the store");
    sqlite3_finalize(stmt);
    return rc;
}

std::vector<std::string> check(sqlite3 *db)
{
    // Each query lists what is wrong, one row a problem.
    static const char *const probes[] = {
        "SELECT integrity_check FROM pragma_integrity_check WHERE integrity_check <> 'ok'",
        "SELECT 'PLU ' || hex(key) || ': key is ' || length(key) || ' bytes, not 7' FROM plu "
        "WHERE typeof(key) <> 'blob' OR length(key) <> 7",
        "SELECT 'PLU ' || hex(key) || ': record is ' || length(record) || ' bytes, not 512' FROM plu "
        "WHERE typeof(record) <> 'blob' OR length(record) <> 512",
        "SELECT 'PLU ' || hex(key) || ': key differs from the record''s first 7 bytes' FROM plu "
        "WHERE length(record) = 512 AND substr(record, 1, 7) <> key",
        "SELECT 'promotion ' || seq || ': record is ' || length(record) || ' bytes, not 128' FROM promotion "
        "WHERE typeof(record) <> 'blob' OR length(record) <> 128",
    };
    std::vector<std::string> problems;
    for (const char *sql : probes) {
        sqlite3_stmt *stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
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

} // namespace store
