// The SQLite backend at a glance: a store kept in one file (sqlite_store.h
// tells how).
//
//   open.cpp         opening and making store files, a read-only medium
//   file_lock.cpp    the flock every connection holds on its store file
//   operations.cpp   the library's reads and writes
//   tool_writes.cpp  the tool's all-or-nothing writes, the walk over records
//   journal.cpp      the journal's entries, history and prune
//   check_upgrade.cpp  the check, and the upgrade to the newest format
//   sql.cpp          small helpers over SQLite's calls
#include "sqlite_store.h"

namespace store {

const Backend sqlite_backend = {
    .open = sqlite::open_store,
    .create = sqlite::create_store,
    .close = sqlite::close_connection,
    .read_plu = sqlite::read_plu,
    .insert_plu = sqlite::insert_plu,
    .delete_plu = sqlite::delete_plu,
    .write_plu_part = sqlite::write_plu_part,
    .first_promotion = sqlite::first_promotion,
    .next_promotion = sqlite::next_promotion,
    .mark_promotion = sqlite::mark_promotion,
    .append = sqlite::append,
    .update = sqlite::update,
    .remove = sqlite::remove,
    .for_each = sqlite::for_each,
    .history = sqlite::history,
    .prune = sqlite::prune,
    .check = sqlite::check,
    .format = sqlite::format,
    .upgrade = sqlite::upgrade_store,
    .last_error = sqlite::last_error,
};

} // namespace store
