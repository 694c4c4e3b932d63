// Little- and big-endian integer fields read from and written to byte
// buffers.  Records are fixed byte layouts; fields are never reached by
// casting a buffer to a struct.
#pragma once

#include <cstdint>

inline std::uint32_t get_le32(const unsigned char *at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

inline void put_le32(unsigned char *at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

// Signed view of a 32-bit little-endian field (two's complement).
inline std::int32_t get_le32_signed(const unsigned char *at)
{
    return static_cast<std::int32_t>(get_le32(at));
}

inline std::uint16_t get_le16(const unsigned char *at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

inline void put_le16(unsigned char *at, std::uint16_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

// 16-bit field stored high byte first.
inline std::uint16_t get_be16(const unsigned char *at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

inline void put_be16(unsigned char *at, std::uint16_t value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}
