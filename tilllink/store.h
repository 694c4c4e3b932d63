// The store: one SQLite database file that holds the PLU file and the
// promotions file.  The interface library and the tillstore tool both build
// on this module, so the schema and the rules for opening a store exist
// once.
//
// Functions return SQLite result codes (SQLITE_OK on success) and, on
// failure, a sentence for the user in *why.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

enum class Kind { plu, promotion };

int record_size(Kind kind);
// "plu" or "promotions", as the tool's command line names the files.
const char *kind_name(Kind kind);

// How long a call waits for another process's write lock.
constexpr int busy_timeout_ms = 4000;

// One record as read from an import file, with the line it started on.
struct Record {
    int line = 0;
    std::vector<unsigned char> bytes;
};

// The per-user default store: $XDG_DATA_HOME/tilllink/store.db, else
// ~/.local/share/tilllink/store.db.
std::string default_path();

// Creates the missing directories above `path` (mkdir -p, mode 0700).
int make_parent_dirs(const std::string &path, std::string *why);

// Opens an existing store for reading and writing.  A missing file is not
// created, and a file that is not a store is refused without being
// written to.
int open_existing(const std::string &path, sqlite3 **db, std::string *why);

// Opens the store at `path`, creating the file and its directories when
// they are missing and filling a new store with the demo data.  Several
// processes may race to do this; the demo data goes in once.
int open_or_create_demo(const std::string &path, sqlite3 **db, std::string *why);

// Creates a new store at `path`, empty or with the demo data.  Refuses an
// existing file; leaves nothing behind when it fails.
int create_new(const std::string &path, bool demo, std::string *why);

// Closes a connection opened by the functions above (null is fine).
void close(sqlite3 *db);

// Stores `records` as new records, all or none, in one transaction.  PLU
// keys must be new; promotions are appended after the last one.  On
// failure *bad_line is the line of the record at fault (0 when none is).
int append_records(sqlite3 *db, Kind kind, const std::vector<Record> &records, int *bad_line,
                   std::string *why);

// Calls `visit` with every record in file order (PLUs by key).
int for_each_record(sqlite3 *db, Kind kind, const std::function<void(const unsigned char *)> &visit,
                    std::string *why);

// Verifies the whole store; returns what is wrong, empty when it is sound.
std::vector<std::string> check(sqlite3 *db);

// The demo data, as CSV text in the import format.
std::string_view demo_csv(Kind kind);

} // namespace store
