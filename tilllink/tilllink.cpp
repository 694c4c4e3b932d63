// The interface library: the ten operations of tilllink.h over a store
// (store.h).
//
// The store is named by TILLLINK_STORE (a file, or a PostgreSQL URI);
// without it the per-user default store is used, made with the demo data
// the first time.  It is opened on
// the first call and kept open for the process's life.  Around every call
// sit fault injection (TILLLINK_FAULT) and the trace (TILLLINK_TRACE).
#include "tilllink.h"

#include "byte_fields.h"
#include "fault.h"
#include "operations.h"
#include "packed_digits.h"
#include "plu_record.h"
#include "promo_record.h"
#include "store.h"
#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <pthread.h>

#define TILLLINK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- the open store ---------------------------------------------------

struct OpenStore {
    enum State { unopened, ready, failed } state = unopened;
    store::Store store;
};

OpenStore the_store;
// A connection inherited through fork() belongs to the parent and must not
// be used or closed here; it is kept, and a new one is opened.  The
// volatile pointer keeps the copy from being optimised away, so the
// connection stays reachable rather than leaked.
OpenStore inherited_store;
OpenStore *volatile inherited = nullptr;

// The status every call gets once the store cannot be used: a damaged
// store fails reads and writes as such; anything else means not loaded.
struct FailedOpen {
    Status reads = TL_NOT_LOADED;
    Status writes = TL_NOT_LOADED;
};

FailedOpen failed_open;

// Runs in the child after fork(): the child opens its own connection on
// its next call.
void leave_store_to_parent()
{
    if (the_store.state == OpenStore::ready) {
        inherited_store = the_store;
        inherited = &inherited_store;
        the_store = OpenStore{};
    }
}

// The store's server cannot be reached or the connection was lost: said
// once an outage, that is until a call succeeds again.
bool outage_told = false;

void tell_outage(const std::string &why)
{
    if (!outage_told)
        std::fprintf(stderr, "tilllink: %s\n", why.c_str());
    outage_told = true;
}

Status open_store(bool writes)
{
    if (the_store.state == OpenStore::ready)
        return TL_OK;
    if (the_store.state == OpenStore::failed)
        return writes ? failed_open.writes : failed_open.reads;

    const char *named = std::getenv("TILLLINK_STORE");
    const std::string name = named && named[0] ? std::string(named) : store::default_path();
    std::string why;
    const store::OpenFailure failure = named && named[0] ? store::open_existing(name, &the_store.store, &why)
                                                         : store::open_or_create_demo(name, &the_store.store, &why);
    switch (failure) {
    case store::OpenFailure::none: {
        the_store.state = OpenStore::ready;
        static bool fork_handler_set = false;
        if (!fork_handler_set)
            fork_handler_set = pthread_atfork(nullptr, nullptr, leave_store_to_parent) == 0;
        return TL_OK;
    }
    case store::OpenFailure::busy:
        // A store that stays locked may be free on a later call.
        return TL_DRIVER_BUSY;
    case store::OpenFailure::unreachable:
        // So may a server: the next call connects again.
        tell_outage(why);
        return TL_COMM_ERROR;
    case store::OpenFailure::passing: {
        // So may a full disk or a failed read: the call fails as a read or
        // a write, and the next one tries again.  The reason is told once.
        static bool told = false;
        if (!told)
            std::fprintf(stderr, "tilllink: %s\n", why.c_str());
        told = true;
        return writes ? TL_DISK_WRITE_ERROR : TL_DISK_READ_ERROR;
    }
    case store::OpenFailure::damaged:
        failed_open = {TL_DISK_READ_ERROR, TL_DISK_WRITE_ERROR};
        break;
    case store::OpenFailure::missing:
    case store::OpenFailure::refused:
        break;
    }
    the_store.state = OpenStore::failed;
    std::fprintf(stderr, "tilllink: %s\n", why.c_str());
    return writes ? failed_open.writes : failed_open.reads;
}

__attribute__((destructor)) void close_at_exit()
{
    if (the_store.state == OpenStore::ready)
        store::close(&the_store.store);
}

const store::Store &opened()
{
    return the_store.store;
}

// ---- the promotions walk's position ------------------------------------

// The position (the current record's place in the promotions file) lives
// in the request block's reserved bytes, so the walk needs no state in the
// library.  A zeroed block is position 0, before the first record.
constexpr int position_offset = RB_RESERVED;

