// The journal: each write's entries, in its own transaction, and reading
// and pruning them.
#include "sqlite_store.h"

#include <cstring>

namespace store::sqlite {

namespace {

int step_once(sqlite3_stmt *statement)
{
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Binds a record image, or NULL for none.
void bind_image(sqlite3_stmt *statement, int index, Kind kind, const unsigned char *image)
{
    sqlite3_bind_blob(statement, index, image, image ? record_size(kind) : 0, SQLITE_STATIC);
}

// Adds an entry to the full journal (statement full_entry_add_sql).
int add_full_entry(sqlite3_stmt *statement, Micros at, const char *source, Kind kind, long long key,
                   const unsigned char *before, const unsigned char *after)
{
    sqlite3_bind_int64(statement, 1, at);
    sqlite3_bind_text(statement, 2, source, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 3, journal_kind(kind), -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 4, key);
    bind_image(statement, 5, kind, before);
    bind_image(statement, 6, kind, after);
    return step_once(statement);
}

// Adds an entry to the compact journal (compact_entry_add_sql): the head
// of its write (with the write's time and source) when *write_id is 0, and
// *write_id becomes its id; else an entry of the write *write_id.  `after`
// is written as given with `keep_after` (none as an empty blob), else left
// for the journal to find.
int add_compact_entry(sqlite3 *db, sqlite3_stmt *statement, long long *write_id, Micros at, const char *source,
                      Kind kind, long long key, const unsigned char *before, const unsigned char *after,
                      bool keep_after)
{
    static const unsigned char none = 0;
    if (*write_id == 0) {
        sqlite3_bind_null(statement, 1);
        sqlite3_bind_int64(statement, 2, at);
        sqlite3_bind_text(statement, 3, source, -1, SQLITE_STATIC);
    } else {
        sqlite3_bind_int64(statement, 1, *write_id);
        sqlite3_bind_null(statement, 2);
        sqlite3_bind_null(statement, 3);
    }
    sqlite3_bind_text(statement, 4, journal_kind(kind), -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 5, key);
    bind_image(statement, 6, kind, before);
    if (!after)
        sqlite3_bind_blob(statement, 7, &none, 0, SQLITE_STATIC); // removed: an empty blob, not NULL
    else if (keep_after)
        bind_image(statement, 7, kind, after);
    else
        sqlite3_bind_null(statement, 7);
    const int rc = step_once(statement);
    if (rc == SQLITE_OK && *write_id == 0)
        *write_id = sqlite3_last_insert_rowid(db);
    return rc;
}

// The bytes of a record column, or null for NULL.
const unsigned char *image(const std::vector<unsigned char> &bytes)
{
    return bytes.empty() ? nullptr : bytes.data();
}

// Readies the journal for the write under way, inside its transaction: a
// store made before there was a journal gets the table with its first
// write, and loses it again if that write is rolled back.
int ready_to_journal(Connection *connection, std::string *why)
{
    connection->write_id = 0;
    if (connection->journal_add)
        return SQLITE_OK;
    const bool compact = compact_journal(connection->format);
    int rc = exec(connection->db, journal_tables_sql(connection->format), why);
    if (rc == SQLITE_OK)
        rc = prepare(connection, compact ? compact_entry_add_sql : full_entry_add_sql, &connection->journal_add, why);
    connection->journal_made = rc == SQLITE_OK;
    return rc;
}

} // namespace

// Copies the seed's entries into the compact journal of a new store:
// consecutive entries of one time and source as one write, every record
// after kept; then the records the journal and the store give again are
// cleared.
int load_journal(sqlite3 *db, const Seed &seed, std::string *why)
{
    sqlite3_stmt *entry = nullptr;
    int rc = sqlite3_prepare_v2(db, compact_entry_add_sql, -1, &entry, nullptr);
    long long write_id = 0;
    Micros at = 0;
    std::string source;
    const bool read = rc == SQLITE_OK && seed.for_each_entry([&](const JournalEntry &copied) {
        if (write_id != 0 && (copied.at != at || copied.source != source))
            write_id = 0; // a new write
        at = copied.at;
        source = copied.source;
        if (rc == SQLITE_OK)
            rc = add_compact_entry(db, entry, &write_id, at, source.c_str(), copied.kind, copied.key,
                                   image(copied.before), image(copied.after), true);
    }, why);
    sqlite3_finalize(entry);
    if (rc == SQLITE_OK && read)
        rc = exec(db, clear_found_afters_sql(), why);
    if (rc != SQLITE_OK && why->empty())
        fail(db, rc, why, "cannot copy the journal");
    return read ? rc : SQLITE_ERROR;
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

// Journals a change made in the transaction under way: in a compact
// journal, the transaction's first entry holds its time and source.
Status journal(Connection *connection, const char *source, Kind kind, long long key, const unsigned char *before,
               const unsigned char *after)
{
    int rc = SQLITE_OK;
    if (!compact_journal(connection->format)) {
        rc = add_full_entry(connection->journal_add, connection->write_at, source, kind, key, before, after);
    } else {
        rc = add_compact_entry(connection->db, connection->journal_add, &connection->write_id, connection->write_at,
                               source, kind, key, before, after, false);
    }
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

namespace {

// A journal entry from the row of a journal query.  In a compact journal
// the record after is found, and NULL when it cannot be.
JournalEntry entry_of(sqlite3_stmt *statement, bool compact)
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
    entry.after_missing = compact && sqlite3_column_type(statement, 5) == SQLITE_NULL;
    return entry;
}

} // namespace

Status history(store::Connection *handle, const JournalFilter &filter, const VisitEntry &visit, std::string *why)
{
    Connection *connection = opened(handle);
    sqlite3 *db = connection->db;
    if (!has_journal(db))
        return TL_OK;
    const bool compact = compact_journal(connection->format);
    const std::string sql = compact ? compact_journal_query(filter, "e.id") : journal_query(filter, "id");
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(statement, 1, filter.since);
        sqlite3_bind_int64(statement, 2, filter.until);
    }
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        visit(entry_of(statement, compact));
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE)
        fail(db, rc, why, "cannot read the journal");
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? Status{TL_OK} : failure(rc, TL_DISK_READ_ERROR);
}

namespace {

// Runs one statement of a prune with the time bound to $1; the rows it
// changed into *changed.
int run_prune_step(sqlite3 *db, const std::string &sql, Micros before, long long *changed)
{
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(statement, 1, before);
        rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    *changed = sqlite3_changes64(db);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

} // namespace

Status prune(store::Connection *handle, Micros before, long long *removed, std::string *why)
{
    Connection *connection = opened(handle);
    *removed = 0;
    Status status = begin_tool_write(connection, why);
    if (status != TL_OK)
        return status;
    long long changed = 0;
    int rc = SQLITE_OK;
    if (!compact_journal(connection->format)) {
        rc = run_prune_step(connection->db, journal_prune_sql, before, removed);
    } else {
        rc = run_prune_step(connection->db, compact_prune_keep_sql("x''"), before, &changed);
        if (rc == SQLITE_OK)
            rc = run_prune_step(connection->db, compact_prune_entries_sql(), before, removed);
    }
    if (rc != SQLITE_OK)
        status = failed_step(connection, rc, "cannot prune the journal", why);
    return end_tool_write(connection, status, Writing{}, why);
}

} // namespace store::sqlite
