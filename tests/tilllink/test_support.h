// Helpers for the library's and the tool's tests: temporary folders,
// stores with known records, and running library calls in a child process.
//
// The library reads its environment and opens its store once per process,
// so every test that calls it does so in a forked child with the
// environment it needs.  The parent never calls the library.
#pragma once

#include "console_run.h"
#include "store.h"
#include "tilllink.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tt {

using Bytes = std::vector<unsigned char>;

// Temporary folders and whole-file reads and writes come from the console
// harness.
using ::TempDir;
using ::read_file;
using ::write_file;

// Environment changes for a child: a value, or nullopt to unset.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `body` in a forked child.  The child starts with no TILLLINK_*
// variables and with HOME and XDG_DATA_HOME inside `home` (so the real
// default store is never touched), then applies `env`.  GoogleTest
// assertions work in `body`; the child's failures fail the test.
// With `stderr_file`, the child's standard error goes to that file.
void in_child(const std::string &home, const Env &env, const std::function<void()> &body,
              const std::string &stderr_file = "");

// Starts the same kind of child without waiting; returns its pid.
int spawn_child(const std::string &home, const Env &env, const std::function<void()> &body);
// Waits for a child from spawn_child; true when it exited with 0.
bool child_succeeded(int pid);

// ---- stores on either backend -----------------------------------------------
//
// The library's contract tests run once against each backend: with
// TILLTEST_PG_STATE naming a running test server (tests/support/pg_server.sh),
// new_store() gives a new database on it; otherwise a file in the folder.

// Whether the tests run against the test server.
bool on_server();
// A name for a new store: `dir`'s store.db, or a new empty database.
std::string new_store(const TempDir &dir);
// The folder of the test server's socket (empty when there is none).
std::string server_socket(const std::string &state_file);
// A new empty database on the server whose state file is `state_file`, as a
// URI.
std::string new_database(const std::string &state_file);
// For a store on a server: waits (up to 10 seconds) until no session but
// the caller's is connected to its database, so that statements a killed
// client left under way have ended.  A store file needs no wait.
void wait_until_idle(const std::string &store);

// 14 hex digits as the 7 key bytes.
Bytes key_bytes(const std::string &digits);
// What a caller hands in: a PLU buffer holding the key, then a filler that
// no stored record has.
Bytes request_buffer(const std::string &digits);
// The 7 key bytes of a record as 14 digits.
std::string key_digits(const unsigned char *record);

// A 512-byte PLU record with the given key, every other byte derived from
// the key, so a record is whole exactly when it equals make_plu(its key).
Bytes make_plu(const std::string &digits);
// A 128-byte promotion whose description is `description`.
Bytes make_promotion(const std::string &item_digits, const std::string &description);

// Adds records to the store at `path` through the store module, as
// another process would.
void add_records(const std::string &path, store::Kind kind, const std::vector<Bytes> &records);

// Every entry of the journal of the store at `path`, as history gives them.
std::vector<store::JournalEntry> journal_entries(const std::string &path);

// An empty store of format 1, as the first release made them: a file, or
// the tables in the database a URI names.
void create_format1_store(const std::string &path);
// An empty store file of format 2, as the release before the compact
// journal made it (with the full journal).
void create_format2_file(const std::string &path);
// Whether create_store makes stores of format 1 (TILLTEST_FORMAT1=1), for
// running the contract tests on stores made by the first release.
bool format1_files();

// Creates an empty store at `path` holding `plus` and `promotions`.
void create_store(const std::string &path, const std::vector<Bytes> &plus,
                  const std::vector<Bytes> &promotions = {});

// A store's records: PLUs by key digits, promotions in file order.
struct Contents {
    std::map<std::string, Bytes> plus;
    std::vector<Bytes> promotions;
};
Contents read_store(const std::string &path);

// store::check on the file; empty when sound.
std::vector<std::string> check_store(const std::string &path);

bool file_exists(const std::string &path);

// `text` with each journal time (2026-12-12T10:30:05.123456Z), which
// differs from run to run, as TIME.
std::string timeless(const std::string &text);

// Names parameterised tests after their case's `name`.
struct ByName {
    template <typename Info>
    std::string operator()(const Info &param_info) const
    {
        return param_info.param.name;
    }
};

// One of the library's operations, as the tests call it.
struct Op {
    const char *name;
    Status (*call)(RequestBlock *, void *);
    bool promotions; // on the promotions file (128-byte records)
    bool writes;     // changes a PLU: delete, insert, write part
};

// Every operation, in tilllink.h's order.
extern const std::vector<Op> all_ops;
// The operation called `name`; the test fails without one.
const Op &op_named(const std::string &name);

// A request block as the PLU console sets it up.
RequestBlock plu_block(unsigned selector = PLU_SELECTOR);

} // namespace tt
