// The interface library: the ten operations of tilllink.h on a store kept
// in one SQLite file (see store.h).
//
// The store is named by TILLLINK_STORE; without it the per-user default
// store is used, made with the demo data the first time.  It is opened on
// the first call and kept open, with its statements prepared, for the
// process's life.  Every write is one transaction that takes the write
// lock first (BEGIN IMMEDIATE) and is durable when the call returns.
#include "tilllink.h"

#include "byte_fields.h"
#include "fault.h"
#include "operations.h"
#include "packed_digits.h"
#include "plu_record.h"
#include "promo_record.h"
#include "store.h"
#include "trace.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <pthread.h>

#define TILLLINK_EXPORT extern "C" __attribute__((visibility("default")))

const char *const ops::names[ops::count] = {
    "epluread",   "eplustart",  "eplureadnext",  "eplureadprev", "eplureadlast",
    "epludelete", "epluinsert", "epluwritepart", "promstart",    "promreadnext",
};

namespace {

// Returned when a call fails in a way no other status describes, such as
// running out of memory while opening the store.
constexpr Status general_error = 128;

// ---- the open store ---------------------------------------------------

enum Stmt {
    plu_read,
    plu_start,
    plu_next,
    plu_prev,
    plu_last,
    plu_delete,
    plu_insert,
    plu_update,
    promo_first,
    promo_after,
    promo_get,
    promo_update,
    begin_write,
    commit,
    rollback,
    stmt_count
};

// Keys are BLOBs, so SQLite orders them bytewise.
constexpr const char *statement_sql[stmt_count] = {
    "SELECT record FROM plu WHERE key = ?1",
    "SELECT record FROM plu WHERE key >= ?1 ORDER BY key LIMIT 1",
    "SELECT record FROM plu WHERE key > ?1 ORDER BY key LIMIT 1",
    "SELECT record FROM plu WHERE key < ?1 ORDER BY key DESC LIMIT 1",
    "SELECT record FROM plu ORDER BY key DESC LIMIT 1",
    "DELETE FROM plu WHERE key = ?1",
    "INSERT INTO plu (key, record) VALUES (?1, ?2) ON CONFLICT (key) DO NOTHING",
    "UPDATE plu SET record = ?2 WHERE key = ?1",
    "SELECT record, seq FROM promotion ORDER BY seq LIMIT 1",
    "SELECT record, seq FROM promotion WHERE seq > ?1 ORDER BY seq LIMIT 1",
    "SELECT record, seq FROM promotion WHERE seq = ?1",
    "UPDATE promotion SET record = ?2 WHERE seq = ?1",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

struct Store {
    enum State { unopened, ready, failed } state = unopened;
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt[stmt_count] = {};
};

Store the_store;
// A connection inherited through fork() belongs to the parent and must not
// be used or closed here; it is kept, and a new one is opened.  The
// volatile pointer keeps the copy from being optimised away, so the
// connection stays reachable rather than leaked.
Store inherited_store;
Store *volatile inherited = nullptr;

sqlite3_stmt *stmt(Stmt id)
{
    return the_store.stmt[id];
}

void close_store(Store *store)
{
    for (sqlite3_stmt *&statement : store->stmt) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    store::close(store->db);
    store->db = nullptr;
}

bool is_busy(int rc)
{
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// A failure to open the store that a later call may not meet.
bool may_pass(int rc)
{
    const int primary = rc & 0xFF;
    return primary == SQLITE_IOERR || primary == SQLITE_FULL;
}

// The status for a failed SQLite call: busy past the timeout, else the
// read or write failure the operation stands for.
Status failure(int rc, Status otherwise)
{
    if (is_busy(rc))
        return TL_DRIVER_BUSY;
    return otherwise;
}

int prepare_all(Store *store, std::string *why)
{
    for (int id = 0; id < stmt_count; ++id) {
        const int rc = sqlite3_prepare_v3(store->db, statement_sql[id], -1, SQLITE_PREPARE_PERSISTENT,
                                          &store->stmt[id], nullptr);
        if (rc != SQLITE_OK) {
            *why = std::string("the store's tables cannot be used: ") + sqlite3_errmsg(store->db);
            return rc;
        }
    }
    return SQLITE_OK;
}

// The status every call gets once the store cannot be used: a damaged
// file fails reads and writes as such; anything else means not loaded.
struct OpenFailure {
    Status reads = TL_NOT_LOADED;
    Status writes = TL_NOT_LOADED;
};

OpenFailure open_failure;

// Runs in the child after fork(): the child opens its own connection on
// its next call.
void leave_store_to_parent()
{
    if (the_store.state == Store::ready) {
        inherited_store = the_store;
        inherited = &inherited_store;
        the_store = Store{};
    }
}

Status open_store(bool writes)
{
    if (the_store.state == Store::ready)
        return TL_OK;
    if (the_store.state == Store::failed)
        return writes ? open_failure.writes : open_failure.reads;

    const char *named = std::getenv("TILLLINK_STORE");
    const std::string path = named && named[0] ? std::string(named) : store::default_path();
    std::string why;
    int rc = named && named[0] ? store::open_existing(path, &the_store.db, &why)
                               : store::open_or_create_demo(path, &the_store.db, &why);
    if (rc == SQLITE_OK)
        rc = prepare_all(&the_store, &why);
    if (rc == SQLITE_OK) {
        the_store.state = Store::ready;
        static bool fork_handler_set = false;
        if (!fork_handler_set)
            fork_handler_set = pthread_atfork(nullptr, nullptr, leave_store_to_parent) == 0;
        return TL_OK;
    }
    close_store(&the_store);
    // A store that stays locked may be free on a later call.
    if (is_busy(rc))
        return TL_DRIVER_BUSY;
    // So may a full disk or a failed read: the call fails as a read or a
    // write, and the next one tries again.  The reason is told once.
    if (may_pass(rc)) {
        static bool told = false;
        if (!told)
            std::fprintf(stderr, "tilllink: %s\n", why.c_str());
        told = true;
        return writes ? TL_DISK_WRITE_ERROR : TL_DISK_READ_ERROR;
    }
    the_store.state = Store::failed;
    if ((rc & 0xFF) == SQLITE_CORRUPT)
        open_failure = {TL_DISK_READ_ERROR, TL_DISK_WRITE_ERROR};
    std::fprintf(stderr, "tilllink: %s\n", why.c_str());
    return writes ? open_failure.writes : open_failure.reads;
}

__attribute__((destructor)) void close_at_exit()
{
    if (the_store.state == Store::ready)
        close_store(&the_store);
}

// ---- statement helpers ------------------------------------------------

int run(Stmt id)
{
    const int rc = sqlite3_step(stmt(id));
    sqlite3_reset(stmt(id));
    return rc;
}

Status begin()
{
    const int rc = run(begin_write);
    if (rc == SQLITE_DONE)
        return TL_OK;
    return failure(rc, TL_DISK_WRITE_ERROR);
}

// Commits when `status` is 0, else (or when the commit fails) rolls back.
Status finish(Status status)
{
    if (status == TL_OK) {
        const int rc = run(commit);
        if (rc == SQLITE_DONE)
            return TL_OK;
        status = failure(rc, TL_DISK_WRITE_ERROR);
    }
    if (!sqlite3_get_autocommit(the_store.db))
        run(rollback);
    return status;
}

// Copies the row's record (column 0) into `out` when it has `size` bytes;
// a record of another size means a damaged store.
Status copy_record(sqlite3_stmt *statement, unsigned char *out, int size)
{
    if (sqlite3_column_type(statement, 0) != SQLITE_BLOB || sqlite3_column_bytes(statement, 0) != size)
        return TL_DISK_READ_ERROR;
    std::memcpy(out, sqlite3_column_blob(statement, 0), static_cast<std::size_t>(size));
    return TL_OK;
}

// Steps a query of at most one row and copies its record into `out`.
Status fetch(sqlite3_stmt *statement, unsigned char *out, int size)
{
    const int rc = sqlite3_step(statement);
    Status status = TL_NOT_FOUND;
    if (rc == SQLITE_ROW)
        status = copy_record(statement, out, size);
    else if (rc != SQLITE_DONE)
        status = failure(rc, TL_DISK_READ_ERROR);
    return status;
}

// A PLU query bound to `key` (when given), into `out`.
Status fetch_plu(Stmt id, const unsigned char *key, unsigned char *out)
{
    // The key is copied: `out` may be the buffer the key came from.
    unsigned char bound[plu::key_size];
    sqlite3_stmt *statement = stmt(id);
    if (key) {
        std::memcpy(bound, key, sizeof bound);
        sqlite3_bind_blob(statement, 1, bound, sizeof bound, SQLITE_STATIC);
    }
    const Status status = fetch(statement, out, plu::record_size);
    sqlite3_reset(statement);
    return status;
}

// A promotions query (after position `after`, when bound), into `out`;
// *seq gets the record's position.
Status fetch_promotion(Stmt id, long long after, unsigned char *out, long long *seq)
{
    sqlite3_stmt *statement = stmt(id);
    if (sqlite3_bind_parameter_count(statement) > 0)
        sqlite3_bind_int64(statement, 1, after);
    const Status status = fetch(statement, out, promo::record_size);
    if (status == TL_OK)
        *seq = sqlite3_column_int64(statement, 1);
    sqlite3_reset(statement);
    return status;
}

// Runs a one-statement change bound to a key (and a record); `none` is the
// status when no row was changed.
Status change_plu(Stmt id, const unsigned char *key, const unsigned char *record, Status none)
{
    Status status = begin();
    if (status != TL_OK)
        return status;
    sqlite3_stmt *statement = stmt(id);
    sqlite3_bind_blob(statement, 1, key, plu::key_size, SQLITE_STATIC);
    if (record)
        sqlite3_bind_blob(statement, 2, record, plu::record_size, SQLITE_STATIC);
    const int rc = run(id);
    if (rc != SQLITE_DONE)
        status = failure(rc, TL_DISK_WRITE_ERROR);
    else if (sqlite3_changes(the_store.db) == 0)
        status = none;
    return finish(status);
}

// ---- the promotions walk's position ------------------------------------

// The position (the current record's seq) lives in the request block's
// reserved bytes, so the walk needs no state in the library.  A zeroed
// block is position 0, before the first record.
constexpr int position_offset = RB_RESERVED;

long long get_position(const RequestBlock *block)
{
    const unsigned char *at = block->bytes + position_offset;
    return static_cast<long long>(static_cast<unsigned long long>(get_le32(at)) |
                                  static_cast<unsigned long long>(get_le32(at + 4)) << 32);
}

void set_position(RequestBlock *block, long long seq)
{
    unsigned char *at = block->bytes + position_offset;
    put_le32(at, static_cast<std::uint32_t>(seq));
    put_le32(at + 4, static_cast<std::uint32_t>(static_cast<unsigned long long>(seq) >> 32));
}

// Stores the display mark on the promotion at `seq`.  Reads first, so a
// walk over records already marked takes no write lock.
Status record_display_mark(long long seq)
{
    unsigned char stored[promo::record_size];
    long long found = 0;
    Status status = fetch_promotion(promo_get, seq, stored, &found);
    if (status == TL_NOT_FOUND)
        return TL_OK; // gone meanwhile: nothing to mark
    if (status != TL_OK)
        return status;
    if (stored[promo::display_mark] == '1')
        return TL_OK;

    status = begin();
    if (status != TL_OK)
        return status;
    status = fetch_promotion(promo_get, seq, stored, &found);
    if (status == TL_OK && stored[promo::display_mark] != '1') {
        stored[promo::display_mark] = '1';
        sqlite3_stmt *statement = stmt(promo_update);
        sqlite3_bind_int64(statement, 1, seq);
        sqlite3_bind_blob(statement, 2, stored, sizeof stored, SQLITE_STATIC);
        const int rc = run(promo_update);
        if (rc != SQLITE_DONE)
            status = failure(rc, TL_DISK_WRITE_ERROR);
    } else if (status == TL_NOT_FOUND) {
        status = TL_OK;
    }
    return finish(status);
}

// ---- the operations -----------------------------------------------------

Status do_read(RequestBlock *, unsigned char *record)
{
    return fetch_plu(plu_read, record, record);
}

Status do_start(RequestBlock *, unsigned char *record)
{
    return fetch_plu(plu_start, record, record);
}

Status do_next(RequestBlock *, unsigned char *record)
{
    return fetch_plu(plu_next, record, record);
}

Status do_prev(RequestBlock *, unsigned char *record)
{
    return fetch_plu(plu_prev, record, record);
}

Status do_last(RequestBlock *, unsigned char *record)
{
    return fetch_plu(plu_last, nullptr, record);
}

Status do_delete(RequestBlock *, unsigned char *record)
{
    return change_plu(plu_delete, record, nullptr, TL_NOT_FOUND);
}

Status do_insert(RequestBlock *, unsigned char *record)
{
    return change_plu(plu_insert, record, record, TL_ALREADY_EXISTS);
}

// The written range cannot alter the key: the record is found by the
// buffer's key bytes, so any of bytes 0-6 in the range are those same bytes.
Status do_write_part(RequestBlock *block, unsigned char *record)
{
    const unsigned offset = request_get16(block, RB_PART_OFFSET);
    const unsigned length = request_get16(block, RB_PART_LENGTH);
    unsigned char stored[plu::record_size];
    Status status = begin();
    if (status != TL_OK)
        return status;
    status = fetch_plu(plu_read, record, stored);
    // Like every write, one that meets a damaged record or file fails as a
    // write.
    if (status == TL_DISK_READ_ERROR)
        status = TL_DISK_WRITE_ERROR;
    if (status == TL_OK) {
        std::memcpy(stored + offset, record + offset, length);
        sqlite3_stmt *statement = stmt(plu_update);
        sqlite3_bind_blob(statement, 1, stored, plu::key_size, SQLITE_STATIC);
        sqlite3_bind_blob(statement, 2, stored, sizeof stored, SQLITE_STATIC);
        const int rc = run(plu_update);
        if (rc != SQLITE_DONE)
            status = failure(rc, TL_DISK_WRITE_ERROR);
    }
    status = finish(status);
    if (status == TL_OK)
        std::memcpy(record, stored, sizeof stored);
    return status;
}

Status do_prom_start(RequestBlock *block, unsigned char *record)
{
    long long seq = 0;
    const Status status = fetch_promotion(promo_first, 0, record, &seq);
    if (status == TL_OK)
        set_position(block, seq);
    return status;
}

Status do_prom_next(RequestBlock *block, unsigned char *record)
{
    const long long current = get_position(block);
    if (record[promo::display_mark] == '1') {
        const Status marked = record_display_mark(current);
        if (marked != TL_OK)
            return marked;
    }
    long long seq = 0;
    const Status status = fetch_promotion(promo_after, current, record, &seq);
    if (status == TL_OK)
        set_position(block, seq);
    return status;
}

// Checks made before the store is needed.
Status check_none(const RequestBlock *)
{
    return TL_OK;
}

Status check_selector(const RequestBlock *block)
{
    return request_get16(block, RB_SELECTOR) == PLU_SELECTOR ? TL_OK : TL_BAD_FUNCTION;
}

Status check_write_part(const RequestBlock *block)
{
    const Status status = check_selector(block);
    if (status != TL_OK)
        return status;
    const unsigned offset = request_get16(block, RB_PART_OFFSET);
    const unsigned length = request_get16(block, RB_PART_LENGTH);
    if (length == 0 || offset + length > static_cast<unsigned>(plu::record_size))
        return TL_RECORD_OVERFLOW;
    return TL_OK;
}

struct Operation {
    Status (*check)(const RequestBlock *);
    Status (*run)(RequestBlock *, unsigned char *);
    bool promotions;
    bool writes; // changes the store (a display mark aside)
};

// Indexed by ops::Op.
constexpr Operation operations[ops::count] = {
    {check_selector, do_read, false, false},         {check_selector, do_start, false, false},
    {check_selector, do_next, false, false},         {check_selector, do_prev, false, false},
    {check_selector, do_last, false, false},         {check_selector, do_delete, false, true},
    {check_selector, do_insert, false, true},        {check_write_part, do_write_part, false, true},
    {check_none, do_prom_start, true, false},        {check_none, do_prom_next, true, false},
};

// ---- environment: faults and trace -------------------------------------

struct Settings {
    bool loaded = false;
    std::vector<fault::Rule> faults;
    int trace_fd = -1;
    unsigned long calls[ops::count] = {};
};

Settings settings;

void load_settings()
{
    if (settings.loaded)
        return;
    settings.loaded = true;
    if (const char *faults = std::getenv("TILLLINK_FAULT")) {
        std::string why;
        if (!fault::parse(faults, &settings.faults, &why))
            std::fprintf(stderr, "tilllink: TILLLINK_FAULT ignored: %s\n", why.c_str());
    }
    const char *trace_path = std::getenv("TILLLINK_TRACE");
    if (trace_path && trace_path[0])
        settings.trace_fd = trace::open_file(trace_path);
}

long long now_micros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void trace_call(ops::Op op, const RequestBlock *block, const unsigned char *key_in, Status status,
                long long started)
{
    char subject[32] = "key=?";
    if (block && operations[op].promotions) {
        std::snprintf(subject, sizeof subject, "pos=%lld", get_position(block));
    } else if (key_in) {
        char digits[plu::plu_number_digits + 1] = {};
        unpack_digits(digits, key_in, plu::plu_number_digits);
        std::snprintf(subject, sizeof subject, "key=%s", digits);
    }
    static const RequestBlock no_block{};
    trace::write_line(settings.trace_fd, ops::names[op], block ? block : &no_block, subject, status,
                      now_micros() - started);
}

Status perform(ops::Op op, RequestBlock *block, unsigned char *record)
{
    const unsigned long call = ++settings.calls[op];
    Status status = TL_OK;
    if (fault::match(settings.faults, op, call, &status))
        return status;
    if (!block || !record)
        return TL_BAD_FUNCTION;
    status = operations[op].check(block);
    if (status == TL_OK)
        status = open_store(operations[op].writes);
    if (status == TL_OK)
        status = operations[op].run(block, record);
    return status;
}

Status call(ops::Op op, RequestBlock *block, void *record_buffer)
{
    unsigned char *record = static_cast<unsigned char *>(record_buffer);
    try {
        load_settings();
        if (settings.trace_fd < 0)
            return perform(op, block, record);
        const long long started = now_micros();
        unsigned char key_in[plu::key_size];
        if (record)
            std::memcpy(key_in, record, sizeof key_in);
        const Status status = perform(op, block, record);
        trace_call(op, block, record ? key_in : nullptr, status, started);
        return status;
    } catch (...) {
        // No exception may cross into a C caller.
        return general_error;
    }
}

} // namespace

TILLLINK_EXPORT Status epluread(RequestBlock *block, void *record)
{
    return call(ops::epluread, block, record);
}

TILLLINK_EXPORT Status eplustart(RequestBlock *block, void *record)
{
    return call(ops::eplustart, block, record);
}

TILLLINK_EXPORT Status eplureadnext(RequestBlock *block, void *record)
{
    return call(ops::eplureadnext, block, record);
}

TILLLINK_EXPORT Status eplureadprev(RequestBlock *block, void *record)
{
    return call(ops::eplureadprev, block, record);
}

TILLLINK_EXPORT Status eplureadlast(RequestBlock *block, void *record)
{
    return call(ops::eplureadlast, block, record);
}

TILLLINK_EXPORT Status epludelete(RequestBlock *block, void *record)
{
    return call(ops::epludelete, block, record);
}

TILLLINK_EXPORT Status epluinsert(RequestBlock *block, void *record)
{
    return call(ops::epluinsert, block, record);
}

TILLLINK_EXPORT Status epluwritepart(RequestBlock *block, void *record)
{
    return call(ops::epluwritepart, block, record);
}

TILLLINK_EXPORT Status promstart(RequestBlock *block, void *record)
{
    return call(ops::promstart, block, record);
}

TILLLINK_EXPORT Status promreadnext(RequestBlock *block, void *record)
{
    return call(ops::promreadnext, block, record);
}
