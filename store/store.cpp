/*
 * Routes each store operation to the backend chosen by the store's name, and wraps caller record
 * sources in checks before a backend reads them. Opening, creating and copying build a Seed whose
 * callbacks hand records (and, for a copy, journal entries) to the backend's open or create. The
 * demo seed replays CSV parsed up front, while a copy streams straight from the open source store.
 * PLU writes go through each_key_once, which stacks a size check and a KeySet of seen keys over
 * the source. A bad record makes the source return -1, and the final status is then rewritten from
 * the flags that check set.
 */
#include "store.h"

#include "demo_data.h"
#include "history_text.h"
#include "packed_digits.h"
#include "plu_record.h"
#include "record_csv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {

// The backend that keeps a store of this name.
const Backend &backend_for(const std::string &name)
{
    return is_server_name(name) ? postgres_backend : sqlite_backend;
}

// The demo data as a seed.
bool demo_seed(Seed *seed, std::string *why)
{
    // Both kinds are parsed before seed->for_each is set, so a parse error in either leaves the
    // seed untouched.
    std::vector<Record> plus;
    std::vector<Record> promotions;
    for (Kind kind : {Kind::plu, Kind::promotion}) {
        ParseError error;
        if (!records::parse_csv(kind, demo_csv(kind), kind == Kind::plu ? &plus : &promotions, &error)) {
            *why = "demo " + std::string(kind_name(kind)) + " line " + std::to_string(error.line) + ": " + error.what;
            return false;
        }
    }
    // The vectors are captured by value, so the seed owns the parsed records after this returns;
    // replaying memory cannot fail, so the reason pointer is ignored.
    seed->for_each = [plus, promotions](Kind kind, const Visit &visit, std::string *) {
        for (const Record &record : kind == Kind::plu ? plus : promotions)
            visit(record.bytes.data());
        return true;
    };
    return true;
}

OpenFailure open_with(const std::string &name, const Seed *seed, Store *store, std::string *why)
{
    *store = Store{};
    const Backend &backend = backend_for(name);
    Connection *connection = nullptr;
    const OpenFailure failure = backend.open(name, seed, &connection, why);
    if (failure == OpenFailure::none)
        *store = Store{&backend, connection};
    return failure;
}

// Checks that each record a source hands out has its kind's size.
RecordSource sized(Kind kind, const RecordSource &next, bool *wrong_size, Record *failed, std::string *why)
{
    const std::size_t size = static_cast<std::size_t>(record_size(kind));
    // `next` is captured by reference, so the caller's source must outlive the returned one; the
    // flag and output pointers point at the caller's variables.
    return [=, &next](Record *record) {
        const int got = next(record);
        // Only got > 0 carries a record; 0 (end) and negatives pass through unchanged.
        if (got > 0 && record->bytes.size() != size) {
            *wrong_size = true;
            *failed = *record;
            *why = "a record of " + std::to_string(record->bytes.size()) + " bytes";
            // Returning -1 makes the consumer treat it as a source giving up; the caller reads
            // wrong_size to report TL_DISK_WRITE_ERROR instead.
            return -1;
        }
        return got;
    };
}

