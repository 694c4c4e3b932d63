// process_bench: whole programs, run as child processes.
//
//   import_raw/tillstore, import_csv/tillstore  tillstore import of N PLUs
//   import/floor        the same records inserted straight through SQLite,
//                       each with its journal entry, one transaction, two
//                       prepared statements
//   import/floor_without_journal  the records alone
//   prices/import       tillstore import of a price file (plu_number,price
//                       for every PLU) into a new store
//   prices/update       tillstore import --update of the same file into a
//                       copy of the store holding those PLUs: every price
//                       changes
//   prices/stray_quote  tillstore import of the price file with a stray
//                       quote on its second line, which fails
//   prices/parse        the clean price file's records read and parsed in
//                       this process, stored nowhere: the stray quote's
//                       floor
//   plutest/reads       a scripted plutest session of read commands, with
//                       no controlling terminal
//   dealview/marking    dealview /a on a pseudo-terminal that answers y,
//                       on a fresh copy of the store (each record shown is
//                       marked: a durable write per record)
//   dealview/marked     the same on a store already marked (reads only)
//
// Times are wall times of the child (manual time); peak_MiB is its
// ru_maxrss.  Paths come from the flags below; a benchmark whose inputs
// are not given is left out.
#include "bench_data.h"
#include "child_run.h"
#include "floor.h"
#include "import_reader.h"
#include "plu_record.h"
#include "store.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

using benchmark::State;

const char usage_text[] =
    "usage: process_bench [benchmark flags] --scratch=DIR [--tillstore=PATH --import-raw=FILE\n"
    "       --import-csv=FILE --import-plus=N] [--prices=FILE --prices-store=STORE]\n"
    "       [--prices-stray=FILE]\n"
    "       [--plutest=PATH --plutest-store=STORE\n"
    "       --plutest-script=FILE --plutest-reads=N] [--dealview=PATH --dealview-store=STORE]\n"
    "Benchmark flags are Google Benchmark's (--benchmark_filter=REGEX and the like).\n";

std::map<std::string, std::string> flags;

std::string flag(const std::string &name)
{
    const auto found = flags.find(name);
    return found == flags.end() ? std::string() : found->second;
}

bool parse_flags(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t equals = arg.find('=');
        if (!arg.starts_with("--") || equals == std::string::npos)
            return false;
        flags[arg.substr(2, equals - 2)] = arg.substr(equals + 1);
    }
    return !flag("scratch").empty();
}

std::string scratch(const std::string &name)
{
    return flag("scratch") + "/" + name;
}

void remove_store(const std::string &path)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
}

void fresh_store(const std::string &path)
{
    remove_store(path);
    std::string why;
    if (!store::create_new(path, false, &why)) {
        std::fprintf(stderr, "process_bench: %s\n", why.c_str());
        std::exit(1);
    }
}

void copy_store(const std::string &from, const std::string &to)
{
    remove_store(to);
    std::filesystem::copy_file(from, to);
}

double mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

// Records a finished child run as the iteration's time; false on failure.
bool record_run(State &state, const bench::ChildRun &run, const char *what)
{
    if (run.exit_code != 0) {
        state.SkipWithError(what);
        return false;
    }
    state.SetIterationTime(run.seconds);
    state.counters["peak_MiB"] = mib(run.peak_kib);
    return true;
}

// ---- import -------------------------------------------------------------

long long import_plus()
{
    return std::atoll(flag("import-plus").c_str());
}

void tillstore_import(State &state, bool raw)
{
    const std::string store_path = scratch("import.db");
    const std::string file = flag(raw ? "import-raw" : "import-csv");
    for (auto _ : state) {
        fresh_store(store_path);
        bench::ChildProgram program;
        program.argv = {flag("tillstore"), "--store", store_path, "import"};
        if (raw)
            program.argv.push_back("--raw");
        program.argv.insert(program.argv.end(), {"plu", file});
        if (!record_run(state, bench::run_detached(program), "tillstore import failed"))
            break;
    }
    remove_store(store_path);
    state.SetItemsProcessed(state.iterations() * import_plus());
}

