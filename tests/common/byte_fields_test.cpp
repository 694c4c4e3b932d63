/*
 * Checks the byte-field helpers: 32-bit little-endian writes stay within their four bytes and read
 * back, all ones reads as -1 when signed, and 16-bit values round-trip in both byte orders.
 */
#include "byte_fields.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteFields, LittleEndian32RoundTripsAndKeepsNeighbours)
{
    // 0xAA and 0xBB guard the field's neighbours.
    unsigned char buf[6] = {0xAA, 0, 0, 0, 0, 0xBB};
    put_le32(buf + 1, 0x12345678u);
    EXPECT_EQ(buf[1], 0x78);
    EXPECT_EQ(buf[4], 0x12);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(buf[5], 0xBB);
    EXPECT_EQ(get_le32(buf + 1), 0x12345678u);
    put_le32(buf + 1, 0xFFFFFFFFu);
    EXPECT_EQ(get_le32_signed(buf + 1), -1);
}

TEST(ByteFields, SixteenBitBothOrders)
{
    unsigned char buf[2];
    put_le16(buf, 0x0102);
    EXPECT_EQ(buf[0], 0x02);
    EXPECT_EQ(get_le16(buf), 0x0102);
    put_be16(buf, 0x0102);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(get_be16(buf), 0x0102);
}

} // namespace
