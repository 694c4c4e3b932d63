// Replays the fuzz cases' seed inputs and past findings (tests/fuzz/corpus
// and tests/fuzz/regressions, one folder a target) in every build, without
// libFuzzer.
#include "fuzz_cases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fuzz target's name, which also names its input folders, and its entry function, whose empty
// return means a pass.
struct Target {
    const char *name;
    std::string (*run)(const std::uint8_t *, std::size_t);
};

// The table is filled from fuzz_targets.inc, and the test suite runs once for each entry.
const Target targets[] = {
#include "fuzz_targets.inc"
};

std::vector<std::uint8_t> read_bytes(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    // An unreadable file gives an empty vector, which is still replayed as an empty input.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under tests/fuzz/<folder>/<target>/.
std::vector<fs::path> inputs(const char *folder, const char *target)
{
    std::vector<fs::path> files;
    const fs::path dir = fs::path(FUZZ_DIR) / folder / target;
    // A missing folder yields no files rather than an error; the count check below catches a
    // target with no inputs in either folder.
    if (fs::is_directory(dir)) {
        for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file())
                files.push_back(entry.path());
        }
    }
    return files;
}

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, SeedsAndPastFindingsPass)
{
    const Target &target = GetParam();
    std::size_t count = 0;
    for (const char *folder : {"corpus", "regressions"}) {
        for (const fs::path &file : inputs(folder, target.name)) {
            const std::vector<std::uint8_t> bytes = read_bytes(file);
            // Any nonempty failure string fails the test and is printed together with the input
            // file's path.
            EXPECT_EQ(target.run(bytes.data(), bytes.size()), "") << file;
            ++count;
        }
    }
    EXPECT_GT(count, 0u) << "no seed inputs for " << target.name;
}

// Each instance is named after its target, so a failure report shows which fuzz case it came from.
INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(targets),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
