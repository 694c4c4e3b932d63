// The console's numeric and word prompts on standard input.
#include "plutest.h"

#include "console_input.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Nothing more can be asked once standard input has ended, so the session
// ends as choice -1 would, without a further word.
[[noreturn]] void end_of_input()
{
    std::fflush(stdout);
    std::exit(0);
}

// What was printed must be on the screen before the program waits for the
// answer.
void before_read()
{
    std::fflush(stdout);
}

} // namespace

std::int32_t ask_decimal()
{
    std::int32_t value = 0;
    before_read();
    if (read_decimal(stdin, &value) == INPUT_END)
        end_of_input();
    return value;
}

std::uint32_t ask_unsigned()
{
    std::uint32_t value = 0;
    before_read();
    if (read_unsigned(stdin, &value) == INPUT_END)
        end_of_input();
    return value;
}

std::uint32_t ask_hex()
{
    std::uint32_t value = 0;
    before_read();
    if (read_hex(stdin, &value) == INPUT_END)
        end_of_input();
    return value;
}

std::size_t ask_word(char *word, std::size_t capacity)
{
    std::size_t length = 0;
    before_read();
    if (read_word(stdin, word, capacity, &length) == INPUT_END)
        end_of_input();
    return length;
}
