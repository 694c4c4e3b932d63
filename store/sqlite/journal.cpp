// The journal: each write's entries, in its own transaction, and reading
// and pruning them.
#include "sqlite_store.h"

#include <cstring>

namespace store::sqlite {

namespace {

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

} // namespace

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

namespace {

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

} // namespace

Status history(store::Connection *handle, const JournalFilter &filter, const VisitEntry &visit, std::string *why)
{
    Connection *connection = opened(handle);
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

Status prune(store::Connection *handle, Micros before, long long *removed, std::string *why)
{
    Connection *connection = opened(handle);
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

} // namespace store::sqlite
