// The floor: a plain SQLite connection to a store file, opened and tuned
// as the interface library opens its own (no mutex, the same busy
// timeout, defensive mode, WAL, synchronous FULL), for doing the same work
// straight through SQLite's C API, on a store of either format.
//
// For experiments, SQL in the environment variable BENCH_FLOOR_SQL runs
// after that, e.g. "PRAGMA mmap_size = 1000000000".
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>

namespace bench {

class Floor {
public:
    explicit Floor(const std::string &path);
    ~Floor();
    Floor(const Floor &) = delete;
    Floor &operator=(const Floor &) = delete;

    sqlite3 *db() const { return db_; }
    // A statement prepared on first use and kept until the connection
    // closes.
    sqlite3_stmt *prepare(const char *sql);
    // Runs SQL without results; exits the program on failure.
    void exec(const char *sql);
    // The single integer a query returns.
    long long value(const char *sql);
    // Binds a PLU key to parameter `index` as the store's format keeps it
    // (format 1: the bytes, not copied; format 2: the bytes as a number).
    void bind_key(sqlite3_stmt *statement, int index, const unsigned char *key) const;
    int format() const { return format_; }

private:
    sqlite3 *db_ = nullptr;
    int format_ = 0;
    std::map<std::string, sqlite3_stmt *> statements_;
};

// Reports a SQLite failure and exits.
[[noreturn]] void die(sqlite3 *db, const char *what);

} // namespace bench