// A price file imported into a new store, or applied with --update to a
// copy of the store holding its PLUs (made before the clock starts).
void tillstore_prices(State &state, bool update)
{
    const std::string store_path = scratch("prices.db");
    for (auto _ : state) {
        if (update)
            copy_store(flag("prices-store"), store_path);
        else
            fresh_store(store_path);
        bench::ChildProgram program;
        program.argv = {flag("tillstore"), "--store", store_path, "import"};
        if (update)
            program.argv.push_back("--update");
        program.argv.insert(program.argv.end(), {"plu", flag("prices")});
        if (!record_run(state, bench::run_detached(program), "tillstore import of the prices failed"))
            break;
    }
    remove_store(store_path);
    state.SetItemsProcessed(state.iterations() * import_plus());
}

// A price file whose second line opens a quote it never closes: the
// import fails at that line, having read no further than a row may run.
void tillstore_stray_quote(State &state)
{
    const std::string store_path = scratch("stray.db");
    for (auto _ : state) {
        fresh_store(store_path);
        bench::ChildProgram program;
        program.argv = {flag("tillstore"), "--store", store_path, "import", "plu", flag("prices-stray")};
        const bench::ChildRun run = bench::run_detached(program);
        if (run.exit_code != 1) {
            state.SkipWithError("tillstore import of the stray quote did not fail");
            break;
        }
        state.SetIterationTime(run.seconds);
        state.counters["peak_MiB"] = mib(run.peak_kib);
    }
    remove_store(store_path);
}

