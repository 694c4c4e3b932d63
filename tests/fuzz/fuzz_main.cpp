// libFuzzer's entry point for one fuzz case, chosen at build time with
// FUZZ_CASE (a function taking the input and returning what is wrong).
#include "fuzz_cases.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string wrong = FUZZ_CASE(data, size);
    if (!wrong.empty()) {
        std::fprintf(stderr, "fuzz case failed: %s\n", wrong.c_str());
        std::abort();
    }
    return 0;
}
