// The seam between the store module and the ways a store is kept.  A
// backend is one table of functions over a connection of its own; the store
// module (store.h) picks the backend a store's name asks for and calls
// through the table.  Nothing above the seam knows how records are kept,
// and nothing below it knows the request block.
//
// Operations return the library's statuses (tilllink.h): what a caller
// gets back is decided once, where it happens.  A backend whose store is
// reached over a network reconnects by itself: a call that finds the
// connection lost returns TL_COMM_ERROR, and the next call connects again.
// No write is ever retried, since whether it was committed is unknown.
#pragma once

#include "iso_time.h"
#include "records.h"
#include "tilllink.h"

#include <functional>
#include <string>
#include <vector>

namespace store {

// A backend's open store: each backend's own connection (its handle and
// prepared statements) is made from this, and the backend's functions
// take it back from the handle the seam passes.
struct Connection {};


// Which PLU a read looks for, relative to a key.
enum class Seek {
    equal,       // the key itself
    at_or_after, // the first at or after the key
    after,       // the first after the key
    before,      // the last before the key
    last         // the last of all (no key)
};

// Why a store could not be opened, so that a caller knows whether a later
// attempt may do better.
enum class OpenFailure {
    none,
    missing, // does not exist, or cannot be opened at all
    refused, // not a store, a format this program does not know, unusable
    damaged, // a store that cannot be read: reads fail as reads, writes as writes
    busy,       // locked by another process past the timeout; may pass
    passing,    // an I/O error or a full disk; may pass
    unreachable // the store's server cannot be reached; may pass
};

// What an upgrade did.
enum class Upgrade {
    done,    // converted
    already, // of the newest format already: left as it was
    failed   // left as it was; *why says why
};

using Visit = std::function<void(const unsigned char *record)>;

// Hands out records to store one at a time: 1 with *record set, 0 at the
// end, -1 when the rest cannot be read.
using RecordSource = std::function<int(Record *record)>;

// What append gives when its source gave up (-1): nothing is stored.
constexpr Status source_failed = -1;

// How one of the tool's writes goes.  Each is one transaction, all or
// nothing.
struct Writing {
    bool keep = true;     // false: rolled back at the end (a dry run), failing as the real write would
    bool replace = false; // append: the kind's stored records are removed first
    std::string source;   // where the change comes from, for the journal: the command
};

// ---- the journal -------------------------------------------------------------
//
// Every change to a record is journaled in the transaction that makes it:
// when, where from, which record, and the record before and after.  Only
// the tool's prune removes entries.

// One change to one record.
struct JournalEntry {
    Micros at = 0;      // the start of the transaction that made it
    std::string source; // "epluwritepart pc 3", "tillstore import --update prices.csv"
    Kind kind = Kind::plu;
    long long key = 0;                 // a PLU's key number (plu_key_number), a promotion's position
    std::vector<unsigned char> before; // empty for a record added
    std::vector<unsigned char> after;  // empty for a record removed
    // The record after the change is neither in the journal nor in the
    // store (a damaged journal): `after` is empty and means nothing.
    bool after_missing = false;
};

// Which entries to read: those at or after `since` and before `until`, of
// one kind or both; with keys listed, only the PLUs with those key numbers.
struct JournalFilter {
    bool plus = true;
    bool promotions = true;
    std::vector<long long> keys;
    Micros since = earliest_time;
    Micros until = latest_time;
};

using VisitEntry = std::function<void(const JournalEntry &entry)>;

// Hands each record `next` gives to `store_one` until one fails or they run
// out, for the tool's writes: the failure's status (its record in
// *failed), source_failed when the source gave up, or 0.
Status store_each(const RecordSource &next, Record *failed, const std::function<Status(Record *record)> &store_one);

// What an update makes of a record: given the stored PLU with the record's
// key (null when there is none), turns *record into the record to store.
using Merge = std::function<void(const unsigned char *stored, Record *record)>;

// How a backend reads and writes one PLU of an update, inside its
// transaction: fetch gives the stored PLU with the key (0, 1 when there is
// none, or the failure); put stores `after` over `before` (null: as a new
// PLU) with its journal entry.
struct UpdateSteps {
    std::function<Status(const unsigned char *key, unsigned char *stored)> fetch;
    std::function<Status(const unsigned char *before, const unsigned char *after)> put;
};

// store_each for an update: each record merged over the stored PLU with its
// key and put; one that merge() leaves as stored is not written.
Status update_each(const RecordSource &next, const Merge &merge, Record *failed, const UpdateSteps &steps);

// The records a new store is filled with: for_each hands out every record
// of a kind in file order, and gives false (with the reason) when they
// cannot all be read.  A Seed without for_each holds no records.
struct Seed {
    std::function<bool(Kind kind, const Visit &visit, std::string *why)> for_each;
    // The journal to carry over, oldest first; none when not set.
    std::function<bool(const VisitEntry &visit, std::string *why)> for_each_entry;
};

// A backend's table.  Each function's type is named, so that a backend
// declares its own functions by it (Backend::Open open_store;) and each
// signature is written once, here.
struct Backend {
    // Opens an existing store.  With a seed, a store that does not exist
    // yet is made and filled with it; of processes racing to do that, one
    // fills it.
    using Open = OpenFailure(const std::string &name, const Seed *seed, Connection **out, std::string *why);
    Open *open;
    // Makes a new store filled with `seed`; refuses one that exists and
    // leaves nothing behind when it fails.
    using Create = bool(const std::string &name, const Seed &seed, std::string *why);
    Create *create;
    using Close = void(Connection *connection);
    Close *close;

