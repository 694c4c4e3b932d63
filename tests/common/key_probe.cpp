// Prints a prompt, waits for one key and prints what came back, as many
// times as its argument says.  Drives the key wait under test.
#include "console_key.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    const int waits = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 0; i < waits; ++i) {
        std::printf("wait>");
        std::printf("[%d]\n", wait_for_key());
    }
    return 0;
}
