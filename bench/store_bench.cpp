// store_bench: the interface library's operations, each beside its floor:
// the same work done straight through SQLite's C API on the same store
// file with one prepared statement.
//
// The library opens the store named by TILLLINK_STORE once per process, so
// a run measures one store; bench/run.sh runs this once per store size.
// The write_... benchmarks change the store (new PLUs, changed names):
// run them on a copy.  They are durable writes: every call commits and
// fsyncs before it returns, the library's and the floor's alike, and they
// are timed in turns (see below).  The library journals each write; the
// floor writes the record alone, and the journaled floor writes the
// record and a journal entry as the library does.
#include "bench_data.h"
#include "floor.h"
#include "plu_record.h"
#include "promo_record.h"
#include "records.h"
#include "tilllink.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::plu_block;

using Key = std::array<unsigned char, plu::key_size>;
using benchmark::State;

constexpr std::size_t key_count = 1 << 16; // random keys per kind, reused in turn
constexpr int write_iterations = 600;

struct Setup {
    std::unique_ptr<bench::Floor> floor;
    std::uint64_t plus = 0;
    std::vector<Key> hits;    // random stored keys
    std::vector<Key> misses;  // random keys between stored ones
    std::vector<std::uint64_t> order; // a permutation of the PLUs, for new keys
    std::uint64_t inserted = 0;       // new keys used so far, library and floor
    std::uint64_t written = 0;        // parts written so far, library and floor
};

Setup setup;

Key key_of(std::uint64_t number)
{
    Key key;
    bench::pack_number(number, key.data());
    return key;
}

std::vector<Key> random_keys(bool stored, unsigned seed)
{
    std::vector<Key> keys;
    for (std::uint64_t index : bench::random_indexes(setup.plus, key_count, seed))
        keys.push_back(key_of(stored ? bench::stored_number(index) : bench::missing_number(index)));
    return keys;
}

// Every benchmark measures wall time: the writes wait for the disk.
template <typename Function>
benchmark::internal::Benchmark *add(const char *name, Function function)
{
    return benchmark::RegisterBenchmark(name, function)->UseRealTime();
}

// ---- point reads ------------------------------------------------------

