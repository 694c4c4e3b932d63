// The SQLite backend's own header: what its files share.  Nothing outside
// store/sqlite/ includes it.
//
// A store is one SQLite database file holding the PLU table and the
// promotions table.  WAL lets several processes share it; every write is
// one transaction that takes the write lock first (BEGIN IMMEDIATE) and is
// durable when it returns (synchronous = FULL).
//
// The file's user_version is the store's format:
//   1  the PLU table keyed by the key's bytes (key BLOB, WITHOUT ROWID).
//      Its interior pages hold whole records, seven to a page, so a
//      million PLUs make a tree seven levels deep.  Still read and written.
//   2  the PLU table keyed by the key's bytes read as a big-endian number
//      (key INTEGER PRIMARY KEY, the rowid): interior pages hold hundreds
//      of keys, and a million PLUs make four levels.
//   3  the PLU table of format 2, and the compact journal (sql_queries.h):
//      an entry holds the record before its change and finds the one after
//      it.  New stores.
// All three are read and written; tillstore upgrade turns 1 and 2 into 3.
// Formats 1 and 2 may hold the full journal, made by the first write to a
// store that lacks it.
//
// Every connection holds a shared flock on its store file for its life;
// an upgrade, which replaces the file, holds an exclusive one.
#pragma once

#include "backend.h"
#include "sql_queries.h"

#include "plu_record.h"
#include "promo_record.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace store::sqlite {

// Marks a SQLite file as a till store ("TLLK"); user_version is its format.
constexpr int application_id = 0x544C4C4B;
constexpr int oldest_format = 1;
constexpr int newest_format = 3;

// How long a call waits for another process's write lock.
constexpr int busy_timeout_ms = 4000;

// The key as the hex digits of its bytes, in each PLU layout: the same text
// for the same key.
constexpr const char *key_hex[] = {nullptr, "hex(key)", "printf('%014X', key)"};

// The full journal (see sql_queries.h), in a store of format 1 or 2.
// Writes are made one at a time, so entries are in the order of their ids,
// and the table has no index.
constexpr const char *full_journal_sql =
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

constexpr const char *full_entry_add_sql =
    "INSERT INTO journal (at, source, kind, key, before, after) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The compact journal, in a store of format 3.  Its rows are small and
// most are written at its end; the index on the key lets `history plu KEY`
// and the record after an entry be found without reading the whole
// journal, for one more page a write (small, and near the last one for a
// key written again).
constexpr const char *compact_journal_tables_sql =
    "CREATE TABLE IF NOT EXISTS journal ("
    "  id INTEGER PRIMARY KEY,"
    "  write_id INTEGER,"
    "  at INTEGER,"
    "  source TEXT,"
    "  kind TEXT NOT NULL CHECK (kind IN ('plu', 'promotion')),"
    "  key INTEGER NOT NULL,"
    "  before BLOB,"
    "  after BLOB,"
    "  CHECK (write_id IS NOT NULL OR (at IS NOT NULL AND source IS NOT NULL)),"
    "  CHECK (before IS NOT NULL OR after IS NULL OR length(after) > 0)"
    ");"
    "CREATE INDEX IF NOT EXISTS journal_key ON journal (key);";

constexpr const char *compact_entry_add_sql =
    "INSERT INTO journal (write_id, at, source, kind, key, before, after) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The journal's tables in a store of `format`.
inline const char *journal_tables_sql(int format)
{
    return compact_journal(format) ? compact_journal_tables_sql : full_journal_sql;
}

// Statements kept for the connection's life (open.cpp has their SQL).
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

struct Connection : store::Connection {
    std::string path;
    sqlite3 *db = nullptr;
    int format = 0;
    int held = -1; // the flock on the store file (file_lock.cpp)
    sqlite3_stmt *stmt[stmt_count] = {};
    sqlite3_stmt *seek[seek_count] = {}; // the PLU reads, by seek_index
    // Adds a journal entry; prepared by the connection's first write.
    sqlite3_stmt *journal_add = nullptr;
    bool journal_made = false; // readied by the write under way, which may yet be rolled back
    Micros write_at = 0;       // when the write under way began
    long long write_id = 0;    // its first entry's id (compact journal), once it has one
};

// The backend's connection behind the seam's handle.
inline Connection *opened(store::Connection *handle)
{
    return static_cast<Connection *>(handle);
}

inline const Connection *opened(const store::Connection *handle)
{
    return static_cast<const Connection *>(handle);
}

// ---- SQLite calls (sql.cpp) --------------------------------------------------

