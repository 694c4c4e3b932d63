// server_bench: the interface library on a store in a PostgreSQL database,
// each operation beside its floor: the same prepared SQL sent by bare
// libpq on the same kind of connection, with binary parameters and results
// as the library sends them.  Then 1, 2, 4 and 50 client processes reading
// the one store at once: reads a second, and each read's time at the
// median, the 99th percentile and the most.
//
//   server_bench URI PLUS
//
// URI names a store holding the bench records 0 .. PLUS-1 and some
// promotions (bench/run_server.sh makes one).  Every measurement runs in a
// child process of its own, library and floor in turn, five times; the
// table gives medians.  A child's statements per call come from the
// server's count of committed transactions in the database (each statement
// the library or the floor sends is one transaction and one round trip),
// read after the child has exited.
#include "bench_data.h"
#include "plu_record.h"
#include "promo_record.h"
#include "tilllink.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using bench::plu_block;

using Clock = std::chrono::steady_clock;

std::string uri;
std::uint64_t plus = 0;
constexpr int repetitions = 5;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "server_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---- the floor ------------------------------------------------------------

struct Floor {
    PGconn *pg = nullptr;
    int format = 0;
    char key_buffer[8] = {};

    Floor()
    {
        pg = PQconnectdb(uri.c_str());
        if (PQstatus(pg) != CONNECTION_OK)
            die(PQerrorMessage(pg));
        run_simple("SET synchronous_commit = on");
        PGresult *found = PQexec(pg, "SELECT format FROM tilllink_store");
        format = PQresultStatus(found) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(found, 0, 0)) : 0;
        PQclear(found);
        const char *const statements[][2] = {
            {"read", "SELECT record FROM plu WHERE key = $1"},
            {"next", "SELECT record FROM plu WHERE key > $1 ORDER BY key LIMIT 1"},
            {"prev", "SELECT record FROM plu WHERE key < $1 ORDER BY key DESC LIMIT 1"},
            {"promo_after", "SELECT record, seq FROM promotion WHERE seq > $1 ORDER BY seq LIMIT 1"},
            {"insert", "INSERT INTO plu (key, record) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING"},
            {"write_part", "UPDATE plu SET record = overlay(record PLACING $2 FROM $3::integer + 1 FOR "
                           "$4::integer) WHERE key = $1 RETURNING record"},
        };
        for (const auto &statement : statements) {
            PGresult *result = PQprepare(pg, statement[0], statement[1], 0, nullptr);
            if (PQresultStatus(result) != PGRES_COMMAND_OK)
                die(PQerrorMessage(pg));
            PQclear(result);
        }
    }
    ~Floor() { PQfinish(pg); }

    void run_simple(const char *sql)
    {
        PGresult *result = PQexec(pg, sql);
        if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
            die(PQerrorMessage(pg));
        PQclear(result);
    }

    // One prepared statement; the record (column 0) into `out`.  False
    // when no row came back.
    bool fetch(const char *name, int count, const char *const *values, const int *lengths, const int *formats,
               unsigned char *out, int size)
    {
        PGresult *result = PQexecPrepared(pg, name, count, values, lengths, formats, 1);
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            die(PQerrorMessage(pg));
        const bool found = PQntuples(result) > 0;
        if (found)
            std::memcpy(out, PQgetvalue(result, 0, 0), static_cast<std::size_t>(size));
        PQclear(result);
        return found;
    }

    // A key as a binary parameter, as the store's format keeps it: format
    // 1 a bytea of its bytes, format 2 a bigint (a zero byte, then the
    // key's bytes).
    const char *key_value(const unsigned char *key, int *length)
    {
        if (format == 1) {
            *length = plu::key_size;
            return reinterpret_cast<const char *>(key);
        }
        key_buffer[0] = 0;
        std::memcpy(key_buffer + 1, key, plu::key_size);
        *length = sizeof key_buffer;
        return key_buffer;
    }

    bool read_key(const char *name, const unsigned char *key, unsigned char *out)
    {
        int length = 0;
        const char *values[] = {key_value(key, &length)};
        const int lengths[] = {length};
        const int formats[] = {1};
        return fetch(name, 1, values, lengths, formats, out, plu::record_size);
    }
};