void library_read(State &state, const std::vector<Key> &keys, Status expected)
{
    RequestBlock block = plu_block();
    unsigned char record[plu::record_size] = {};
    std::size_t next = 0;
    for (auto _ : state) {
        std::memcpy(record, keys[next++ % key_count].data(), plu::key_size);
        if (epluread(&block, record) != expected) {
            state.SkipWithError("unexpected status");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void floor_read(State &state, const std::vector<Key> &keys, int expected)
{
    sqlite3_stmt *read = setup.floor->prepare("SELECT record FROM plu WHERE key = ?1");
    unsigned char record[plu::record_size] = {};
    std::size_t next = 0;
    for (auto _ : state) {
        setup.floor->bind_key(read, 1, keys[next++ % key_count].data());
        const int rc = sqlite3_step(read);
        if (rc == SQLITE_ROW)
            std::memcpy(record, sqlite3_column_blob(read, 0), plu::record_size);
        sqlite3_reset(read);
        if (rc != expected) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    benchmark::DoNotOptimize(record);
    state.SetItemsProcessed(state.iterations());
}

// ---- walks: one iteration is a whole walk; items are its steps ---------

// Runs `walk` (which returns its step count, -1 on failure) as the
// benchmark's iteration.
template <typename Walk>
void run_walks(State &state, Walk walk)
{
    long long steps = 0;
    for (auto _ : state) {
        const long long taken = walk();
        if (taken < 0) {
            state.SkipWithError("walk failed");
            break;
        }
        steps += taken;
    }
    state.SetItemsProcessed(steps);
    state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}

// A library walk: `first` gives the first record, `step` each next one.
long long library_walk(Status (*first)(RequestBlock *, void *), Status (*step)(RequestBlock *, void *),
                       RequestBlock block, std::size_t size)
{
    unsigned char record[plu::record_size] = {};
    long long steps = 0;
    Status status = first(&block, record);
    while (status == TL_OK) {
        ++steps;
        // A promotions walk passes records back unmarked: reads only.
        if (size == promo::record_size)
            record[promo::display_mark] = 0;
        status = step(&block, record);
    }
    return status == TL_NOT_FOUND ? steps : -1;
}

// The floor of a stateless walk: one statement, bound to the last key and
// stepped once, per step - the same seek each library call makes.
long long floor_key_walk(sqlite3_stmt *after, unsigned char start_byte)
{
    unsigned char record[plu::record_size];
    unsigned char key[plu::key_size];
    std::memset(record, start_byte, plu::key_size);
    long long steps = 0;
    for (;;) {
        // As the library does: the key is copied, as the row overwrites it.
        std::memcpy(key, record, plu::key_size);
        setup.floor->bind_key(after, 1, key);
        const int rc = sqlite3_step(after);
        if (rc == SQLITE_ROW)
            std::memcpy(record, sqlite3_column_blob(after, 0), plu::record_size);
        sqlite3_reset(after);
        if (rc != SQLITE_ROW)
            return rc == SQLITE_DONE ? steps : -1;
        ++steps;
    }
}

long long floor_seq_walk(sqlite3_stmt *after)
{
    unsigned char record[promo::record_size];
    long long seq = 0;
    long long steps = 0;
    for (;;) {
        sqlite3_bind_int64(after, 1, seq);
        const int rc = sqlite3_step(after);
        if (rc == SQLITE_ROW) {
            std::memcpy(record, sqlite3_column_blob(after, 0), promo::record_size);
            seq = sqlite3_column_int64(after, 1);
        }
        sqlite3_reset(after);
        if (rc != SQLITE_ROW)
            return rc == SQLITE_DONE ? steps : -1;
        ++steps;
    }
}

// Not a floor of the library's calls but a reference: one statement
// stepped through the whole table in a single read transaction.
long long cursor_walk(sqlite3_stmt *scan, std::size_t size)
{
    unsigned char record[plu::record_size];
    long long steps = 0;
    int rc;
    while ((rc = sqlite3_step(scan)) == SQLITE_ROW) {
        std::memcpy(record, sqlite3_column_blob(scan, 0), size);
        ++steps;
    }
    sqlite3_reset(scan);
    benchmark::DoNotOptimize(record);
    return rc == SQLITE_DONE ? steps : -1;
}

void register_walks()
{
    add("walk_next/library", [](State &state) {
        run_walks(state, [] { return library_walk(eplustart, eplureadnext, plu_block(), plu::record_size); });
    });
    add("walk_next/floor", [](State &state) {
        sqlite3_stmt *after = setup.floor->prepare("SELECT record FROM plu WHERE key > ?1 ORDER BY key LIMIT 1");
        run_walks(state, [after] { return floor_key_walk(after, 0x00); });
    });
    add("walk_next/cursor", [](State &state) {
        sqlite3_stmt *scan = setup.floor->prepare("SELECT record FROM plu ORDER BY key");
        run_walks(state, [scan] { return cursor_walk(scan, plu::record_size); });
    });
    add("walk_prev/library", [](State &state) {
        run_walks(state, [] { return library_walk(eplureadlast, eplureadprev, plu_block(), plu::record_size); });
    });
    add("walk_prev/floor", [](State &state) {
        sqlite3_stmt *before =
            setup.floor->prepare("SELECT record FROM plu WHERE key < ?1 ORDER BY key DESC LIMIT 1");
        run_walks(state, [before] { return floor_key_walk(before, 0xFF); });
    });
    add("walk_prev/cursor", [](State &state) {
        sqlite3_stmt *scan = setup.floor->prepare("SELECT record FROM plu ORDER BY key DESC");
        run_walks(state, [scan] { return cursor_walk(scan, plu::record_size); });
    });
    add("promo_walk/library", [](State &state) {
        run_walks(state, [] { return library_walk(promstart, promreadnext, RequestBlock{}, promo::record_size); });
    });
    add("promo_walk/floor", [](State &state) {
        sqlite3_stmt *after =
            setup.floor->prepare("SELECT record, seq FROM promotion WHERE seq > ?1 ORDER BY seq LIMIT 1");
        run_walks(state, [after] { return floor_seq_walk(after); });
    });
    add("promo_walk/cursor", [](State &state) {
        sqlite3_stmt *scan = setup.floor->prepare("SELECT record, seq FROM promotion ORDER BY seq");
        run_walks(state, [scan] { return cursor_walk(scan, promo::record_size); });
    });
}

// ---- durable writes ---------------------------------------------------
//
// The time of an fsync varies tenfold with the disk's state and with other
// processes' writes, so the library and its floors are measured in turns:
// each iteration makes one write of each, the order turning round from one
// iteration to the next, each timed apart.  The counters library_ns,
// floor_ns and journaled_floor_ns are their mean times.

// Every write benchmark starts from an empty WAL file.  A write adds one
// frame to it (the floor's) or two to four (a record and its journal
// entry), so a run of 600 turns passes the 1000 frames that trigger a
// checkpoint three or four times: each writer pays for checkpoints about
// as often as its frames fill the log, as it would on its own.
void empty_the_log()
{
    setup.floor->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// A new PLU record with a key no run has used yet.
void next_new_record(unsigned char *record)
{
    const std::uint64_t n = setup.inserted++;
    const std::uint64_t index = setup.order[n % setup.plus];
    bench::make_plu(index, record);
    bench::pack_number(bench::new_number(index, static_cast<unsigned>(n / setup.plus)), record);
}

// The key of a random PLU and a name_in_pos text never written before
// (SQLite skips writing a record that does not change).
void next_part(unsigned char *record)
{
    const std::uint64_t n = setup.written++;
    std::memcpy(record, setup.hits[n % key_count].data(), plu::key_size);
    char name[plu::name_in_pos_size + 1];
    std::snprintf(name, sizeof name, "*write part* %07llu", static_cast<unsigned long long>(n % 10000000));
    std::memcpy(record + plu::name_in_pos, name, plu::name_in_pos_size);
}

bool library_insert(unsigned char *record)
{
    RequestBlock block = plu_block();
    return epluinsert(&block, record) == TL_OK;
}

bool floor_insert(unsigned char *record)
{
    sqlite3_stmt *insert = setup.floor->prepare("INSERT INTO plu (key, record) VALUES (?1, ?2)");
    setup.floor->bind_key(insert, 1, record);
    sqlite3_bind_blob(insert, 2, record, plu::record_size, SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    return rc == SQLITE_DONE;
}

// The journal entry of a change, in the floor's open transaction, as the
// library keeps it: the write's time and source, and the record before.
bool floor_journal(const unsigned char *key, const unsigned char *before)
{
    sqlite3_stmt *entry = setup.floor->prepare(
        "INSERT INTO journal (write_id, at, source, kind, key, before, after) "
        "VALUES (NULL, ?1, 'floor', 'plu', ?2, ?3, NULL)");
    sqlite3_bind_int64(entry, 1, std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    sqlite3_bind_int64(entry, 2, store::plu_key_number(key));
    sqlite3_bind_blob(entry, 3, before, before ? plu::record_size : 0, SQLITE_STATIC);
    const int rc = sqlite3_step(entry);
    sqlite3_reset(entry);
    return rc == SQLITE_DONE;
}

// Stores a record in the floor's open transaction: *before is the record
// as it was (copied into `kept`), or null when there was none.
using FloorChange = bool (*)(unsigned char *record, unsigned char *kept, const unsigned char **before);

// A change and its journal entry in one transaction.
bool floor_journaled(unsigned char *record, FloorChange change)
{
    setup.floor->exec("BEGIN IMMEDIATE");
    unsigned char kept[plu::record_size];
    const unsigned char *before = nullptr;
    const bool written = change(record, kept, &before) && floor_journal(record, before);
    setup.floor->exec(written ? "COMMIT" : "ROLLBACK");
    return written;
}

bool floor_insert_change(unsigned char *record, unsigned char *, const unsigned char **before)
{
    *before = nullptr;
    return floor_insert(record);
}

bool journaled_floor_insert(unsigned char *record)
{
    return floor_journaled(record, floor_insert_change);
}

bool library_write_part(unsigned char *record)
{
    RequestBlock block = plu_block();
    request_set16(&block, RB_PART_OFFSET, plu::name_in_pos);
    request_set16(&block, RB_PART_LENGTH, plu::name_in_pos_size);
    return epluwritepart(&block, record) == TL_OK;
}

// One statement splices the part into the stored record.
bool floor_write_part(unsigned char *record)
{
    sqlite3_stmt *update = setup.floor->prepare(
        "UPDATE plu SET record = CAST(substr(record, 1, 49) || ?2 || substr(record, 70) AS BLOB) WHERE key = ?1");
    setup.floor->bind_key(update, 1, record);
    sqlite3_bind_blob(update, 2, record + plu::name_in_pos, plu::name_in_pos_size, SQLITE_STATIC);
    const int rc = sqlite3_step(update);
    sqlite3_reset(update);
    return rc == SQLITE_DONE && sqlite3_changes(setup.floor->db()) == 1;
}

// Reads the stored record, then writes the part into it (the whole
// record comes back in `record`, as the library gives it).
bool floor_write_part_change(unsigned char *record, unsigned char *kept, const unsigned char **before)
{
    sqlite3_stmt *read = setup.floor->prepare("SELECT record FROM plu WHERE key = ?1");
    setup.floor->bind_key(read, 1, record);
    const bool found = sqlite3_step(read) == SQLITE_ROW && sqlite3_column_bytes(read, 0) == plu::record_size;
    if (found)
        std::memcpy(kept, sqlite3_column_blob(read, 0), plu::record_size);
    sqlite3_reset(read);
    if (!found || !floor_write_part(record))
        return false;
    unsigned char after[plu::record_size];
    std::memcpy(after, kept, sizeof after);
    std::memcpy(after + plu::name_in_pos, record + plu::name_in_pos, plu::name_in_pos_size);
    std::memcpy(record, after, sizeof after);
    *before = kept;
    return true;
}

bool journaled_floor_write_part(unsigned char *record)
{
    return floor_journaled(record, floor_write_part_change);
}

using Write = bool (*)(unsigned char *record);

// Seconds that one write takes, or -1 when it fails.
double timed_write(void (*next)(unsigned char *), Write write)
{
    unsigned char record[plu::record_size] = {};
    next(record);
    const auto started = std::chrono::steady_clock::now();
    if (!write(record))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

struct Writer {
    const char *counter; // its mean time's counter
    Write write;
};

void writes_in_turn(State &state, void (*next)(unsigned char *), const std::vector<Writer> &writers)
{
    empty_the_log();
    std::vector<double> seconds(writers.size(), 0);
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t turn = 0; turn < writers.size(); ++turn) {
            const std::size_t side = (first + turn) % writers.size();
            const double taken = timed_write(next, writers[side].write);
            if (taken < 0) {
                state.SkipWithError((std::string(writers[side].counter) + ": the write failed").c_str());
                return;
            }
            seconds[side] += taken;
        }
        first = (first + 1) % writers.size();
    }
    using benchmark::Counter;
    for (std::size_t side = 0; side < writers.size(); ++side)
        state.counters[writers[side].counter] = Counter(seconds[side] * 1e9, Counter::kAvgIterations);
    state.SetItemsProcessed(static_cast<std::int64_t>(writers.size()) * state.iterations());
}

void register_writes()
{
    add("write_insert/turns", [](State &state) {
        writes_in_turn(state, next_new_record,
                       {{"library_ns", library_insert},
                        {"floor_ns", floor_insert},
                        {"journaled_floor_ns", journaled_floor_insert}});
    })->Iterations(write_iterations);
    add("write_part/turns", [](State &state) {
        writes_in_turn(state, next_part,
                       {{"library_ns", library_write_part},
                        {"floor_ns", floor_write_part},
                        {"journaled_floor_ns", journaled_floor_write_part}});
    })->Iterations(write_iterations);
}

void register_reads()
{
    add("read_hit/library", [](State &state) { library_read(state, setup.hits, TL_OK); });
    add("read_hit/floor", [](State &state) { floor_read(state, setup.hits, SQLITE_ROW); });
    add("read_miss/library", [](State &state) { library_read(state, setup.misses, TL_NOT_FOUND); });
    add("read_miss/floor", [](State &state) { floor_read(state, setup.misses, SQLITE_DONE); });
}

// Opens both sides before any timing: the library on its first call.
void prepare_store()
{
    const char *path = std::getenv("TILLLINK_STORE");
    if (!path || !path[0]) {
        std::fputs("store_bench: set TILLLINK_STORE to the store to measure\n", stderr);
        std::exit(2);
    }
    setup.floor = std::make_unique<bench::Floor>(path);
    setup.plus = static_cast<std::uint64_t>(setup.floor->value("SELECT count(*) FROM plu"));
    if (setup.plus == 0) {
        std::fputs("store_bench: the store has no PLUs\n", stderr);
        std::exit(2);
    }
    setup.hits = random_keys(true, 1);
    setup.misses = random_keys(false, 2);
    setup.order = bench::shuffled_indexes(setup.plus, 3);
    RequestBlock block = plu_block();
    unsigned char record[plu::record_size] = {};
    if (eplureadlast(&block, record) != TL_OK) {
        std::fputs("store_bench: the library cannot read the store\n", stderr);
        std::exit(2);
    }
    benchmark::AddCustomContext("store", path);
    benchmark::AddCustomContext("plus", std::to_string(setup.plus));
    benchmark::AddCustomContext(
        "promotions", std::to_string(setup.floor->value("SELECT count(*) FROM promotion")));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    prepare_store();
    register_reads();
    register_walks();
    register_writes();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    setup.floor.reset();
    return 0;
}
