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
#include "store_map.h"
#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ctime>
#include <string>
#include <vector>

#include <pthread.h>

#define TILLLINK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- the stores ---------------------------------------------------------

// The status every call gets once a store cannot be used: a damaged store
// fails reads and writes as such; anything else means not loaded.
struct FailedOpen {
    Status reads = TL_NOT_LOADED;
    Status writes = TL_NOT_LOADED;
};

// A store some PC number reaches, opened on the first request for it and
// kept for the process's life.
struct OpenStore {
    std::string name;
    std::string shown;              // the name with any password masked
    bool made_on_first_use = false; // the per-user default store
    enum State { unopened, ready, failed } state = unopened;
    store::Store store;
    FailedOpen failure;
    bool passing_told = false;
    bool outage_told = false; // until a call succeeds again
};

constexpr int unresolved = -1;
constexpr int unmapped = -2;

struct Stores {
    bool loaded = false;
    store::StoreMap map;
    bool map_error_told = false;
    std::vector<OpenStore> open;
    int of_pc[store::pc_numbers]; // an index into `open`, or unresolved or unmapped
};

// Never destroyed: the stores are closed at exit (close_at_exit), which
// may run after the library's static objects are gone.
Stores &stores = *new Stores;
OpenStore *current = nullptr; // the store of the call under way
ops::Op current_op = ops::epluread; // the call under way
unsigned current_pc = 0;

// Where the call under way's changes come from, for the store's journal:
// the operation and the PC number ("epluwritepart pc 3").  Made only by a
// call that writes, so that reads do not pay for it.
const char *change_source()
{
    static char source[32];
    std::snprintf(source, sizeof source, "%s pc %u", ops::names[current_op], current_pc);
    return source;
}

// Connections inherited through fork() belong to the parent and must not
// be used or closed here; they are kept, and new ones are opened.  The
// volatile pointer keeps the copy from being optimised away, so the
// connections stay reachable rather than leaked.
std::vector<OpenStore> &inherited_stores = *new std::vector<OpenStore>;
std::vector<OpenStore> *volatile inherited = nullptr;

void forget_stores()
{
    stores.open.clear();
    std::fill(std::begin(stores.of_pc), std::end(stores.of_pc), unresolved);
}

// Runs in the child after fork(): the child opens its own connections on
// its next calls.
void leave_stores_to_parent()
{
    for (OpenStore &open : stores.open) {
        if (open.state == OpenStore::ready)
            inherited_stores.push_back(open);
    }
    inherited = &inherited_stores;
    forget_stores();
}

void load_stores()
{
    if (stores.loaded)
        return;
    stores.loaded = true;
    stores.map = store::load_map();
    forget_stores();
    if (pthread_atfork(nullptr, nullptr, leave_stores_to_parent) != 0)
        std::fprintf(stderr, "tilllink: a forked child would share its parent's connections\n");
}

// The index in stores.open of the store named `name`, added when missing.
int store_named(const std::string &name, bool made_on_first_use)
{
    for (std::size_t index = 0; index < stores.open.size(); ++index) {
        if (stores.open[index].name == name)
            return static_cast<int>(index);
    }
    OpenStore added;
    added.name = name;
    added.shown = store::shown_name(name);
    added.made_on_first_use = made_on_first_use;
    stores.open.push_back(added);
    return static_cast<int>(stores.open.size() - 1);
}

// Where PC number `pc` leads: an index in stores.open, or unmapped (the
// map's fault is told once).
int resolve_pc(unsigned pc)
{
    std::string name;
    bool made_on_first_use = false;
    std::string why;
    if (store::resolve(stores.map, static_cast<int>(pc), &name, &made_on_first_use, &why))
        return store_named(name, made_on_first_use);
    if (!stores.map.error.empty() && !stores.map_error_told)
        std::fprintf(stderr, "tilllink: %s\n", stores.map.error.c_str());
    stores.map_error_told = stores.map_error_told || !stores.map.error.empty();
    return unmapped;
}

// The store PC number `pc` reaches, or 253 when it reaches none.  Each PC
// number is resolved once.
Status store_for(unsigned pc, OpenStore **found)
{
    int &index = stores.of_pc[pc];
    if (index == unresolved)
        index = resolve_pc(pc);
    if (index == unmapped)
        return TL_MAPPING_ERROR;
    *found = &stores.open[static_cast<std::size_t>(index)];
    return TL_OK;
}

