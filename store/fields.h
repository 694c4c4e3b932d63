// The named fields of PLU and promotion records, as the import and export
// formats give them, and their values as text.
#pragma once

#include "records.h"

#include <span>
#include <string>
#include <string_view>

namespace fields {

enum class Type {
    digits,   // packed digits; size is the number of digits
    text,     // bytes up to a zero byte; size is the room in the record
    int32,    // 32-bit little-endian, signed
    uint32,   // 32-bit little-endian, unsigned
    uint8,    // one byte, 0-255
    int16_be, // 16-bit high byte first, signed
    flags     // promotion type bits, by name or number
};

struct Field {
    const char *name;
    Type type;
    int offset;
    int size;
};

// The bytes a field takes in the record (two digits a byte for packed
// digits).
constexpr int byte_size(const Field &field)
{
    return field.type == Type::digits ? (field.size + 1) / 2 : field.size;
}

// Every field of a kind of record, in export column order.
std::span<const Field> of(store::Kind kind);

// The field called `name`, or null.
const Field *named(store::Kind kind, std::string_view name);

// Stores `value` into the field of `record`.  An empty value leaves a
// number field as it is.  On a bad value returns false with the reason.
bool put(const Field &field, std::string_view value, unsigned char *record, std::string *why);

// The field's value as text, in the form put() reads.
std::string get(const Field &field, const unsigned char *record);

} // namespace fields