long long get_position(const RequestBlock *block)
{
    const unsigned char *at = block->bytes + position_offset;
    return static_cast<long long>(static_cast<unsigned long long>(get_le32(at)) |
                                  static_cast<unsigned long long>(get_le32(at + 4)) << 32);
}

void set_position(RequestBlock *block, long long position)
{
    unsigned char *at = block->bytes + position_offset;
    put_le32(at, static_cast<std::uint32_t>(position));
    put_le32(at + 4, static_cast<std::uint32_t>(static_cast<unsigned long long>(position) >> 32));
}

// ---- what each operation does ------------------------------------------------

Status do_read(RequestBlock *, unsigned char *record)
{
    return store::read_plu(opened(), store::Seek::equal, record, record);
}

Status do_start(RequestBlock *, unsigned char *record)
{
    return store::read_plu(opened(), store::Seek::at_or_after, record, record);
}

Status do_next(RequestBlock *, unsigned char *record)
{
    return store::read_plu(opened(), store::Seek::after, record, record);
}

Status do_prev(RequestBlock *, unsigned char *record)
{
    return store::read_plu(opened(), store::Seek::before, record, record);
}

Status do_last(RequestBlock *, unsigned char *record)
{
    return store::read_plu(opened(), store::Seek::last, nullptr, record);
}

Status do_delete(RequestBlock *, unsigned char *record)
{
    return store::delete_plu(opened(), record);
}

Status do_insert(RequestBlock *, unsigned char *record)
{
    return store::insert_plu(opened(), record);
}

// The written range cannot alter the key: the record is found by the
// buffer's key bytes, so any of bytes 0-6 in the range are those same bytes.
Status do_write_part(RequestBlock *block, unsigned char *record)
{
    const unsigned offset = request_get16(block, RB_PART_OFFSET);
    const unsigned length = request_get16(block, RB_PART_LENGTH);
    unsigned char stored[plu::record_size];
    const Status status = store::write_plu_part(opened(), record, offset, length, stored);
    if (status == TL_OK)
        std::memcpy(record, stored, sizeof stored);
    return status;
}

Status do_prom_start(RequestBlock *block, unsigned char *record)
{
    long long position = 0;
    const Status status = store::first_promotion(opened(), record, &position);
    if (status == TL_OK)
        set_position(block, position);
    return status;
}

Status do_prom_next(RequestBlock *block, unsigned char *record)
{
    const long long current = get_position(block);
    if (record[promo::display_mark] == '1') {
        const Status marked = store::mark_promotion(opened(), current);
        if (marked != TL_OK)
            return marked;
    }
    long long position = 0;
    const Status status = store::next_promotion(opened(), current, record, &position);
    if (status == TL_OK)
        set_position(block, position);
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

// Each operation's behaviour, under its own name, so that no row can be
// taken for another's: the table below is made from tilllink.h's list by
// name.
namespace behaviour {
constexpr Operation epluread{check_selector, do_read, false, false};
constexpr Operation eplustart{check_selector, do_start, false, false};
constexpr Operation eplureadnext{check_selector, do_next, false, false};
constexpr Operation eplureadprev{check_selector, do_prev, false, false};
constexpr Operation eplureadlast{check_selector, do_last, false, false};
constexpr Operation epludelete{check_selector, do_delete, false, true};
constexpr Operation epluinsert{check_selector, do_insert, false, true};
constexpr Operation epluwritepart{check_write_part, do_write_part, false, true};
constexpr Operation promstart{check_none, do_prom_start, true, false};
constexpr Operation promreadnext{check_none, do_prom_next, true, false};
} // namespace behaviour

// Indexed by ops::Op.
#define TILLLINK_OP_ROW(name, record_size) behaviour::name,
constexpr Operation operations[ops::count] = {TILLLINK_OPERATIONS(TILLLINK_OP_ROW)};
#undef TILLLINK_OP_ROW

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
    if (status == TL_OK) {
        status = operations[op].run(block, record);
        if (status == TL_COMM_ERROR)
            tell_outage(store::last_error(opened()));
    }
    if (status == TL_OK)
        outage_told = false;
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
        return TL_GENERAL_ERROR;
    }
}

} // namespace

#define TILLLINK_EXPORT_OPERATION(name, record_size)              \
    TILLLINK_EXPORT Status name(RequestBlock *block, void *record) \
    {                                                              \
        return call(ops::name, block, record);                     \
    }
TILLLINK_OPERATIONS(TILLLINK_EXPORT_OPERATION)
#undef TILLLINK_EXPORT_OPERATION