long long committed_transactions()
{
    PGconn *pg = PQconnectdb(uri.c_str());
    PGresult *result =
        PQexec(pg, "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()");
    const long long count = PQresultStatus(result) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    PQfinish(pg);
    return count;
}

// ---- the work, as library calls and as floor statements -------------------

std::vector<std::uint64_t> read_indexes;
constexpr std::size_t reads = 5000;

// Each work function does its calls and returns how many it made.
using Work = long long (*)(bool library);

long long point_reads(bool library, bool hits)
{
    Floor *floor = library ? nullptr : new Floor;
    RequestBlock block = plu_block();
    unsigned char record[plu::record_size] = {};
    for (std::uint64_t index : read_indexes) {
        bench::pack_number(hits ? bench::stored_number(index) : bench::missing_number(index), record);
        const bool found = library ? epluread(&block, record) == TL_OK : floor->read_key("read", record, record);
        if (found != hits)
            die("a read found the wrong thing");
    }
    delete floor;
    return static_cast<long long>(read_indexes.size());
}

long long read_hits(bool library)
{
    return point_reads(library, true);
}

long long read_misses(bool library)
{
    return point_reads(library, false);
}

// A walk by key from the first record (or back from the last) to the end.
long long key_walk(bool library, bool forward)
{
    Floor *floor = library ? nullptr : new Floor;
    RequestBlock block = plu_block();
    unsigned char record[plu::record_size] = {};
    bench::pack_number(forward ? 0 : bench::stored_number(plus), record);
    long long steps = 0;
    for (;;) {
        const bool found = library ? (forward ? eplureadnext : eplureadprev)(&block, record) == TL_OK
                                   : floor->read_key(forward ? "next" : "prev", record, record);
        ++steps;
        if (!found)
            break;
    }
    if (steps != static_cast<long long>(plus) + 1)
        die("a walk missed records");
    delete floor;
    return steps;
}

long long walk_next(bool library)
{
    return key_walk(library, true);
}

long long walk_prev(bool library)
{
    return key_walk(library, false);
}

long long promotion_walk(bool library)
{
    Floor *floor = library ? nullptr : new Floor;
    RequestBlock block{};
    unsigned char record[promo::record_size] = {};
    long long steps = 0;
    long long seq = 0;
    for (;;) {
        bool found = false;
        if (library) {
            found = promreadnext(&block, record) == TL_OK;
        } else {
            const std::string after = std::to_string(seq);
            const char *values[] = {after.c_str()};
            PGresult *result = PQexecPrepared(floor->pg, "promo_after", 1, values, nullptr, nullptr, 1);
            found = PQntuples(result) > 0;
            if (found) {
                std::memcpy(record, PQgetvalue(result, 0, 0), promo::record_size);
                const unsigned char *at = reinterpret_cast<const unsigned char *>(PQgetvalue(result, 0, 1));
                seq = 0;
                for (int i = 0; i < 8; ++i)
                    seq = seq << 8 | at[i];
            }
            PQclear(result);
        }
        ++steps;
        if (!found)
            break;
    }
    delete floor;
    return steps;
}

// Children are numbered as they start, so that each inserts keys of its
// own: the library's and the floor's never meet.
std::uint64_t child_number = 0;
constexpr int writes = 500;

long long inserts(bool library)
{
    Floor *floor = library ? nullptr : new Floor;
    RequestBlock block = plu_block();
    unsigned char record[plu::record_size];
    for (int i = 0; i < writes; ++i) {
        const std::uint64_t n = child_number * writes + static_cast<std::uint64_t>(i);
        const std::uint64_t index = n % plus;
        bench::make_plu(index, record);
        bench::pack_number(bench::new_number(index, static_cast<unsigned>(n / plus % 8)), record);
        if (library) {
            if (epluinsert(&block, record) != TL_OK)
                die("library insert failed");
        } else {
            int length = 0;
            const char *values[] = {floor->key_value(record, &length), reinterpret_cast<const char *>(record)};
            const int lengths[] = {length, plu::record_size};
            const int formats[] = {1, 1};
            floor->fetch("insert", 2, values, lengths, formats, record, plu::record_size);
        }
    }
    delete floor;
    return writes;
}

