// What tillstore's commands share: the command line as parsed, the exit
// statuses, and the helpers every command uses.  tillstore.cpp holds the
// command table; each command family has a file of its own.
#pragma once

#include "store.h"

#include <string>
#include <vector>

namespace tillstore {

using store::Kind;

enum Option : unsigned {
    option_demo = 1,
    option_raw = 2,
    option_update = 4,
    option_dry_run = 8,
    option_replace = 16,
    option_csv = 32,
    option_since = 64, // options that take a value (a TIME, or the separator)
    option_until = 128,
    option_before = 256,
    option_separator = 512,
    option_svg = 1024,
    option_progress = 2048, // these two apply to every command
    option_no_progress = 4096,
};

struct Invocation {
    std::string store_path;
    bool store_given = false;
    int pc = -1; // --pc N: the store PC number N reaches
    unsigned options = 0;
    std::string since, until, before; // the TIMEs of --since, --until and --before
    std::string separator_given;      // --separator's value, as given
    char separator = 0;               // and as read: ',', ';' or '\t'; 0 when not given
    bool help = false;
    bool version = false;
    std::vector<std::string> args; // the command, then its arguments
};

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// ---- helpers (helpers.cpp) -------------------------------------------------------

// Says what is wrong with the command line and how to get help; gives 2.
int usage_error(const std::string &what, const char *command = nullptr);
// Says why the command failed; gives 1.
int failure(const std::string &what);
// The store the command works on: --store, else $TILLLINK_STORE, else the
// per-user default.
std::string store_path(const Invocation &invocation);
// plu or promotions.
bool parse_kind(const std::string &text, Kind *kind);
// Opens the command's store: 0, or the exit status once it has said why
// it cannot.
int open_store(const Invocation &invocation, store::Store *opened);
// Where a command's changes come from, for the store's journal: the
// command as given, without --dry-run (a dry run is never journaled).
std::string source_of(const Invocation &invocation);
// Ends a command that writes what it reads from the store to standard
// output: closes the store, and gives the exit status, having said why the
// read failed or `what` could not be written.
int end_output(store::Store *opened, Status status, const std::string &why, const char *what);
// The CSV separator an output is written with: --separator's, else a
// comma.
char output_separator(const Invocation &invocation);
// The PLU number of a PLU record, as text.
std::string plu_number(const unsigned char *record);

// ---- the commands, one file a family -----------------------------------------------

int run_init(const Invocation &invocation);    // init.cpp
int run_import(const Invocation &invocation);  // import_delete.cpp
int run_delete(const Invocation &invocation);  // import_delete.cpp
int run_export(const Invocation &invocation);  // export_copy.cpp
int run_copy(const Invocation &invocation);    // export_copy.cpp
int run_check(const Invocation &invocation);   // check_upgrade.cpp
int run_upgrade(const Invocation &invocation); // check_upgrade.cpp
int run_history(const Invocation &invocation); // history_prune.cpp
int run_prune(const Invocation &invocation);   // history_prune.cpp
int run_map(const Invocation &invocation);     // map.cpp

} // namespace tillstore
