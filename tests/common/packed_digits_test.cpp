/*
 * Checks pack_digits and unpack_digits against tables. Packing turns two characters into one byte,
 * high nibble first, and drops an odd last character. It subtracts 7 from codes 'A' through 0x7F
 * and keeps the low four bits. Unpacking writes exactly count characters as upper-case hex. A
 * guard byte after each output catches writes past the end.
 */
#include "packed_digits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PackCase {
    std::string text;
    std::vector<unsigned char> packed;
};

class PackDigits : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackDigits, PacksTwoCharactersPerByte)
{
    const PackCase &c = GetParam();
    // The extra byte, preset to 0xEE, must come back untouched: count characters fill only count/2
    // bytes.
    std::vector<unsigned char> out(c.packed.size() + 1, 0xEE);  // one guard byte
    pack_digits(c.text.data(), out.data(), static_cast<int>(c.text.size()));
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end() - 1), c.packed);
    EXPECT_EQ(out.back(), 0xEE) << "wrote past count/2 bytes";
}

// Nibbles trace as code minus 7 from 'A' up, then the low four bits: 'A' is 0x41, minus 7 is 0x3A,
// nibble A; 'a' is 0x61, minus 7 is 0x5A, nibble A too.
INSTANTIATE_TEST_SUITE_P(
    Table, PackDigits,
    ::testing::Values(
        PackCase{"00000000000123", {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23}},
        PackCase{"00000000000ABC", {0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xBC}},
        PackCase{"00000000000abc", {0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xBC}},  // lower case too
        PackCase{"0123456789ABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        PackCase{"12G0", {0x12, 0x00}},      // 'G' - 7 = 0x40, nibble 0
        PackCase{"123", {0x12}},             // odd count: last character ignored
        PackCase{"1", {}},
        PackCase{" !", {0x01}},              // codes below 'A' are taken as they are, mod 16
        PackCase{"\x80\xFF", {0x0F}},        // 0x80 and above are negative: not adjusted
        PackCase{"zZ", {0x33}}               // 'z'-7=0x73, 'Z'-7=0x53
        ));

struct UnpackCase {
    std::vector<unsigned char> packed;
    int count;
    std::string text;
};

class UnpackDigits : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackDigits, WritesExactlyCountCharacters)
{
    const UnpackCase &c = GetParam();
    // One '#' longer than the expected text, so the last character shows whether unpack wrote past
    // count.
    std::string out(c.text.size() + 1, '#');  // one guard character, no terminator added
    unpack_digits(out.data(), c.packed.data(), c.count);
    EXPECT_EQ(out.substr(0, c.text.size()), c.text);
    EXPECT_EQ(out.back(), '#') << "wrote past count characters";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnpackDigits,
    ::testing::Values(
        UnpackCase{{0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23}, 14, "00000000000123"},
        UnpackCase{{0x09, 0x5F}, 4, "095F"},
        UnpackCase{{0xAB, 0xCD, 0xEF}, 6, "ABCDEF"},
        UnpackCase{{0xFF, 0xFF}, 4, "FFFF"},
        UnpackCase{{0x12, 0x34}, 3, "123"},  // odd count ends on a high nibble
        UnpackCase{{0x12}, 0, ""}));

// Exact only for upper case: lower-case letters pack to the same nibbles but unpack as upper case.
TEST(PackedDigits, RoundTripOfUpperCaseHexIsExact)
{
    const std::string key = "0123456789ABCD";
    unsigned char packed[7];
    char text[14];
    pack_digits(key.data(), packed, 14);
    unpack_digits(text, packed, 14);
    EXPECT_EQ(std::string(text, 14), key);
}

} // namespace
