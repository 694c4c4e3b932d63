// The store: the PLU file and the promotions file that the interface
// library serves and the tillstore tool administers.  This is the one way
// in for both: a store is named, opened through the backend its name asks
// for (backend.h), and used through the functions below.
//
// A name that starts with postgresql:// or postgres:// is a libpq
// connection URI: the store is that database, kept by the PostgreSQL
// backend.  Any other name is the path of a store file, kept by the SQLite
// backend.
#pragma once

#include "backend.h"
#include "names.h"
#include "records.h"
#include "tilllink.h"

#include <string>
#include <vector>

namespace store {

// An open store.
struct Store {
    const Backend *backend = nullptr;
    Connection *connection = nullptr;
};

// The per-user default store: $XDG_DATA_HOME/tilllink/store.db, else
// ~/.local/share/tilllink/store.db.
std::string default_path();

// Creates the missing directories above `path` (mkdir -p, mode 0700).
bool make_parent_dirs(const std::string &path, std::string *why);

// Opens an existing store.  A missing store is not created, and one that
// is not a store is refused without being written to.
OpenFailure open_existing(const std::string &name, Store *store, std::string *why);

// Opens the store, creating it (and its folders) with the demo data when
// it is missing.  Several processes may race to do this; the demo data
// goes in once.
OpenFailure open_or_create_demo(const std::string &name, Store *store, std::string *why);

// Creates a new store, empty or with the demo data.  Refuses an existing
// one; leaves nothing behind when it fails.
bool create_new(const std::string &name, bool demo, std::string *why);

// Creates the store `to` as create_new does, holding every record of
// `from`, display marks and all, and its journal; all or nothing.
// `copied`, when given, is told the records and entries read so far.
bool create_copy(const Store &from, const std::string &to, std::string *why,
                 void (*copied)(long long count) = nullptr);

// Closes a store opened by the functions above (a closed one is fine).
void close(Store *store);

// Stores the records `next` hands out as new records, all or none, in one
// transaction, each as it comes, so that memory does not grow with their
// number.  PLU keys must be new (5); promotions are appended after the last
// one.  A source that gives up (-1) gives source_failed.  On another
// failure *failed is the record at fault (line 0 when none is).
Status append_records(const Store &store, Kind kind, const RecordSource &next, Record *failed, std::string *why);

// The same, as `how` says: tried only (a dry run), or replacing every
// stored record of the kind.
Status append_records(const Store &store, Kind kind, const RecordSource &next, const Writing &how, Record *failed,
                      std::string *why);

// Stores the PLUs `next` hands out, all or none, in one transaction, each
// as merge() makes it over the stored PLU with its key (null for a new
// one).  A key handed out twice is refused (5, *failed the second record).
// With how.keep false nothing is stored (a dry run).
Status update_plus(const Store &store, const RecordSource &next, const Merge &merge, const Writing &how,
                   Record *failed, std::string *why);

// Deletes the PLUs with the keys of the records `next` hands out, all or
// none, in one transaction.  A key that is not stored fails it (1, *failed
// the record), and so does a key handed out twice (5, the second record).
Status remove_plus(const Store &store, const RecordSource &next, const Writing &how, Record *failed,
                   std::string *why);

// The same for records in memory; on failure *bad_line is the line of the
// record at fault (0 when none is), and a key met twice is explained.
Status append_records(const Store &store, Kind kind, const std::vector<Record> &records, int *bad_line,
                      std::string *why);

// Why a PLU whose key is taken could not go in: its key first appeared on
// `first_line` of the same import, or (0) it was already in the store.
std::string duplicate_reason(const unsigned char *key, int first_line);

// Calls `visit` with every record in file order (PLUs by key).
Status for_each_record(const Store &store, Kind kind, const Visit &visit, std::string *why);

// Calls `visit` with the journal's entries that `filter` lets through,
// oldest first.  An entry whose record images are not its kind's size
// stops it (6, with the reason).
Status history(const Store &store, const JournalFilter &filter, const VisitEntry &visit, std::string *why);

// Removes the journal's entries from before `before`.
Status prune(const Store &store, Micros before, long long *removed, std::string *why);

// Verifies the whole store; returns what is wrong, empty when it is sound.
std::vector<std::string> check(const Store &store);

// The store's format, as its backend numbers them.
int format(const Store &store);

// Converts the store to its backend's newest format in place, all or
// nothing; refused while another process has it open.
Upgrade upgrade(const std::string &name, std::string *why);

// The library's operations: see Backend.
inline Status read_plu(const Store &store, Seek seek, const unsigned char *key, unsigned char *out)
{
    return store.backend->read_plu(store.connection, seek, key, out);
}

inline Status insert_plu(const Store &store, const char *source, const unsigned char *record)
{
    return store.backend->insert_plu(store.connection, source, record);
}

inline Status delete_plu(const Store &store, const char *source, const unsigned char *key)
{
    return store.backend->delete_plu(store.connection, source, key);
}

inline Status write_plu_part(const Store &store, const char *source, const unsigned char *record, unsigned offset,
                             unsigned length, unsigned char *stored)
{
    return store.backend->write_plu_part(store.connection, source, record, offset, length, stored);
}

inline Status first_promotion(const Store &store, unsigned char *out, long long *position)
{
    return store.backend->first_promotion(store.connection, out, position);
}

inline Status next_promotion(const Store &store, long long after, unsigned char *out, long long *position)
{
    return store.backend->next_promotion(store.connection, after, out, position);
}

inline Status mark_promotion(const Store &store, const char *source, long long position)
{
    return store.backend->mark_promotion(store.connection, source, position);
}

// Why the last operation failed, when the status alone does not say.
inline std::string last_error(const Store &store)
{
    return store.backend->last_error(store.connection);
}

} // namespace store
