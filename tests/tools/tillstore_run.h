// Running the built tillstore in the tool's tests.
#pragma once

#include "test_support.h"

#include <optional>
#include <string>
#include <vector>

namespace tillstore_run {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs tillstore with `args`, feeding `input` on standard input.  HOME,
// XDG_DATA_HOME and XDG_CONFIG_HOME point into `dir` (so the PC-number map
// is dir/config/tilllink/map), TILLLINK_MAP is unset, and TILLLINK_STORE
// is unset unless `store_variable` is given.
Result tillstore(const tt::TempDir &dir, const std::vector<std::string> &args, const std::string &input = "",
                 const std::optional<std::string> &store_variable = std::nullopt);

// In a child process: runs tillstore with `args` in the environment
// tillstore() gives it, on the standard streams the child has.
[[noreturn]] void exec_tillstore(const tt::TempDir &dir, const std::vector<std::string> &args,
                                 const std::optional<std::string> &store_variable = std::nullopt);

// `args` after --store STORE.
std::vector<std::string> with_store(const std::string &store, std::vector<std::string> args);

std::size_t line_count(const std::string &text);

// A new store (tt::new_store) with one PLU and one promotion.
std::string seeded_store(const tt::TempDir &dir);

// Makes a store of format 1 at `store` (a file or a database) holding
// keys at both ends of the order and between, and promotions marked and
// not: 6 PLUs, 3 promotions.
void make_format1_store(const std::string &store);

// Changes two fields of each of full_store's three PLUs and adds one:
// second_price,plu_number,price.
extern const char price_file[];

// A new store (tt::new_store) holding three PLUs whose every field is set,
// for updates to change a few of, imported by "tillstore import plu -".
std::string full_store(const tt::TempDir &dir);

// The time of each transaction in the store's journal, oldest first, as
// history --csv gives it.
std::vector<std::string> transaction_times(const tt::TempDir &dir, const std::string &store);

// Everything the store holds, byte for byte: its records and its journal.
std::string raw_dump(const tt::TempDir &dir, const std::string &store);

} // namespace tillstore_run