long long write_parts(bool library)
{
    Floor *floor = library ? nullptr : new Floor;
    RequestBlock block = plu_block();
    request_set16(&block, RB_PART_OFFSET, plu::name_in_pos);
    request_set16(&block, RB_PART_LENGTH, plu::name_in_pos_size);
    unsigned char record[plu::record_size];
    for (int i = 0; i < writes; ++i) {
        const std::uint64_t index = read_indexes[static_cast<std::size_t>(i) % read_indexes.size()];
        bench::make_plu(index, record);
        std::snprintf(reinterpret_cast<char *>(record + plu::name_in_pos), plu::name_in_pos_size, "PART %d", i);
        if (library) {
            if (epluwritepart(&block, record) != TL_OK)
                die("library write part failed");
        } else {
            const std::string from = std::to_string(plu::name_in_pos);
            const std::string count = std::to_string(plu::name_in_pos_size);
            int length = 0;
            const char *values[] = {floor->key_value(record, &length),
                                    reinterpret_cast<const char *>(record + plu::name_in_pos), from.c_str(),
                                    count.c_str()};
            const int lengths[] = {length, plu::name_in_pos_size, 0, 0};
            const int formats[] = {1, 1, 0, 0};
            if (!floor->fetch("write_part", 4, values, lengths, formats, record, plu::record_size))
                die("floor write part failed");
        }
    }
    delete floor;
    return writes;
}

// ---- running it in children --------------------------------------------------

struct Run {
    double micros = 0;
    double calls = 0;
    long long transactions = 0; // committed in the database while it ran
};

long long nothing(bool library)
{
    if (!library)
        delete new Floor;
    return 0;
}

// The transactions a child commits beside its calls (connecting, setting up
// the session, preparing, the count's own query), by library or floor.
long long set_up_transactions[2] = {0, 0};

