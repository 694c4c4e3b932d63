// layout_bench: random point reads of N PLUs in several table layouts, each
// read through SQLite with one prepared statement and the library's
// pragmas.  Evidence for choosing the store's PLU table layout:
//
//   without_rowid  the store's layout: key BLOB PRIMARY KEY, WITHOUT ROWID.
//                  Interior pages of such a table hold whole rows, so with
//                  512-byte records they hold about 7 cells each.
//   without_rowid_16k, _64k  the same with larger pages: more cells a page,
//                  but every page fetched costs more.
//   rowid_key      a rowid table with key BLOB UNIQUE, read by key: an index
//                  descent, then a table descent.
//   integer_key    id INTEGER PRIMARY KEY holding the 7 key bytes read as a
//                  big-endian number (same order as the bytes), read by id;
//                  interior pages hold hundreds of ids.
//   store_format_2 the store's format 2: that number as the key, and no
//                  key BLOB beside it.
//   store_format_2_8k  the same with 8 KiB pages: twice the records a leaf
//                  and twice the keys an interior page.
//
//   layout_bench --scratch=DIR --plus=N [--only=NAME,...] [benchmark flags]
#include "bench_data.h"
#include "floor.h"
#include "plu_record.h"
#include "records.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Layout {
    const char *name;
    int page_size;      // 0: SQLite's default
    const char *schema;
    const char *insert; // ?1 key, ?2 record, ?3 key as a number
    const char *read;   // by ?1 or ?3
    bool by_number;
};

const Layout layouts[] = {
    {"without_rowid", 0, "CREATE TABLE plu (key BLOB NOT NULL PRIMARY KEY, record BLOB NOT NULL) WITHOUT ROWID",
     "INSERT INTO plu (key, record) VALUES (?1, ?2)", "SELECT record FROM plu WHERE key = ?1", false},
    {"without_rowid_16k", 16384, "CREATE TABLE plu (key BLOB NOT NULL PRIMARY KEY, record BLOB NOT NULL) WITHOUT ROWID",
     "INSERT INTO plu (key, record) VALUES (?1, ?2)", "SELECT record FROM plu WHERE key = ?1", false},
    {"without_rowid_64k", 65536, "CREATE TABLE plu (key BLOB NOT NULL PRIMARY KEY, record BLOB NOT NULL) WITHOUT ROWID",
     "INSERT INTO plu (key, record) VALUES (?1, ?2)", "SELECT record FROM plu WHERE key = ?1", false},
    {"rowid_key", 0, "CREATE TABLE plu (key BLOB NOT NULL UNIQUE, record BLOB NOT NULL)",
     "INSERT INTO plu (key, record) VALUES (?1, ?2)", "SELECT record FROM plu WHERE key = ?1", false},
    {"integer_key", 0, "CREATE TABLE plu (id INTEGER PRIMARY KEY, key BLOB NOT NULL UNIQUE, record BLOB NOT NULL)",
     "INSERT INTO plu (id, key, record) VALUES (?3, ?1, ?2)", "SELECT record FROM plu WHERE id = ?3", true},
    {"store_format_2", 0, "CREATE TABLE plu (key INTEGER PRIMARY KEY, record BLOB NOT NULL)",
     "INSERT INTO plu (key, record) VALUES (?3, ?2)", "SELECT record FROM plu WHERE key = ?3", true},
    {"store_format_2_8k", 8192, "CREATE TABLE plu (key INTEGER PRIMARY KEY, record BLOB NOT NULL)",
     "INSERT INTO plu (key, record) VALUES (?3, ?2)", "SELECT record FROM plu WHERE key = ?3", true},
};

std::string scratch;
std::uint64_t plus = 0;
std::string only; // the layouts to build and read, comma-separated; empty: all

bool chosen(const Layout &layout)
{
    return only.empty() || ("," + only + ",").find(std::string(",") + layout.name + ",") != std::string::npos;
}

std::string path_of(const Layout &layout)
{
    return scratch + "/layout-" + layout.name + ".db";
}

void remove_db(const std::string &path)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
}

// Fills a new file with the layout and the PLUs (not timed).
void build(const Layout &layout)
{
    const std::string path = path_of(layout);
    remove_db(path);
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        bench::die(db, path.c_str());
    if (layout.page_size)
        sqlite3_exec(db, ("PRAGMA page_size = " + std::to_string(layout.page_size)).c_str(), nullptr, nullptr,
                     nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db, layout.schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        bench::die(db, layout.schema);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, layout.insert, -1, &insert, nullptr);
    unsigned char record[plu::record_size];
    for (std::uint64_t i = 0; i < plus; ++i) {
        bench::make_plu(i, record);
        sqlite3_bind_blob(insert, 1, record, plu::key_size, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, record, plu::record_size, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, store::plu_key_number(record));
        if (sqlite3_step(insert) != SQLITE_DONE)
            bench::die(db, "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void read_layout(benchmark::State &state, const Layout &layout)
{
    bench::Floor floor(path_of(layout));
    sqlite3_stmt *read = floor.prepare(layout.read);
    std::vector<std::uint64_t> indexes = bench::random_indexes(plus, 1 << 16, 1);
    unsigned char key[plu::key_size];
    unsigned char record[plu::record_size];
    std::size_t next = 0;
    for (auto _ : state) {
        bench::pack_number(bench::stored_number(indexes[next++ % indexes.size()]), key);
        if (layout.by_number)
            sqlite3_bind_int64(read, 3, store::plu_key_number(key));
        else
            sqlite3_bind_blob(read, 1, key, plu::key_size, SQLITE_STATIC);
        const int rc = sqlite3_step(read);
        if (rc == SQLITE_ROW)
            std::memcpy(record, sqlite3_column_blob(read, 0), plu::record_size);
        sqlite3_reset(read);
        if (rc != SQLITE_ROW) {
            state.SkipWithError("not found");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

bool parse_flags(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--scratch="))
            scratch = arg.substr(10);
        else if (arg.starts_with("--plus="))
            plus = std::strtoull(arg.c_str() + 7, nullptr, 10);
        else if (arg.starts_with("--only="))
            only = arg.substr(7);
        else
            return false;
    }
    return !scratch.empty() && plus > 0;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!parse_flags(argc, argv)) {
        std::fputs("usage: layout_bench --scratch=DIR --plus=N [--only=NAME,...] [benchmark flags]\n", stderr);
        return 2;
    }
    for (const Layout &layout : layouts) {
        if (!chosen(layout))
            continue;
        build(layout);
        benchmark::RegisterBenchmark((std::string("layout_read/") + layout.name).c_str(),
                                     [&layout](benchmark::State &state) { read_layout(state, layout); })
            ->UseRealTime();
    }
    benchmark::AddCustomContext("plus", std::to_string(plus));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Layout &layout : layouts)
        remove_db(path_of(layout));
    return 0;
}