// The store's server cannot be reached or the connection was lost: said
// once an outage, that is until a call succeeds again.
void tell_outage(OpenStore *open, const std::string &why)
{
    if (!open->outage_told)
        std::fprintf(stderr, "tilllink: %s\n", why.c_str());
    open->outage_told = true;
}

Status open_store(OpenStore *open, bool writes)
{
    if (open->state == OpenStore::ready)
        return TL_OK;
    if (open->state == OpenStore::failed)
        return writes ? open->failure.writes : open->failure.reads;

    std::string why;
    const store::OpenFailure failure = open->made_on_first_use
                                           ? store::open_or_create_demo(open->name, &open->store, &why)
                                           : store::open_existing(open->name, &open->store, &why);
    switch (failure) {
    case store::OpenFailure::none:
        open->state = OpenStore::ready;
        return TL_OK;
    case store::OpenFailure::busy:
        // A store that stays locked may be free on a later call.
        return TL_DRIVER_BUSY;
    case store::OpenFailure::unreachable:
        // So may a server: the next call connects again.
        tell_outage(open, why);
        return TL_COMM_ERROR;
    case store::OpenFailure::passing:
        // So may a full disk or a failed read: the call fails as a read or
        // a write, and the next one tries again.  The reason is told once.
        if (!open->passing_told)
            std::fprintf(stderr, "tilllink: %s\n", why.c_str());
        open->passing_told = true;
        return writes ? TL_DISK_WRITE_ERROR : TL_DISK_READ_ERROR;
    case store::OpenFailure::damaged:
        open->failure = {TL_DISK_READ_ERROR, TL_DISK_WRITE_ERROR};
        break;
    case store::OpenFailure::missing:
    case store::OpenFailure::refused:
        break;
    }
    open->state = OpenStore::failed;
    std::fprintf(stderr, "tilllink: %s\n", why.c_str());
    return writes ? open->failure.writes : open->failure.reads;
}

__attribute__((destructor)) void close_at_exit()
{
    for (OpenStore &open : stores.open) {
        if (open.state == OpenStore::ready)
            store::close(&open.store);
    }
}

const store::Store &opened()
{
    return current->store;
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
    return store::delete_plu(opened(), change_source(), record);
}

Status do_insert(RequestBlock *, unsigned char *record)
{
    return store::insert_plu(opened(), change_source(), record);
}

// The written range cannot alter the key: the record is found by the
// buffer's key bytes, so any of bytes 0-6 in the range are those same bytes.
Status do_write_part(RequestBlock *block, unsigned char *record)
{
    const unsigned offset = request_get16(block, RB_PART_OFFSET);
    const unsigned length = request_get16(block, RB_PART_LENGTH);
    unsigned char stored[plu::record_size];
    const Status status = store::write_plu_part(opened(), change_source(), record, offset, length, stored);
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
    const long long shown = get_position(block);
    if (record[promo::display_mark] == '1') {
        const Status marked = store::mark_promotion(opened(), change_source(), shown);
        if (marked != TL_OK)
            return marked;
    }
    long long position = 0;
    const Status status = store::next_promotion(opened(), shown, record, &position);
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
                      now_micros() - started, current ? current->shown.c_str() : "-");
}

Status perform(ops::Op op, RequestBlock *block, unsigned char *record)
{
    const unsigned long call = ++settings.calls[op];
    current = nullptr;
    Status status = TL_OK;
    if (fault::match(settings.faults, op, call, &status))
        return status;
    if (!block || !record)
        return TL_BAD_FUNCTION;
    status = operations[op].check(block);
    current_op = op;
    current_pc = block->bytes[RB_PC_NUMBER];
    if (status == TL_OK)
        status = store_for(block->bytes[RB_PC_NUMBER], &current);
    if (status == TL_OK)
        status = open_store(current, operations[op].writes);
    if (status == TL_OK) {
        status = operations[op].run(block, record);
        if (status == TL_COMM_ERROR)
            tell_outage(current, current->shown + ": " + store::last_error(opened()));
    }
    if (status == TL_OK && current)
        current->outage_told = false;
    return status;
}

Status call(ops::Op op, RequestBlock *block, void *record_buffer)
{
    unsigned char *record = static_cast<unsigned char *>(record_buffer);
    try {
        load_settings();
        load_stores();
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