// A set of PLU key numbers, 8 bytes a slot (open addressing), so that an
// update of a million PLUs can tell a repeated key for 16-32 MB.
class KeySet {
public:
    // False when the key was there already.
    bool insert(long long key)
    {
        // Keeps the table at most half full: with 1024 slots, count_ 512 gives 1026 > 1024, so the
        // 513th key grows it to 2048. An empty table grows on the first insert (2 > 0).
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        // Shifting by one keeps key 0 distinct from the free mark.
        const unsigned long long stored = static_cast<unsigned long long>(key) + 1; // 0 marks a free slot
        unsigned long long &slot = slots_[slot_for(stored)];
        if (slot == stored)
            return false;
        slot = stored;
        ++count_;
        return true;
    }

private:
    // The slot that holds `stored`, or the free one where it goes.
    std::size_t slot_for(unsigned long long stored) const
    {
        // Multiplicative hash, then a mask; the mask works because sizes start at 1024 and only
        // double, staying powers of two.
        std::size_t at = static_cast<std::size_t>((stored * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
        // Linear probing. It ends because the half-full limit always leaves free slots.
        while (slots_[at] != 0 && slots_[at] != stored)
            at = (at + 1) & (slots_.size() - 1);
        return at;
    }

    void grow()
    {
        // The new zeroed table is swapped in and the old entries are re-placed; count_ stays the
        // same, as the old table held no duplicates.
        std::vector<unsigned long long> old(slots_.empty() ? 1024 : slots_.size() * 2, 0);
        old.swap(slots_);
        for (unsigned long long stored : old) {
            if (stored != 0)
                slots_[slot_for(stored)] = stored;
        }
    }

    std::vector<unsigned long long> slots_;
    std::size_t count_ = 0;
};

} // namespace

// Pulls records until the source returns 0 or less; the first store_one failure stops it, with
// that record copied to *failed.
Status store_each(const RecordSource &next, Record *failed, const std::function<Status(Record *record)> &store_one)
{
    Record record;
    int got = 0;
    while ((got = next(&record)) > 0) {
        const Status status = store_one(&record);
        if (status != TL_OK) {
            *failed = record;
            return status;
        }
    }
    // A negative source result becomes source_failed, whatever the cause.
    return got < 0 ? source_failed : Status{TL_OK};
}

Status update_each(const RecordSource &next, const Merge &merge, Record *failed, const UpdateSteps &steps)
{
    // Receives the stored PLU; fetch is expected to fill plu::record_size bytes.
    unsigned char stored[plu::record_size];
    return store_each(next, failed, [&](Record *record) {
        const Status found = steps.fetch(record->bytes.data(), stored);
        // TL_NOT_FOUND is not a failure here; it means the record is a new PLU.
        if (found != TL_OK && found != TL_NOT_FOUND)
            return found;
        const unsigned char *before = found == TL_OK ? stored : nullptr;
        // merge rewrites the record in place over the stored image, or over nothing (null) for a
        // new key.
        merge(before, record);
        const unsigned char *after = record->bytes.data();
        // A merged PLU identical to the stored one is skipped, so put is never called for it.
        if (before && std::memcmp(before, after, plu::record_size) == 0)
            return Status{TL_OK}; // nothing changes
        return steps.put(before, after);
    });
}

std::string default_path()
{
    return xdg_folder("XDG_DATA_HOME", ".local/share") + "/tilllink/store.db";
}

bool make_parent_dirs(const std::string &path, std::string *why)
{
    // The search starts at index 1 so a leading '/' gives no empty directory name, and only
    // prefixes before a slash are made: "/a/b/store.db" creates "/a" then "/a/b", never the file
    // itself.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        // EEXIST is accepted so folders already there pass.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

OpenFailure open_existing(const std::string &name, Store *store, std::string *why)
{
    return open_with(name, nullptr, store, why);
}

OpenFailure open_or_create_demo(const std::string &name, Store *store, std::string *why)
{
    *store = Store{};
    Seed seed;
    // A folder failure is reported as missing, and a demo parse failure as refused.
    if (!make_parent_dirs(name, why))
        return OpenFailure::missing;
    // The seed is built every time; whether it is used is up to the backend's open.
    if (!demo_seed(&seed, why))
        return OpenFailure::refused;
    return open_with(name, &seed, store, why);
}

bool create_new(const std::string &name, bool demo, std::string *why)
{
    // Without demo the Seed is left empty, so the backend creates an empty store.
    Seed seed;
    if (demo && !demo_seed(&seed, why))
        return false;
    return backend_for(name).create(name, seed, why);
}

bool create_copy(const Store &from, const std::string &to, std::string *why, void (*copied)(long long count))
{
    // One running total covers both records and journal entries.
    long long count = 0;
    const auto counted = [&] {
        if (copied)
            copied(++count);
    };
    Seed seed;
    // These callbacks capture locals by reference, so the seed is valid only during the create
    // call below.
    seed.for_each = [&](Kind kind, const Visit &visit, std::string *reason) {
        const Visit each = [&](const unsigned char *record) {
            visit(record);
            counted();
        };
        return for_each_record(from, kind, each, reason) == TL_OK;
    };
    seed.for_each_entry = [&](const VisitEntry &visit, std::string *reason) {
        const VisitEntry each = [&](const JournalEntry &entry) {
            visit(entry);
            counted();
        };
        return history(from, JournalFilter{}, each, reason) == TL_OK;
    };
    return backend_for(to).create(to, seed, why);
}

void close(Store *store)
{
    // A null backend means never opened or already closed; the reset makes a second close a no-op.
    if (store->backend)
        store->backend->close(store->connection);
    *store = Store{};
}

// PLUs of the right size, each key once: a write of PLUs by key through
// `write`, given the checked source.
Status each_key_once(const RecordSource &next, Record *failed, std::string *why,
                     const std::function<Status(const RecordSource &checked)> &write)
{
    *failed = Record{};
    bool wrong_size = false;
    bool repeated = false;
    KeySet seen;
    // Size is checked before the key, so plu_key_number always reads a full-size record.
    const RecordSource sized_records = sized(Kind::plu, next, &wrong_size, failed, why);
    const RecordSource checked = [&](Record *record) {
        const int got = sized_records(record);
        if (got > 0 && !seen.insert(plu_key_number(record->bytes.data()))) {
            repeated = true;
            *failed = *record;
            return -1;
        }
        return got;
    };
    const Status status = write(checked);
    // A wrong-size record outranks any status the write returned.
    if (wrong_size)
        return TL_DISK_WRITE_ERROR;
    // A failure the write met before the repeated key comes first.
    return repeated && status == source_failed ? Status{TL_ALREADY_EXISTS} : status;
}

Status append_records(const Store &store, Kind kind, const RecordSource &next, Record *failed, std::string *why)
{
    // Default Writing: stored for real, appended rather than replacing.
    return append_records(store, kind, next, Writing{}, failed, why);
}

Status append_records(const Store &store, Kind kind, const RecordSource &next, const Writing &how, Record *failed,
                      std::string *why)
{
    if (kind == Kind::plu) {
        // A key twice in the input is found here, as the records are read,
        // for every backend: a backend that sends them in bulk learns of a
        // stored key only at the end.
        return each_key_once(next, failed, why, [&](const RecordSource &checked) {
            return store.backend->append(store.connection, kind, checked, how, failed, why);
        });
    }
    *failed = Record{};
    bool wrong_size = false;
    const RecordSource checked = sized(kind, next, &wrong_size, failed, why);
    const Status status = store.backend->append(store.connection, kind, checked, how, failed, why);
    return wrong_size ? Status{TL_DISK_WRITE_ERROR} : status;
}

Status update_plus(const Store &store, const RecordSource &next, const Merge &merge, const Writing &how,
                   Record *failed, std::string *why)
{
    return each_key_once(next, failed, why, [&](const RecordSource &checked) {
        return store.backend->update(store.connection, checked, merge, how, failed, why);
    });
}

Status remove_plus(const Store &store, const RecordSource &next, const Writing &how, Record *failed,
                   std::string *why)
{
    return each_key_once(next, failed, why, [&](const RecordSource &checked) {
        return store.backend->remove(store.connection, checked, how, failed, why);
    });
}

Status append_records(const Store &store, Kind kind, const std::vector<Record> &records, int *bad_line,
                      std::string *why)
{
    std::size_t given = 0;
    // Hands out the vector in order; `given` counts records handed out so far.
    const RecordSource next = [&](Record *record) {
        if (given == records.size())
            return 0;
        *record = records[given++];
        return 1;
    };
    Record failed;
    const Status status = append_records(store, kind, next, &failed, why);
    *bad_line = failed.line;
    if (status == TL_ALREADY_EXISTS) {
        const unsigned char *key = failed.bytes.data();
        int first_line = 0;
        for (std::size_t i = 0; i + 1 < given && first_line == 0; ++i) {
            if (std::memcmp(records[i].bytes.data(), key, plu::key_size) == 0)
                first_line = records[i].line;
        }
        *why = duplicate_reason(key, first_line);
    }
    return status;
}

std::string duplicate_reason(const unsigned char *key, int first_line)
{
    // Pre-filled with '0' and then overwritten by the unpacked digits of the packed plu_number
    // field.
    std::string digits(plu::plu_number_digits, '0');
    unpack_digits(digits.data(), key + plu::plu_number, plu::plu_number_digits);
    if (first_line > 0)
        return "plu_number " + digits + " appears twice (first on line " + std::to_string(first_line) + ")";
    return "plu_number " + digits + " is already in the store";
}

Status for_each_record(const Store &store, Kind kind, const Visit &visit, std::string *why)
{
    return store.backend->for_each(store.connection, kind, visit, why);
}

Status history(const Store &store, const JournalFilter &filter, const VisitEntry &visit, std::string *why)
{
    // After the first damaged entry nothing more is visited, though the backend keeps iterating.
    std::string damaged;
    const Status status = store.backend->history(store.connection, filter, [&](const JournalEntry &entry) {
        if (damaged.empty())
            damaged = entry_damage(entry);
        if (damaged.empty())
            visit(entry);
    }, why);
    // A backend failure status outranks damage; damage turns an otherwise good read into
    // TL_DISK_READ_ERROR.
    if (status == TL_OK && !damaged.empty()) {
        *why = damaged;
        return TL_DISK_READ_ERROR;
    }
    return status;
}

Status prune(const Store &store, Micros before, long long *removed, std::string *why)
{
    return store.backend->prune(store.connection, before, removed, why);
}

std::vector<std::string> check(const Store &store)
{
    return store.backend->check(store.connection);
}

int format(const Store &store)
{
    return store.backend->format(store.connection);
}

Upgrade upgrade(const std::string &name, std::string *why)
{
    return backend_for(name).upgrade(name, why);
}

} // namespace store