bool is_busy(int rc);
// The status for a failed SQLite call: busy past the timeout, else the
// read or write failure the operation stands for.
Status failure(int rc, Status otherwise);
// What a failure to open means for the next attempt.
OpenFailure open_failure(int rc);
// Sets *why to `what` and SQLite's message; gives rc.
int fail(sqlite3 *db, int rc, std::string *why, const std::string &what);
int exec(sqlite3 *db, const std::string &sql, std::string *why);
// Reads a statement's single integer result.
int query_int(sqlite3 *db, const char *sql, long long *value, std::string *why);
// Binds a PLU key to parameter `index` as the store's format keeps it.  A
// format-1 key is bound as a BLOB that SQLite does not copy: `key` must
// outlive the statement's run.
void bind_key(sqlite3_stmt *statement, int index, const unsigned char *key, int format);
int prepare(Connection *connection, const char *sql, sqlite3_stmt **statement, std::string *why);
// Whether a record's first bytes are its key, in a format's SQL.
std::string key_in_step(int format);
// Steps a kept statement once and resets it.
int run(Connection *connection, Stmt id);
// Copies the row's record (column 0) into `out` when it has `size` bytes;
// a record of another size means a damaged store.
Status copy_record(sqlite3_stmt *statement, unsigned char *out, int size);
// The records of a kind in file order, with a promotion's position, for
// walking a whole table (position 0 for a PLU).
sqlite3_stmt *walk(sqlite3 *db, Kind kind);

// ---- opening (open.cpp, file_lock.cpp) -------------------------------------------

// The folder a file is in.
std::string folder_of(const std::string &path);
bool file_has_bytes(const std::string &path);
// An existing store file, checked without being written to.
OpenFailure open_file(const std::string &path, sqlite3 **db, int *format, std::string *why);
// Opens the file at `path` (making it, empty, with `create`) and takes the
// flock `operation` on it, waiting until the busy timeout unless
// `operation` has LOCK_NB.  The file locked is the one at `path` when this
// returns.
OpenFailure lock_store_file(const std::string &path, bool create, int operation, int *fd_out, std::string *why);
// Holds the store file for a connection: shared, waiting for an upgrade
// under way.  *held is what release_held() lets go of.
OpenFailure hold_store_file(const std::string &path, bool create, int *held, std::string *why);
void release_held(int index);

// ---- the library's reads and writes (operations.cpp) ----------------------------

// A PLU query bound to `key` (when given), into `out`.
Status fetch_plu(Connection *connection, Seek seek, const unsigned char *key, unsigned char *out);
// Stores a PLU under its key inside the transaction under way: a new one
// (id plu_insert; 5 when the key is taken) or over the stored one.
Status put_plu(Connection *connection, Stmt id, const unsigned char *record);
// Deletes the PLU with the key inside the transaction under way, its
// record into `before`; 1 when there is none.
Status take_plu(Connection *connection, const unsigned char *key, unsigned char *before);

// ---- the tool's writes (tool_writes.cpp) -----------------------------------------

// Starts a write of the tool's: one transaction for the whole of it.
Status begin_tool_write(Connection *connection, std::string *why);
// Commits when `status` is 0 and the write is to be kept, else rolls back.
Status end_tool_write(Connection *connection, Status status, const Writing &how, std::string *why);
// The status of a failed step of the tool's, with *why saying what failed.
Status failed_step(Connection *connection, int rc, const char *what, std::string *why);

// ---- the journal (journal.cpp) ----------------------------------------------------

// Takes the write under way's time, once its transaction holds the lock,
// and readies the journal for it.
int started_write(Connection *connection, std::string *why);
// The write under way is over: a journal table it made is gone when it
// was rolled back.
void ended_write(Connection *connection, bool committed);
// Journals a change made in the transaction under way.
Status journal(Connection *connection, const char *source, Kind kind, long long key, const unsigned char *before,
               const unsigned char *after);
bool has_journal(sqlite3 *db);
// Copies the seed's journal entries into a new store of the newest format.
int load_journal(sqlite3 *db, const Seed &seed, std::string *why);

// Adds records one at a time with one prepared statement: PLUs by key
// (a key already there is refused), promotions at the positions given.
class Inserter {
public:
    Inserter(sqlite3 *db, Kind kind, int format);
    Inserter(const Inserter &) = delete;
    Inserter &operator=(const Inserter &) = delete;
    ~Inserter();

    // A promotion goes at `position`.  SQLITE_CONSTRAINT when the key is
    // taken; on another failure *why says what it was.
    int add(const unsigned char *record, int size, long long position, std::string *why);

private:
    sqlite3 *db_;
    bool keyed_;
    int format_;
    sqlite3_stmt *stmt_ = nullptr;
    int rc_;
};

// ---- the backend's entries (backend.cpp lists them) ------------------------------

Backend::Open open_store;
Backend::Create create_store;
Backend::Close close_connection;
Backend::ReadPlu read_plu;
Backend::InsertPlu insert_plu;
Backend::DeletePlu delete_plu;
Backend::WritePluPart write_plu_part;
Backend::FirstPromotion first_promotion;
Backend::NextPromotion next_promotion;
Backend::MarkPromotion mark_promotion;
Backend::Append append;
Backend::Update update;
Backend::Remove remove;
Backend::ForEach for_each;
Backend::History history;
Backend::Prune prune;
Backend::Check check;
Backend::Format format;
Backend::UpgradeStore upgrade_store;
Backend::LastError last_error;

} // namespace store::sqlite
