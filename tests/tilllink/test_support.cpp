/*
 * Test helpers that run library calls in forked children and build, read and check stores on
 * either backend, a store file or a PostgreSQL database. spawn_child and child_succeeded fork a
 * child, give it a clean environment under a temporary home, and turn its GoogleTest failures into
 * an exit code for the parent to check; in_child pairs them and can redirect the child's standard
 * error. The record builders make PLU and promotion bytes whose contents follow from their keys,
 * so a test can rebuild an expected record. The store helpers open a store, act on it through the
 * store module, and close it again within each call. The server helpers name, create and wait on
 * databases on the test server that TILLTEST_PG_STATE names.
 */
#include "test_support.h"

#include "plu_record.h"
#include "promo_record.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tt {

namespace {

// Clears the library's TILLLINK_* variables first and sets the home folders second, so an entry in
// `env` naming any of them overrides both; entries apply in order, so a later entry for the same
// name wins.
void prepare_child_env(const std::string &home, const Env &env)
{
    for (const char *name : {"TILLLINK_STORE", "TILLLINK_FAULT", "TILLLINK_TRACE", "TILLLINK_MAP"})
        unsetenv(name);
    setenv("HOME", (home + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/xdg").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    for (const auto &[name, value] : env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

} // namespace

int spawn_child(const std::string &home, const Env &env, const std::function<void()> &body)
{
    // Flushes every stdio buffer before forking; otherwise text still buffered in the parent would
    // be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // Only the child sees a pid of 0, and it never returns from this block: it ends the process
    // with status 1 when any assertion in `body` failed, else 0.
    if (pid == 0) {
        prepare_child_env(home, env);
        body();
        std::fflush(nullptr);
        // exit(), not _exit(): the library's exit-time close runs too.
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // A failed fork returns -1, which the parent reports here and still hands back to the caller.
    EXPECT_GT(pid, 0) << "fork failed";
    return pid;
}

bool child_succeeded(int pid)
{
    int status = 0;
    // Blocks until that child ends; a failed wait counts as failure without any message.
    if (waitpid(pid, &status, 0) != pid)
        return false;
    // A child that dies on a signal never reaches its exit call, so its failures would otherwise
    // go unreported; this names the signal in the parent's test output.
    if (WIFSIGNALED(status))
        ADD_FAILURE() << "child killed by signal " << WTERMSIG(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void in_child(const std::string &home, const Env &env, const std::function<void()> &body,
              const std::string &stderr_file)
{
    const int pid = spawn_child(home, env, [&] {
        // The redirect happens inside the child before `body`, so the parent's standard error is
        // left untouched.
        if (!stderr_file.empty()) {
            const int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            ::close(fd);
        }
        body();
    });
    // The child's own assertion messages have already been printed by the child; this marks the
    // parent's test as failed too.
    EXPECT_TRUE(child_succeeded(pid)) << "the child process reported failures (above)";
}

Bytes key_bytes(const std::string &digits)
{
    // Reads two hex digits per key byte, so "00000000004011" gives the bytes 00 00 00 00 00 40 11;
    // `digits` needs two digits for each key byte.
    Bytes key(plu::key_size);
    for (int i = 0; i < plu::key_size; ++i)
        key[static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(std::stoi(digits.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16));
    return key;
}

std::string key_digits(const unsigned char *record)
{
    // Room for 14 digits and snprintf's terminating NUL; each call writes two digits plus a NUL
    // that the next call overwrites.
    char text[15];
    for (int i = 0; i < plu::key_size; ++i)
        std::snprintf(text + i * 2, 3, "%02X", record[i]);
    return text;
}

Bytes request_buffer(const std::string &digits)
{
    // Every byte after the key is 0xA5.
    Bytes buffer(plu::record_size, 0xA5);
    const Bytes key = key_bytes(digits);
    std::copy(key.begin(), key.end(), buffer.begin());
    return buffer;
}

Bytes make_plu(const std::string &digits)
{
    Bytes record(plu::record_size);
    const Bytes key = key_bytes(digits);
    // Folds the key into a seed (seed * 31 + byte), so each key gets its own byte pattern and a
    // changed byte anywhere in the record shows up when the record is compared with make_plu of
    // its key.
    unsigned seed = 0;
    for (unsigned char byte : key)
        seed = seed * 31 + byte;
    std::copy(key.begin(), key.end(), record.begin());
    // Byte i is i * 131 + seed, truncated to 8 bits: for key 00 00 00 00 00 40 11 the seed is 64 *
    // 31 + 17 = 2001, so byte 7 is (917 + 2001) mod 256 = 102.
    for (int i = plu::key_size; i < plu::record_size; ++i)
        record[static_cast<std::size_t>(i)] = static_cast<unsigned char>(static_cast<unsigned>(i) * 131u + seed);
    // Uses the digits after the eighth, so "00000000004011" gives the name "ITEM 004011".
    const std::string pos_name = "ITEM " + digits.substr(8);
    // Clears the whole name field before copying the shorter name in, so the generated bytes don't
    // follow the name.
    std::memset(record.data() + plu::name_in_pos, 0, plu::name_in_pos_size);
    std::memcpy(record.data() + plu::name_in_pos, pos_name.data(), pos_name.size());
    return record;
}

Bytes make_promotion(const std::string &item_digits, const std::string &description)
{
    Bytes record(promo::record_size);
    const Bytes item = key_bytes(item_digits);
    std::copy(item.begin(), item.end(), record.begin());
    // Cuts a long description to the field's size; a shorter one leaves the rest of the field as
    // the zeros the vector started with.
    std::memcpy(record.data() + promo::description, description.data(),
                std::min<std::size_t>(description.size(), promo::description_size));
    record[promo::type_flags] = promo::PROMOTION;
    record[promo::active] = 1;
    return record;
}

void add_records(const std::string &path, store::Kind kind, const std::vector<Bytes> &records)
{
    std::string why;
    store::Store opened;
    // An ASSERT in a void function returns from it at once, so nothing is appended when the store
    // won't open.
    ASSERT_EQ(store::open_existing(path, &opened, &why), store::OpenFailure::none) << why;
    std::vector<store::Record> numbered;
    // Numbers the records from 1 in the order given; append_records reports a refused record's
    // number through bad_line.
    for (const Bytes &bytes : records)
        numbered.push_back({static_cast<int>(numbered.size()) + 1, bytes});
    int bad_line = 0;
    EXPECT_EQ(store::append_records(opened, kind, numbered, &bad_line, &why), TL_OK) << why;
    store::close(&opened);
}

// The tables as the first release made them on a server.
void create_format1_database(const std::string &uri)
{
    // Runs all the statements in one PQexec call, so a failure anywhere shows up in the one status
    // checked below.
    PGconn *connection = PQconnectdb(uri.c_str());
    PGresult *result = PQexec(connection,
                              "CREATE TABLE tilllink_store (format integer NOT NULL);"
                              "INSERT INTO tilllink_store (format) VALUES (1);"
                              "CREATE TABLE plu ("
                              "  key bytea PRIMARY KEY CHECK (length(key) = 7),"
                              "  record bytea NOT NULL CHECK (length(record) = 512 AND substr(record, 1, 7) = key));"
                              "CREATE TABLE promotion ("
                              "  seq bigint PRIMARY KEY,"
                              "  record bytea NOT NULL CHECK (length(record) = 128));");
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
}

namespace {

// A store file made by running `schema` on a new database file.
void make_file(const std::string &path, const char *schema)
{
    sqlite3 *db = nullptr;
    // Opening a path that doesn't exist makes a new empty database file there.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

} // namespace

void create_format1_store(const std::string &path)
{
    // A server name goes to the PostgreSQL tables instead of a file.
    if (store::is_server_name(path)) {
        create_format1_database(path);
        return;
    }
    // The tables as the first release made them, keyed by the key's bytes.
    make_file(path,
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE plu ("
        "  key BLOB NOT NULL PRIMARY KEY,"
        "  record BLOB NOT NULL,"
        "  CHECK (typeof(key) = 'blob' AND length(key) = 7),"
        "  CHECK (typeof(record) = 'blob' AND length(record) = 512 AND substr(record, 1, 7) = key)"
        ") WITHOUT ROWID;"
        "CREATE TABLE promotion ("
        "  seq INTEGER NOT NULL PRIMARY KEY,"
        "  record BLOB NOT NULL,"
        "  CHECK (typeof(record) = 'blob' AND length(record) = 128)"
        ") WITHOUT ROWID;"
        "PRAGMA application_id = 1414286411; PRAGMA user_version = 1;");
}

// Failures to open or to read the history are reported but not fatal; the entries gathered so far
// are still returned.
std::vector<store::JournalEntry> journal_entries(const std::string &path)
{
    std::vector<store::JournalEntry> entries;
    store::Store opened;
    std::string why;
    EXPECT_EQ(store::open_existing(path, &opened, &why), store::OpenFailure::none) << why;
    EXPECT_EQ(store::history(opened, store::JournalFilter{},
                             [&](const store::JournalEntry &entry) { entries.push_back(entry); }, &why),
              TL_OK)
        << why;
    store::close(&opened);
    return entries;
}

void create_format2_file(const std::string &path)
{
    // Unlike format 1, the plu table is keyed by an integer whose 14 uppercase hex digits must
    // equal the record's first 7 bytes: the key 0x4011 must begin its record with 00 00 00 00 00
    // 40 11.
    make_file(path,
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE journal ("
        "  id INTEGER PRIMARY KEY, at INTEGER NOT NULL, source TEXT NOT NULL,"
        "  kind TEXT NOT NULL CHECK (kind IN ('plu', 'promotion')), key INTEGER NOT NULL,"
        "  before BLOB, after BLOB, CHECK (before IS NOT NULL OR after IS NOT NULL));"
        "CREATE TABLE plu ("
        "  key INTEGER PRIMARY KEY, record BLOB NOT NULL,"
        "  CHECK (typeof(record) = 'blob' AND length(record) = 512 AND"
        "         hex(substr(record, 1, 7)) = printf('%014X', key)));"
        "CREATE TABLE promotion ("
        "  seq INTEGER NOT NULL PRIMARY KEY, record BLOB NOT NULL,"
        "  CHECK (typeof(record) = 'blob' AND length(record) = 128)) WITHOUT ROWID;"
        "PRAGMA application_id = 1414286411; PRAGMA user_version = 2;");
}

bool format1_files()
{
    const char *format1 = std::getenv("TILLTEST_FORMAT1");
    // Only a value starting with '1' counts; unset or any other value gives the current format.
    return format1 && format1[0] == '1';
}

void create_store(const std::string &path, const std::vector<Bytes> &plus, const std::vector<Bytes> &promotions)
{
    std::string why;
    // Makes a format 1 store and checks that the store module really opens it as format 1, so the
    // contract tests run on the old layout instead of quietly on the new one.
    if (format1_files()) {
        create_format1_store(path);
        store::Store opened;
        ASSERT_EQ(store::open_existing(path, &opened, &why), store::OpenFailure::none) << why;
        EXPECT_EQ(store::format(opened), 1);
        store::close(&opened);
    } else
        ASSERT_TRUE(store::create_new(path, false, &why)) << why;
    // Both kinds are added even when their lists are empty; a failed ASSERT above has already
    // returned before this.
    add_records(path, store::Kind::plu, plus);
    add_records(path, store::Kind::promotion, promotions);
}

Contents read_store(const std::string &path)
{
    Contents contents;
    std::string why;
    store::Store opened;
    // A store that won't open fails the test and gives empty contents.
    if (store::open_existing(path, &opened, &why) != store::OpenFailure::none) {
        ADD_FAILURE() << why;
        return contents;
    }
    EXPECT_EQ(store::for_each_record(opened, store::Kind::plu,
                                     [&](const unsigned char *record) {
                                         // Keyed by the key digits, so a key seen twice keeps the
                                         // record visited last.
                                         contents.plus[key_digits(record)] = Bytes(record, record + plu::record_size);
                                     },
                                     &why),
              TL_OK)
        << why;
    EXPECT_EQ(store::for_each_record(opened, store::Kind::promotion,
                                     [&](const unsigned char *record) {
                                         contents.promotions.emplace_back(record, record + promo::record_size);
                                     },
                                     &why),
              TL_OK)
        << why;
    store::close(&opened);
    return contents;
}

std::vector<std::string> check_store(const std::string &path)
{
    std::string why;
    store::Store opened;
    // When the store won't open, the reason comes back as the only problem, so callers still see a
    // non-empty list.
    if (store::open_existing(path, &opened, &why) != store::OpenFailure::none)
        return {why};
    std::vector<std::string> problems = store::check(opened);
    store::close(&opened);
    return problems;
}

std::string timeless(const std::string &text)
{
    // Each 'd' matches one decimal digit and every other character must match itself.
    static const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    const auto time_at = [&](std::size_t at) {
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const char c = text[at + i];
            if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i])
                return false;
        }
        return true;
    };
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        // Checks that a whole time fits before calling time_at, which reads without bounds checks;
        // text that doesn't match is copied one character at a time.
        if (at + shape.size() <= text.size() && time_at(at)) {
            out += "TIME";
            at += shape.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

namespace {

const char *server_state()
{
    const char *state = std::getenv("TILLTEST_PG_STATE");
    // An empty value counts as unset.
    return state && state[0] ? state : nullptr;
}

bool writes_a_plu(const std::string &name)
{
    return name == "epludelete" || name == "epluinsert" || name == "epluwritepart";
}

} // namespace

// Expands once per operation in TILLLINK_OPERATIONS: an operation is on promotions when its record
// size is the promotion record size, and it writes when it is one of the three names above.
#define TEST_OPERATION(name, record_size) {#name, name, record_size == PROMO_RECORD_SIZE, writes_a_plu(#name)},
const std::vector<Op> all_ops = {TILLLINK_OPERATIONS(TEST_OPERATION)};
#undef TEST_OPERATION

const Op &op_named(const std::string &name)
{
    for (const Op &op : all_ops) {
        if (name == op.name)
            return op;
    }
    ADD_FAILURE() << "no operation is called " << name;
    // Returns the first operation after a failure so the caller still gets a reference to hold.
    return all_ops.front();
}

bool on_server()
{
    return server_state() != nullptr;
}

std::string server_socket(const std::string &state_file)
{
    std::string folder = read_file(state_file);
    // Trailing newlines are dropped, so a state file ending in a newline still gives a usable
    // folder.
    while (!folder.empty() && folder.back() == '\n')
        folder.pop_back();
    return folder.empty() ? folder : folder + "/socket";
}

std::string new_database(const std::string &state_file)
{
    // Counts databases made in this process; with the pid it gives each database a new name, such
    // as t4242_3.
    static int made = 0;
    const std::string socket = server_socket(state_file);
    if (socket.empty()) {
        ADD_FAILURE() << "no test server: " << state_file << " names none";
        return {};
    }
    const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++made);
    const std::string admin = "postgresql:///postgres?host=" + socket + "&user=tilltest";
    PGconn *connection = PQconnectdb(admin.c_str());
    // Creates the database while connected to the postgres database, since a connection can't be
    // made to a database that doesn't exist yet.
    PGresult *result = PQexec(connection, ("CREATE DATABASE " + name).c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    return "postgresql:///" + name + "?host=" + socket + "&user=tilltest";
}

void wait_until_idle(const std::string &store)
{
    if (!store::is_server_name(store))
        return;
    PGconn *connection = PQconnectdb(store.c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Clients only: the server's own workers (autovacuum) come and go.
        PGresult *result = PQexec(connection, "SELECT count(*) FROM pg_stat_activity "
                                              "WHERE datname = current_database() AND pid <> pg_backend_pid() "
                                              "AND backend_type = 'client backend'");
        // Treats a failed query as not idle, so errors keep the loop polling until the deadline.
        const bool idle = PQresultStatus(result) == PGRES_TUPLES_OK && std::atoi(PQgetvalue(result, 0, 0)) == 0;
        PQclear(result);
        if (idle)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "sessions still connected to " << store << " after 10 seconds";
            break;
        }
        // Polls every 10 ms until no other client session is left or 10 seconds have passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PQfinish(connection);
}

std::string new_store(const TempDir &dir)
{
    return on_server() ? new_database(server_state()) : dir.file("store.db");
}

RequestBlock plu_block(unsigned selector)
{
    // Zeroes the whole block before setting the mode and the 16-bit selector.
    RequestBlock block{};
    block.bytes[RB_MODE] = 1;
    request_set16(&block, RB_SELECTOR, selector);
    return block;
}

} // namespace tt