    // The library's operations, one transaction each; `out` is written
    // only on success and may be the buffer `key` points into.  A write is
    // journaled with `source` (the operation and the PC number).
    using ReadPlu = Status(Connection *connection, Seek seek, const unsigned char *key, unsigned char *out);
    ReadPlu *read_plu;
    // 5 when the key is taken.
    using InsertPlu = Status(Connection *connection, const char *source, const unsigned char *record);
    InsertPlu *insert_plu;
    // 1 when it is missing.
    using DeletePlu = Status(Connection *connection, const char *source, const unsigned char *key);
    DeletePlu *delete_plu;
    // Writes `length` bytes of `record` from `offset` into the stored PLU
    // with record's key, and gives the whole stored record in `stored`.
    using WritePluPart = Status(Connection *connection, const char *source, const unsigned char *record,
                                unsigned offset, unsigned length, unsigned char *stored);
    WritePluPart *write_plu_part;
    // Promotions in file order; a position is a promotion's place in it.
    using FirstPromotion = Status(Connection *connection, unsigned char *out, long long *position);
    FirstPromotion *first_promotion;
    using NextPromotion = Status(Connection *connection, long long after, unsigned char *out, long long *position);
    NextPromotion *next_promotion;
    // Stores the display mark '1' on the promotion at `position` (none
    // there: nothing to do).
    using MarkPromotion = Status(Connection *connection, const char *source, long long position);
    MarkPromotion *mark_promotion;

    // The tool's operations, journaled with how.source.  append stores
    // every record `next` hands out, or none, in one transaction, taking
    // each as it comes: PLU keys must be new (5), promotions go after the
    // last one.  On a failure *failed is the record at fault, if one is.
    using Append = Status(Connection *connection, Kind kind, const RecordSource &next, const Writing &how,
                          Record *failed, std::string *why);
    Append *append;
    // The same for PLUs that may be stored already: each record is stored
    // as merge() makes it, over the stored PLU with its key or as a new one
    // (a record merge() leaves as stored is not written).
    using Update = Status(Connection *connection, const RecordSource &next, const Merge &merge, const Writing &how,
                          Record *failed, std::string *why);
    Update *update;
    // Deletes the PLU with each record's key; one that is not stored fails
    // the whole (1, *failed the record).
    using Remove = Status(Connection *connection, const RecordSource &next, const Writing &how, Record *failed,
                          std::string *why);
    Remove *remove;
    // Every record in file order (PLUs by key).
    using ForEach = Status(Connection *connection, Kind kind, const Visit &visit, std::string *why);
    ForEach *for_each;
    // The journal's entries that `filter` lets through, oldest first.
    using History = Status(Connection *connection, const JournalFilter &filter, const VisitEntry &visit,
                           std::string *why);
    History *history;
    // Removes the journal's entries from before `before`; *removed is how
    // many.
    using Prune = Status(Connection *connection, Micros before, long long *removed, std::string *why);
    Prune *prune;
    // What is wrong with the store, one line a problem; empty when sound.
    using Check = std::vector<std::string>(Connection *connection);
    Check *check;
    // The store's format, as its backend numbers them.
    using Format = int(const Connection *connection);
    Format *format;
    // Converts the store `name` to its backend's newest format in place,
    // all or nothing, keeping every record byte for byte.  Refused while
    // another process has the store open.
    using UpgradeStore = Upgrade(const std::string &name, std::string *why);
    UpgradeStore *upgrade;

    // Why the last operation failed, when the status alone does not say
    // (a lost connection, say); empty otherwise.
    using LastError = std::string(const Connection *connection);
    LastError *last_error;
};

// A store kept in one SQLite database file.
extern const Backend sqlite_backend;
// A store kept in a PostgreSQL database, shared by any number of clients.
extern const Backend postgres_backend;

} // namespace store