// The clean price file read and parsed record by record, as the import
// does before it stores anything.
void parse_prices(State &state)
{
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        records::LineSource lines;
        lines.file = std::fopen(flag("prices").c_str(), "rb");
        records::ImportReader reader{store::Kind::plu, records::Format::csv, &lines};
        store::Record record;
        store::ParseError error;
        long long count = 0;
        int got = 0;
        while ((got = reader.next(&record, &error)) > 0)
            ++count;
        std::fclose(lines.file);
        lines.file = nullptr;
        if (got < 0 || count != import_plus()) {
            state.SkipWithError("the price file did not parse");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetItemsProcessed(state.iterations() * import_plus());
}

// The records the floor inserts: the same as the import files hold.
const std::vector<unsigned char> &floor_records()
{
    static std::vector<unsigned char> records;
    if (records.empty()) {
        records.resize(static_cast<std::size_t>(import_plus()) * plu::record_size);
        for (long long i = 0; i < import_plus(); ++i)
            bench::make_plu(static_cast<std::uint64_t>(i), records.data() + i * plu::record_size);
    }
    return records;
}

// Opening, inserting (each record with its journal entry, as tillstore
// import makes them: an entry of a key a record, the first with the
// write's time and source; or alone), committing and closing (which checkpoints
// the WAL into the file, as tillstore's close does).
double floor_import(const std::string &path, const std::vector<unsigned char> &records, bool journaled)
{
    const auto started = std::chrono::steady_clock::now();
    {
        bench::Floor floor(path);
        floor.exec("BEGIN IMMEDIATE");
        const long long at = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        sqlite3_stmt *insert = floor.prepare("INSERT INTO plu (key, record) VALUES (?1, ?2)");
        // The write's first entry holds its time and source; the others
        // name it.
        sqlite3_stmt *entry = floor.prepare("INSERT INTO journal (write_id, at, source, kind, key, before, after) "
                                            "VALUES (?1, ?2, ?3, 'plu', ?4, NULL, NULL)");
        long long write_id = 0;
        for (std::size_t at_record = 0; at_record < records.size(); at_record += plu::record_size) {
            const unsigned char *record = records.data() + at_record;
            floor.bind_key(insert, 1, record);
            sqlite3_bind_blob(insert, 2, record, plu::record_size, SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE)
                bench::die(floor.db(), "insert");
            sqlite3_reset(insert);
            if (!journaled)
                continue;
            if (write_id == 0) {
                sqlite3_bind_null(entry, 1);
                sqlite3_bind_int64(entry, 2, at);
                sqlite3_bind_text(entry, 3, "floor", -1, SQLITE_STATIC);
            } else {
                sqlite3_bind_int64(entry, 1, write_id);
                sqlite3_bind_null(entry, 2);
                sqlite3_bind_null(entry, 3);
            }
            sqlite3_bind_int64(entry, 4, store::plu_key_number(record));
            if (sqlite3_step(entry) != SQLITE_DONE)
                bench::die(floor.db(), "journal entry");
            sqlite3_reset(entry);
            if (write_id == 0)
                write_id = sqlite3_last_insert_rowid(floor.db());
        }
        floor.exec("COMMIT");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void import_floor(State &state, bool journaled)
{
    const std::string store_path = scratch("import.db");
    const std::vector<unsigned char> &records = floor_records();
    for (auto _ : state) {
        fresh_store(store_path);
        state.SetIterationTime(floor_import(store_path, records, journaled));
    }
    remove_store(store_path);
    state.SetItemsProcessed(state.iterations() * import_plus());
}

// ---- the consoles -------------------------------------------------------

// Lines of a plutest transcript that show a record read.
long shown_records(const std::string &path)
{
    std::ifstream in(path);
    long count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.starts_with(" plu_number=");
    return count;
}

void plutest_reads(State &state)
{
    const long reads = std::atol(flag("plutest-reads").c_str());
    bench::ChildProgram program;
    program.argv = {flag("plutest")};
    program.env = {"TILLLINK_STORE=" + flag("plutest-store")};
    program.stdin_path = flag("plutest-script");
    program.stdout_path = scratch("plutest.out");
    for (auto _ : state) {
        if (!record_run(state, bench::run_detached(program), "plutest failed"))
            break;
        if (shown_records(program.stdout_path) != reads) {
            state.SkipWithError("plutest did not show every record");
            break;
        }
    }
    std::filesystem::remove(program.stdout_path);
    state.SetItemsProcessed(state.iterations() * reads);
}

bench::ChildRun dealview_run(const std::string &store_path)
{
    bench::ChildProgram program;
    program.argv = {flag("dealview"), "/a"};
    program.env = {"TILLLINK_STORE=" + store_path};
    return bench::run_on_terminal(program, "Continue - Y or N", "y");
}

void dealview(State &state, bool marked)
{
    const std::string store_path = scratch("dealview.db");
    if (marked) {
        copy_store(flag("dealview-store"), store_path);
        dealview_run(store_path);
    }
    long shown = 0;
    for (auto _ : state) {
        if (!marked)
            copy_store(flag("dealview-store"), store_path);
        const bench::ChildRun run = dealview_run(store_path);
        if (!record_run(state, run, "dealview failed"))
            break;
        shown += run.prompts;
    }
    remove_store(store_path);
    state.SetItemsProcessed(shown);
}

benchmark::internal::Benchmark *add(const char *name, void (*function)(State &))
{
    return benchmark::RegisterBenchmark(name, function)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

void register_all()
{
    if (!flag("tillstore").empty() && import_plus() > 0) {
        if (!flag("import-raw").empty())
            add("import_raw/tillstore", [](State &state) { tillstore_import(state, true); });
        if (!flag("import-csv").empty())
            add("import_csv/tillstore", [](State &state) { tillstore_import(state, false); });
        add("import/floor", [](State &state) { import_floor(state, true); });
        add("import/floor_without_journal", [](State &state) { import_floor(state, false); });
        if (!flag("prices").empty() && !flag("prices-store").empty()) {
            add("prices/import", [](State &state) { tillstore_prices(state, false); });
            add("prices/update", [](State &state) { tillstore_prices(state, true); });
        }
        if (!flag("prices").empty())
            add("prices/parse", parse_prices);
        if (!flag("prices-stray").empty())
            add("prices/stray_quote", tillstore_stray_quote);
    }
    if (!flag("plutest").empty())
        add("plutest/reads", plutest_reads);
    if (!flag("dealview").empty()) {
        // One run: 10,000 durable writes take long, and vary with the disk.
        add("dealview/marking", [](State &state) { dealview(state, false); })->Repetitions(1);
        add("dealview/marked", [](State &state) { dealview(state, true); });
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage_text, stdout);
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (!parse_flags(argc, argv)) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
