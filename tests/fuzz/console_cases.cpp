/*
 * Checks the four readers of console_input.h against a model written here over the same bytes. Up
 * to four leading bytes form a schedule, and the rest is the text: one copy is opened as an
 * in-memory stream for the readers, and the model walks the same text. At each step a schedule
 * byte picks a reader and a word room, both read once, and compare_read checks the result, the
 * stream position and the value or stored word. The loop stops at the first difference, at the end
 * of input, or when reads outrun the text, and it returns that difference or an empty string.
 */
#include "fuzz_cases.h"

#include "console_input.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace fuzz {

namespace {

// The model's own character classes, taken from the C library (the C
// locale) rather than from the readers, so that a fault in theirs is not
// shared by the model.
bool is_space(int c)
{
    // at() returns EOF past the text, and EOF never counts as space.
    return c != EOF && std::isspace(c) != 0;
}

// memchr searches only the first `base` characters, and tolower lets upper-case letters match. For
// example, 'C' is 12 in base 16, while in base 10 it is outside the searched digits and gives -1.
int digit_value(int c, unsigned base)
{
    static constexpr char digits[] = "0123456789abcdef";
    if (c == EOF || c == 0)
        return -1;
    const void *at = std::memchr(digits, std::tolower(c), base);
    return at ? static_cast<int>(static_cast<const char *>(at) - digits) : -1;
}

// The readers as console_input.h describes them, over a string: `pos`
// moves past what a read consumes.
struct Model {
    std::string_view text;
    std::size_t pos = 0;

    // Bytes come back as 0 to 255, so a high byte is never negative and cannot equal EOF.
    int at(std::size_t i) const { return i < text.size() ? static_cast<unsigned char>(text[i]) : EOF; }

    bool skip_space()
    {
        while (pos < text.size() && is_space(at(pos)))
            ++pos;
        // False means only space (or nothing) remained, and number and word then report INPUT_END.
        return pos < text.size();
    }

    InputResult number(unsigned base, std::uint32_t *value)
    {
        *value = 0;
        if (!skip_space())
            return INPUT_END;
        const bool negative = at(pos) == '-';
        if (at(pos) == '+' || at(pos) == '-')
            ++pos;
        std::uint64_t total = 0;
        bool any_digit = false;
        // In hex, a leading '0' counts as a digit before an optional x or X, so "0x" alone reads
        // as 0.
        if (base == 16 && at(pos) == '0') {
            any_digit = true;
            ++pos;
            if (at(pos) == 'x' || at(pos) == 'X')
                ++pos;
        }
        // Digits stop at the first non-digit, which is not consumed. For example, "12ab" in base
        // 10 gives 12 and leaves pos at 'a'.
        for (int d; (d = digit_value(at(pos), base)) >= 0; ++pos) {
            total = total * base + static_cast<unsigned>(d);
            any_digit = true;
        }
        // With no digit, the rest of the word is consumed. For example, "+abc" in base 10 moves
        // pos past all four bytes.
        if (!any_digit) {
            while (pos < text.size() && !is_space(at(pos)))
                ++pos;
            return INPUT_NOT_NUMBER;
        }
        *value = static_cast<std::uint32_t>(negative ? 0 - total : total);
        return INPUT_OK;
    }

    InputResult word(std::size_t capacity, std::string *stored)
    {
        stored->clear();
        if (!skip_space())
            return INPUT_END;
        for (; pos < text.size() && !is_space(at(pos)); ++pos) {
            // At most capacity - 1 characters are kept, leaving room for a terminator, but the
            // whole word is consumed. For example, room 3 over "hello" keeps "he".
            if (stored->size() + 1 < capacity)
                *stored += text[pos];
        }
        return INPUT_OK;
    }
};

// The order must match reader_names, because choice % reader_count indexes both.
enum Reader { decimal, unsigned_decimal, hex, word, reader_count };
const char *const reader_names[reader_count] = {"read_decimal", "read_unsigned", "read_hex", "read_word"};

// One read by the reader and by the model; what differs, if anything.
std::string compare_read(FILE *in, Model *model, Reader reader, std::size_t capacity, bool *ended)
{
    InputResult got = INPUT_END;
    InputResult expected = INPUT_END;
    // On INPUT_NOT_NUMBER the model gives 0, so a reader that leaves this value untouched shows up
    // as a value difference.
    std::uint32_t value = 0xDEADBEEF;
    std::uint32_t model_value = 0;
    std::string stored;
    char buffer[32];
    // read_word's length can be at most 30, so a reader that never sets it fails the length
    // comparison.
    std::size_t length = 999;
    if (reader == decimal) {
        std::int32_t signed_value = 0;
        got = read_decimal(in, &signed_value);
        value = static_cast<std::uint32_t>(signed_value);
        expected = model->number(10, &model_value);
    } else if (reader == unsigned_decimal || reader == hex) {
        got = reader == hex ? read_hex(in, &value) : read_unsigned(in, &value);
        expected = model->number(reader == hex ? 16 : 10, &model_value);
    } else {
        got = read_word(in, buffer, capacity, &length);
        expected = model->word(capacity, &stored);
    }
    *ended = got == INPUT_END;
    std::string where = std::string(reader_names[reader]) + " at byte " + std::to_string(model->pos) + ": ";
    if (got != expected)
        return where + "result " + std::to_string(got) + ", expected " + std::to_string(expected);
    // The stream must have consumed exactly the bytes the model consumed, so the next read starts
    // at the same place.
    if (std::ftell(in) != static_cast<long>(model->pos))
        return where + "stream at " + std::to_string(std::ftell(in));
    if (reader != word && got != INPUT_END && value != model_value)
        return where + "value " + std::to_string(value) + ", expected " + std::to_string(model_value);
    if (reader == word && (length != stored.size() || buffer[length] != '\0' ||
                           std::string_view(buffer, length) != stored))
        return where + "word of " + std::to_string(length) + " characters differs";
    return {};
}

} // namespace

std::string console_input(const std::uint8_t *data, std::size_t size)
{
    // Text is non-empty only when size exceeds 4, so the loop always cycles through four schedule
    // bytes.
    const std::size_t schedule = size < 4 ? size : 4;
    const std::string_view text(reinterpret_cast<const char *>(data) + schedule, size - schedule);
    if (text.empty())
        return {};
    // The stream is opened read-only, so the cast does not let it write into the input.
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!in)
        return "fmemopen failed";
    Model model{text};
    std::string wrong;
    bool ended = false;
    // Every read that does not end consumes at least a byte.
    for (std::size_t step = 0; wrong.empty() && !ended; ++step) {
        // n bytes allow at most n consuming reads plus one ending read, so a step beyond n means
        // some read consumed nothing.
        if (step > text.size()) {
            wrong = "no end after " + std::to_string(step) + " reads";
            break;
        }
        const std::uint8_t choice = data[step % schedule];
        // The low two bits choose the reader, and the higher bits give a room of 1 to 31. For
        // example, 0x0B picks read_word (11 % 4 = 3) with room 1 + 2 = 3.
        const std::size_t capacity = 1 + (choice >> 2) % 31;
        wrong = compare_read(in, &model, static_cast<Reader>(choice % reader_count), capacity, &ended);
    }
    std::fclose(in);
    return wrong;
}

} // namespace fuzz
