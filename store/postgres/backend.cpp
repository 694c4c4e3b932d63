// The PostgreSQL backend at a glance: a store kept in a database that any
// number of clients share (postgres_store.h tells how).
//
//   connect.cpp      connecting within a call's deadline, host by host
//   wait.cpp         statements sent and awaited within the deadline
//   outcomes.cpp     what a failure means: which pass, which last
//   session.cpp      the session's settings and statements, connecting again
//   open.cpp         opening a store, making a new one with its seed
//   schema.cpp       the tables and the statements every session prepares
//   operations.cpp   the library's reads and writes
//   bulk_add.cpp     the tool's additions, in one COPY
//   bulk_copy.cpp    the same to a store with the compact journal
//   bulk_remove.cpp  the tool's deletions, a batch at a time
//   bulk_update.cpp  the tool's updates, a batch at a time
//   batches.cpp      statements over a batch sent as one parameter
//   copy_in.cpp      rows sent by COPY
//   tool_writes.cpp  the tool's transaction, the walk over records
//   journal.cpp      the journal's history and prune
//   check_upgrade.cpp  the check, and the upgrade to the newest format
//   libpq.cpp        libpq, loaded when a server store is first used
#include "postgres_store.h"

namespace store {

const Backend postgres_backend = {
    .open = postgres::open_store,
    .create = postgres::create_store,
    .close = postgres::close_connection,
    .read_plu = postgres::read_plu,
    .insert_plu = postgres::insert_plu,
    .delete_plu = postgres::delete_plu,
    .write_plu_part = postgres::write_plu_part,
    .first_promotion = postgres::first_promotion,
    .next_promotion = postgres::next_promotion,
    .mark_promotion = postgres::mark_promotion,
    .append = postgres::append,
    .update = postgres::update,
    .remove = postgres::remove,
    .for_each = postgres::for_each,
    .history = postgres::history,
    .prune = postgres::prune,
    .check = postgres::check,
    .format = postgres::format,
    .upgrade = postgres::upgrade_store,
    .last_error = postgres::last_error,
};

} // namespace store
