// Checking a store file, and upgrading it to the newest format.
#include "sqlite_store.h"

#include "history_text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store::sqlite {

std::vector<std::string> check(store::Connection *handle)
{
    Connection *connection = opened(handle);
    sqlite3 *db = connection->db;
    const int format = connection->format;
    const std::string plu_named = std::string("'PLU ' || ") + key_hex[plu_layout(format)] + " || ': ";
    // A format-1 key is a BLOB of the key's size; a format-2 key (the rowid)
    // is always an integer, within the 56 bits a key's bytes make.
    const std::string key_wrong = format == 1 ? "typeof(key) <> 'blob' OR length(key) <> " + key_size()
                                              : "key < 0 OR key >= 72057594037927936";
    // Each query lists what is wrong, one row a problem.
    const std::string probes[] = {
        "SELECT integrity_check FROM pragma_integrity_check WHERE integrity_check <> 'ok'",
        "SELECT " + plu_named + "key is not " + key_size() + " bytes' FROM plu WHERE " + key_wrong,
        "SELECT " + plu_named + "record is ' || length(record) || ' bytes, not " + plu_size() +
            "' FROM plu WHERE typeof(record) <> 'blob' OR length(record) <> " + plu_size(),
        "SELECT " + plu_named + "key differs from the record''s first " + key_size() +
            " bytes' FROM plu WHERE length(record) = " + plu_size() + " AND NOT (" + key_in_step(format) + ")",
        "SELECT 'promotion ' || seq || ': record is ' || length(record) || ' bytes, not " + promotion_size() +
            "' FROM promotion WHERE typeof(record) <> 'blob' OR length(record) <> " + promotion_size(),
        journal_probe(compact_journal(format)),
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

namespace {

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

constexpr TableWalk table_walks[] = {{"plu record", walk_plus}, {"promotions record", walk_promotions}};

// The journal's entries as history gives them (each record after found),
// counted and hashed.
bool journal_digest(Connection *connection, long long *count, std::uint64_t *hash, std::string *why)
{
    *count = 0;
    *hash = empty_digest;
    return history(connection, JournalFilter{}, [&](const JournalEntry &entry) {
        ++*count;
        add_to_digest(hash, entry);
    }, why) == TL_OK;
}

bool same_journal(Connection *a, Connection *b, std::string *why)
{
    long long count_a = 0;
    long long count_b = 0;
    std::uint64_t hash_a = 0;
    std::uint64_t hash_b = 0;
    if (!journal_digest(a, &count_a, &hash_a, why) || !journal_digest(b, &count_b, &hash_b, why))
        return false;
    if (count_a == count_b && hash_a == hash_b)
        return true;
    *why = "the converted store's journal tells another history than the old one's";
    return false;
}

// Whether the two stores hold the same records in the same order, byte for
// byte, promotions at the same positions, and the same journal.
bool same_records(Connection *a, Connection *b, std::string *why)
{
    for (const TableWalk &table : table_walks) {
        sqlite3_stmt *from = table.start(a->db);
        sqlite3_stmt *to = table.start(b->db);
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
    return same_journal(a, b, why);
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
        sound = problems.empty() && same_records(from, &made, why);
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

} // namespace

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

} // namespace store::sqlite
