// Helpers shared by the stress tests: running the tillstore tool, and
// whole reads and writes on pipes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace stress {

struct ProgramResult {
    int code = -1;      // exit status; -1 when it did not exit normally
    std::string output; // standard output and standard error together
};

// Runs the built tillstore with `--store store` and `args`.
ProgramResult run_tillstore(const std::string &store, const std::vector<std::string> &args);

// Starts the built tillstore with `--store store` and `args`, its output
// thrown away, without waiting; returns its pid.
int start_tillstore(const std::string &store, const std::vector<std::string> &args);

// The seed of a randomised test: STRESS_SEED when set (to repeat a run a
// failure names), else a new one.
unsigned test_seed();

// Reads exactly `size` bytes; false at end of file or on an error.
bool read_exact(int fd, void *buffer, std::size_t size);
// Writes all `size` bytes; false on an error.
bool write_exact(int fd, const void *buffer, std::size_t size);

} // namespace stress
