// The number and word reader on its own, fed from memory.
#include "console_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// A stream over a copy of `text`, closed at the end of the test.
class Input {
public:
    // The constructor keeps its own copy of the text because fmemopen reads straight from that
    // buffer. An empty text is served from /dev/null instead, so the stream starts at end-of-file
    // rather than being opened over a zero-size buffer.
    explicit Input(const std::string &text) : text_(text)
    {
        stream_ = text_.empty() ? std::fopen("/dev/null", "r") : fmemopen(text_.data(), text_.size(), "r");
    }
    // The destructor closes the stream. Copying is deleted below because two copies would both
    // fclose the same FILE.
    ~Input() { std::fclose(stream_); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    FILE *get() const { return stream_; }

    // rest drains every byte left after a read_* call, zero bytes included, so a test can check
    // exactly how much the reader consumed. Afterwards the stream is at end-of-file.
    std::string rest() const
    {
        std::string left;
        for (int c; (c = std::getc(stream_)) != EOF;)
            left += static_cast<char>(c);
        return left;
    }

private:
    std::string text_;
    FILE *stream_;
};

// Each case gives the input text, the expected result code and value, and the bytes that must
// still be unread afterwards.
struct DecimalCase {
    std::string text;
    InputResult result;
    std::int32_t value;
    std::string rest;
};

// PrintTo lets gtest name a failing case by its input text, quoted so that leading and trailing
// white space shows.
void PrintTo(const DecimalCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class Decimal : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(Decimal, ReadsLikeScanfWithDefinedOverflowAndSkipsNonNumbers)
{
    const DecimalCase &c = GetParam();
    Input in(c.text);
    // The output starts at 12345, so cases that expect 0 prove the reader writes the output on
    // INPUT_NOT_NUMBER and INPUT_END too.
    std::int32_t value = 12345;
    EXPECT_EQ(read_decimal(in.get(), &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(in.rest(), c.rest);
}

// Values wrap modulo 2^32 rather than failing. "4294967316" is 2^32 + 20 and gives 20, and 500
// nines are 10^500 - 1, which is -1 modulo 2^32. A word that is not a number is skipped up to the
// next white space but leaves that white space, as "--5" (all consumed) and "- 5" (" 5" left)
// show. There is no hex prefix: "0x10" gives 0 and leaves "x10".
INSTANTIATE_TEST_SUITE_P(
    Cases, Decimal,
    ::testing::Values(DecimalCase{"20\n", INPUT_OK, 20, "\n"}, DecimalCase{"  \n\t-1 x", INPUT_OK, -1, " x"},
                      DecimalCase{"+7", INPUT_OK, 7, ""}, DecimalCase{"12abc", INPUT_OK, 12, "abc"},
                      DecimalCase{"2147483647", INPUT_OK, 2147483647, ""},
                      DecimalCase{"2147483648", INPUT_OK, -2147483647 - 1, ""},
                      DecimalCase{"4294967296", INPUT_OK, 0, ""}, DecimalCase{"4294967316", INPUT_OK, 20, ""},
                      DecimalCase{"-4294967297", INPUT_OK, -1, ""},
                      DecimalCase{"18446744073709551617", INPUT_OK, 1, ""},  // 2^64 + 1
                      DecimalCase{std::string(500, '9') + " 5", INPUT_OK, -1, " 5"},
                      DecimalCase{"abc 5", INPUT_NOT_NUMBER, 0, " 5"}, DecimalCase{"-x\n5", INPUT_NOT_NUMBER, 0, "\n5"},
                      DecimalCase{"- 5", INPUT_NOT_NUMBER, 0, " 5"}, DecimalCase{"--5", INPUT_NOT_NUMBER, 0, ""},
                      DecimalCase{"0x10", INPUT_OK, 0, "x10"}, DecimalCase{"", INPUT_END, 0, ""},
                      DecimalCase{" \n\v\f\r\t", INPUT_END, 0, ""}, DecimalCase{"-", INPUT_NOT_NUMBER, 0, ""}));

// Successive reads on one stream each take the next word. -1 and 4294967295 both give all bits
// set, 2^32 wraps to 0, "x" gives INPUT_NOT_NUMBER with 0 stored, and the empty rest gives
// INPUT_END.
TEST(Unsigned, MinusOneIsAllBitsSet)
{
    Input in("-1 4294967295 4294967296 x");
    std::uint32_t v = 0;
    EXPECT_EQ(read_unsigned(in.get(), &v), INPUT_OK);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(read_unsigned(in.get(), &v), INPUT_OK);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(read_unsigned(in.get(), &v), INPUT_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(read_unsigned(in.get(), &v), INPUT_NOT_NUMBER);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(read_unsigned(in.get(), &v), INPUT_END);
}

struct HexCase {
    std::string text;
    InputResult result;
    std::uint32_t value;
    std::string rest;
};

void PrintTo(const HexCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class Hex : public ::testing::TestWithParam<HexCase> {};

TEST_P(Hex, ReadsHexDigitsWithAnOptionalPrefix)
{
    const HexCase &c = GetParam();
    Input in(c.text);
    // As in the decimal test, 12345 makes every case prove the output is written.
    std::uint32_t value = 12345;
    EXPECT_EQ(read_hex(in.get(), &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(in.rest(), c.rest);
}

// Each digit shifts the value left by four bits, so "123456789" loses its top digit and keeps
// 0x23456789. Unlike decimal, a bad character after digits stops the read and is left unread
// ("12g4" leaves "g4"). "0xg" consumes the prefix and still returns OK with 0.
INSTANTIATE_TEST_SUITE_P(Cases, Hex,
                         ::testing::Values(HexCase{"095f", INPUT_OK, 0x095F, ""}, HexCase{"ABCDE ", INPUT_OK, 0xABCDE, " "},
                                           HexCase{"0x1f", INPUT_OK, 0x1F, ""}, HexCase{"0X1F", INPUT_OK, 0x1F, ""},
                                           HexCase{"0xg", INPUT_OK, 0, "g"}, HexCase{"-1", INPUT_OK, 0xFFFFFFFFu, ""},
                                           HexCase{"-100", INPUT_OK, 0xFFFFFF00u, ""},
                                           HexCase{"123456789", INPUT_OK, 0x23456789u, ""},
                                           HexCase{"ffffffff", INPUT_OK, 0xFFFFFFFFu, ""},
                                           HexCase{"xyz 1", INPUT_NOT_NUMBER, 0, " 1"},
                                           HexCase{"12g4", INPUT_OK, 0x12, "g4"}, HexCase{"", INPUT_END, 0, ""}));

// A 15-byte buffer holds 14 characters plus the zero byte, and length reports the 14 stored
// characters, not the 10000 read. The rest of the word is consumed, but the newline after it is
// left.
TEST(Word, KeepsTheFirstCharactersAndConsumesTheWholeWord)
{
    Input in("  " + std::string(10000, 'w') + "\nnext");
    char word[15];
    std::size_t length = 99;
    EXPECT_EQ(read_word(in.get(), word, sizeof word, &length), INPUT_OK);
    EXPECT_EQ(length, 14u);
    EXPECT_EQ(std::string(word), std::string(14, 'w'));
    EXPECT_EQ(in.rest(), "\nnext");
}

// A tab separates words. At end of input the reader returns INPUT_END, sets the length to 0 and
// empties the buffer.
TEST(Word, AShortWordAndTheEnd)
{
    Input in("ab\tcd");
    char word[4];
    std::size_t length = 0;
    EXPECT_EQ(read_word(in.get(), word, sizeof word, &length), INPUT_OK);
    EXPECT_EQ(std::string(word), "ab");
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(read_word(in.get(), word, sizeof word, &length), INPUT_OK);
    EXPECT_EQ(std::string(word), "cd");
    EXPECT_EQ(read_word(in.get(), word, sizeof word, &length), INPUT_END);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(word[0], '\0');
}

// With room for only the terminator, no character is stored, yet the whole word "abc" is still
// consumed.
TEST(Word, ACapacityOfOneStoresOnlyTheZeroByte)
{
    Input in("abc def");
    char word[1] = {'x'};
    std::size_t length = 9;
    EXPECT_EQ(read_word(in.get(), word, sizeof word, &length), INPUT_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(word[0], '\0');
    EXPECT_EQ(in.rest(), " def");
}

TEST(Word, BytesAbove127AndZeroBytesArePartOfTheWord)
{
    // The explicit length 8 keeps the embedded zero byte, which a plain string literal constructor
    // would stop at.
    const std::string text("\xe9t\xc3\xa9\0z y", 8);
    Input in(text);
    char word[16];
    std::size_t length = 0;
    EXPECT_EQ(read_word(in.get(), word, sizeof word, &length), INPUT_OK);
    EXPECT_EQ(length, 6u);
    // The comparison uses the reported length, because strlen-style reading of word would stop at
    // the zero byte.
    EXPECT_EQ(std::string(word, length), std::string("\xe9t\xc3\xa9\0z", 6));
}

} // namespace