// Runs `work` in a child; the child connects (the library on its first
// call) before the clock starts, as a console would have.
Run in_child(Work work, bool library)
{
    int out[2];
    if (pipe(out) != 0)
        die("pipe");
    const long long before = committed_transactions();
    ++child_number;
    const pid_t pid = fork();
    if (pid == 0) {
        // The connection and the session's set-up are not timed.
        if (library) {
            RequestBlock block = plu_block();
            unsigned char record[plu::record_size] = {};
            epluread(&block, record);
        }
        const auto started = Clock::now();
        const long long calls = work(library);
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        const double result[2] = {micros, static_cast<double>(calls)};
        if (write(out[1], result, sizeof result) != sizeof result)
            _exit(1);
        _exit(0);
    }
    ::close(out[1]);
    double result[2] = {0, 1};
    const bool got = read(out[0], result, sizeof result) == sizeof result;
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("a measurement failed");
    // A backend's counts reach the statistics when it exits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {result[0], result[1], committed_transactions() - before};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void measure(const char *name, Work work)
{
    std::vector<double> library_times;
    std::vector<double> floor_times;
    double library_statements = 0;
    double floor_statements = 0;
    for (int rep = 0; rep < repetitions; ++rep) {
        // Alternate which goes first, so drift falls on both.
        for (bool library : rep % 2 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
            const Run run = in_child(work, library);
            (library ? library_times : floor_times).push_back(run.micros / run.calls);
            (library ? library_statements : floor_statements) =
                static_cast<double>(run.transactions - set_up_transactions[library]) / run.calls;
        }
    }
    const double library = median(library_times);
    const double floor = median(floor_times);
    std::printf("| %s | %.2f µs | %.2f µs | %.2f× | %.2f | %.2f |\n", name, library, floor, library / floor,
                library_statements, floor_statements);
    std::fflush(stdout);
}

bool write_all(int fd, const void *data, std::size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t put = write(fd, at, size);
        if (put <= 0)
            return false;
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool read_all(int fd, void *data, std::size_t size)
{
    char *at = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = read(fd, at, size);
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// What `clients` processes reading at once made: reads a second, all
// together, and the time of one read (µs) at the median, the 99th
// percentile and the most.
struct Throughput {
    double reads_per_second = 0;
    double p50 = 0;
    double p99 = 0;
    double most = 0;
};

// `clients` processes reading random PLUs through the library (or the
// floor) for `seconds`, each read timed.
Throughput throughput(int clients, bool library, int seconds)
{
    std::vector<int> pipes;
    std::vector<pid_t> pids;
    const auto start_at = Clock::now() + std::chrono::milliseconds(500 + 20 * clients);
    for (int c = 0; c < clients; ++c) {
        int out[2];
        if (pipe(out) != 0)
            die("pipe");
        const pid_t pid = fork();
        if (pid == 0) {
            Floor *floor = library ? nullptr : new Floor;
            RequestBlock block = plu_block();
            unsigned char record[plu::record_size] = {};
            epluread(&block, record); // connects
            std::this_thread::sleep_until(start_at);
            const auto end_at = start_at + std::chrono::seconds(seconds);
            std::vector<float> took;
            for (std::size_t i = static_cast<std::size_t>(c) * 997;; ++i) {
                const auto started = Clock::now();
                if (started >= end_at)
                    break;
                bench::pack_number(bench::stored_number(read_indexes[i % read_indexes.size()]), record);
                if (library ? epluread(&block, record) != TL_OK : !floor->read_key("read", record, record))
                    _exit(1);
                took.push_back(std::chrono::duration<float, std::micro>(Clock::now() - started).count());
            }
            delete floor;
            const long long count = static_cast<long long>(took.size());
            if (!write_all(out[1], &count, sizeof count) ||
                !write_all(out[1], took.data(), took.size() * sizeof took[0]))
                _exit(1);
            _exit(0);
        }
        ::close(out[1]);
        pipes.push_back(out[0]);
        pids.push_back(pid);
    }
    std::vector<float> took;
    for (std::size_t c = 0; c < pids.size(); ++c) {
        long long count = 0;
        std::vector<float> theirs;
        if (read_all(pipes[c], &count, sizeof count))
            theirs.resize(static_cast<std::size_t>(count));
        if (theirs.empty() && count != 0)
            die("a client failed");
        if (!read_all(pipes[c], theirs.data(), theirs.size() * sizeof theirs[0]))
            die("a client failed");
        took.insert(took.end(), theirs.begin(), theirs.end());
        ::close(pipes[c]);
        waitpid(pids[c], nullptr, 0);
    }
    std::sort(took.begin(), took.end());
    Throughput made;
    made.reads_per_second = static_cast<double>(took.size()) / seconds;
    if (!took.empty()) {
        made.p50 = took[took.size() / 2];
        made.p99 = took[took.size() * 99 / 100];
        made.most = took.back();
    }
    return made;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        die("usage: server_bench URI PLUS");
    uri = argv[1];
    plus = std::strtoull(argv[2], nullptr, 10);
    setenv("TILLLINK_STORE", uri.c_str(), 1);
    read_indexes = bench::random_indexes(plus, reads, 7);

    for (bool library : {false, true})
        set_up_transactions[library] = in_child(nothing, library).transactions;
    std::printf("| Operation | library | floor | ratio | statements a call, library | floor |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    measure("epluread, existing key", read_hits);
    measure("epluread, missing key", read_misses);
    measure("eplureadnext walk, per step", walk_next);
    measure("eplureadprev walk, per step", walk_prev);
    measure("promreadnext walk, per step", promotion_walk);
    measure("epluinsert (durable)", inserts);
    measure("epluwritepart (durable)", write_parts);

    std::printf("\n| Clients | library reads/s | floor reads/s | floor ÷ library | library read µs p50 / p99 / max | "
                "floor read µs p50 / p99 / max |\n|---:|---:|---:|---:|---:|---:|\n");
    for (int clients : {1, 2, 4, 50}) {
        const int seconds = clients > 4 ? 10 : 2;
        const Throughput library = throughput(clients, true, seconds);
        const Throughput floor = throughput(clients, false, seconds);
        std::printf("| %d | %.0f | %.0f | %.2f× | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f |\n", clients,
                    library.reads_per_second, floor.reads_per_second,
                    floor.reads_per_second / library.reads_per_second, library.p50, library.p99, library.most,
                    floor.p50, floor.p99, floor.most);
        std::fflush(stdout);
    }
    return 0;
}
