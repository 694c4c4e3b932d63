/*
 * Lists every column of a PLU record and of a promotion record with its name, type, byte offset
 * and size, and converts a column between those record bytes and CSV text. of() and named() find
 * the Field for a kind or a column name. put() checks a text value against the field's type and
 * writes it into a record buffer, giving the reason in *why when it refuses; get() turns the
 * stored bytes back into text. Digit fields go through pack_digits and unpack_digits, numbers
 * through fixed-width byte stores after a range check, and type_flags through bit names joined by
 * '|'.
 */
#include "fields.h"

#include "byte_fields.h"
#include "hex_digits.h"
#include "packed_digits.h"
#include "plu_record.h"
#include "promo_record.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace fields {

namespace {

using store::Kind;

// The order here is the column order that of() hands out; the five new_fields words sit 4 bytes
// apart, starting at plu::new_fields.
constexpr Field plu_fields[] = {
    {"plu_number", Type::digits, plu::plu_number, plu::plu_number_digits},
    {"department", Type::digits, plu::department, plu::department_digits},
    {"name", Type::text, plu::name, plu::name_size},
    {"name_in_pos", Type::text, plu::name_in_pos, plu::name_in_pos_size},
    {"price", Type::int32, plu::price, 4},
    {"insert_flag", Type::uint8, plu::insert_flag, 1},
    {"second_price", Type::int32, plu::second_price, 4},
    {"new_field", Type::int32, plu::new_field, 4},
    {"day_qty", Type::int32, plu::day_qty, 4},
    {"day_revenue", Type::int32, plu::day_revenue, 4},
    {"year_qty", Type::int32, plu::year_qty, 4},
    {"year_revenue", Type::int32, plu::year_revenue, 4},
    {"new_fields_1", Type::int32, plu::new_fields + 0, 4},
    {"new_fields_2", Type::int32, plu::new_fields + 4, 4},
    {"new_fields_3", Type::int32, plu::new_fields + 8, 4},
    {"new_fields_4", Type::int32, plu::new_fields + 12, 4},
    {"new_fields_5", Type::int32, plu::new_fields + 16, 4},
};

constexpr Field promo_fields[] = {
    {"item_number", Type::digits, promo::item_number, promo::item_number_digits},
    {"start_date", Type::digits, promo::start_date, promo::date_digits},
    {"end_date", Type::digits, promo::end_date, promo::date_digits},
    {"amount", Type::uint32, promo::amount, 4},
    {"description", Type::text, promo::description, promo::description_size},
    {"promo_id", Type::text, promo::promo_id, promo::promo_id_size},
    {"std_price_qty", Type::digits, promo::std_price_qty, promo::qty_digits},
    {"msu_qty", Type::digits, promo::msu_qty, promo::qty_digits},
    {"type_flags", Type::flags, promo::type_flags, 1},
    {"offer_number", Type::int16_be, promo::offer_number, 2},
    {"active", Type::uint8, promo::active, 1},
    {"display_mark", Type::text, promo::display_mark, 1},
    {"min_purch_amt", Type::int32, promo::min_purch_amt, 4},
    {"min_purch_cc", Type::uint8, promo::min_purch_cc, 1},
};

struct FlagName {
    const char *name;
    unsigned char bit;
};

// The order of this table fixes the order in which format_flags writes the names.
constexpr FlagName flag_names[] = {
    {"REDUCTION", promo::REDUCTION}, {"OFFER", promo::OFFER}, {"PROMOTION", promo::PROMOTION},
    {"PERCENT", promo::PERCENT},     {"LQD", promo::LQD},
};

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// ---- numbers ----------------------------------------------------------

bool parse_whole(std::string_view text, long long low, long long high, long long *value, std::string *why)
{
    long long parsed = 0;
    const char *first = text.data();
    const char *last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, parsed);
    // from_chars takes no leading '+' or space, so "+5" and " 5" are not whole numbers; "12x"
    // fails because end stops before the x.
    if (text.empty() || error == std::errc::invalid_argument || end != last) {
        *why = quoted(text) + " is not a whole number";
        return false;
    }
    // A value too large for long long is also reported as out of range, since from_chars still
    // consumes all its digits; "300" for a uint8 gives out of range 0..255.
    if (error == std::errc::result_out_of_range || parsed < low || parsed > high) {
        *why = quoted(text) + " is out of range " + std::to_string(low) + ".." + std::to_string(high);
        return false;
    }
    *value = parsed;
    return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only a is upper-cased, and only ASCII letters, so b must already be in upper case, as
        // every flag name is.
        const char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

// ---- type_flags ---------------------------------------------------------

// One part of a type_flags value: a bit name, or a number in decimal or
// with a 0x prefix.
bool parse_flag_part(std::string_view part, unsigned *bits, std::string *why)
{
    for (const FlagName &flag : flag_names) {
        if (equal_ignoring_case(part, flag.name)) {
            *bits |= flag.bit;
            return true;
        }
    }
    int base = 10;
    std::string_view digits = part;
    // A bare "0x" has size 2 and stays in base 10, where from_chars stops after the 0, so the part
    // is refused.
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        digits = part.substr(2);
    }
    unsigned value = 0;
    const char *last = digits.data() + digits.size();
    const auto [end, error] = std::from_chars(digits.data(), last, value, base);
    if (digits.empty() || error != std::errc() || end != last || value > 0xFF) {
        *why = quoted(part) + " is neither a type name (REDUCTION OFFER PROMOTION PERCENT LQD) nor a number 0-255";
        return false;
    }
    *bits |= value;
    return true;
}

bool parse_flags(std::string_view text, unsigned char *out, std::string *why)
{
    unsigned bits = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        // When no bar follows, substr with npos takes the rest of the text; an empty part, as in
        // "OFFER|", is refused by parse_flag_part.
        const std::string_view part = text.substr(start, bar == std::string_view::npos ? bar : bar - start);
        if (!parse_flag_part(part, &bits, why))
            return false;
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
    *out = static_cast<unsigned char>(bits);
    return true;
}

std::string format_flags(unsigned char bits)
{
    std::string text;
    unsigned rest = bits;
    for (const FlagName &flag : flag_names) {
        if (rest & flag.bit) {
            // Names are joined by '|' in table order, and each named bit is cleared from rest so
            // that only the unnamed bits remain.
            text += text.empty() ? "" : "|";
            text += flag.name;
            rest &= ~static_cast<unsigned>(flag.bit);
        }
    }
    // A zero byte gives "0"; bits that no name covers follow the names as one two-digit hex
    // number, which parse_flag_part can read back.
    if (rest != 0 || text.empty()) {
        char number[8];
        std::snprintf(number, sizeof number, rest ? "0x%02X" : "0", rest);
        text += text.empty() ? "" : "|";
        text += number;
    }
    return text;
}

// ---- digits and text ----------------------------------------------------

bool put_digits(const Field &field, std::string_view value, unsigned char *record, std::string *why)
{
    if (value.size() > static_cast<std::size_t>(field.size)) {
        *why = quoted(value) + " has " + std::to_string(value.size()) + " digits, at most " +
               std::to_string(field.size) + " fit";
        return false;
    }
    for (char c : value) {
        if (hex_value(c) < 0) {
            *why = quoted(value) + " holds " + quoted(std::string_view(&c, 1)) + ", which is not a digit 0-9 or A-F";
            return false;
        }
    }
    // Shorter numbers are right-aligned with zeros, as the console pads a
    // typed PLU number.
    std::string padded(static_cast<std::size_t>(field.size) - value.size(), '0');
    padded += value;
    pack_digits(padded.c_str(), record + field.offset, field.size);
    return true;
}

bool put_text(const Field &field, std::string_view value, unsigned char *record, std::string *why)
{
    if (value.size() > static_cast<std::size_t>(field.size)) {
        *why = "text of " + std::to_string(value.size()) + " bytes, at most " + std::to_string(field.size) + " fit";
        return false;
    }
    if (value.find('\0') != std::string_view::npos) {
        *why = "text holds a zero byte";
        return false;
    }
    // Only the value's own bytes are written, and the rest of the field keeps what record already
    // held; get() reads text only up to the first zero byte.
    std::memcpy(record + field.offset, value.data(), value.size());
    return true;
}

// A number field: its range, and how it is stored.
bool put_number(const Field &field, std::string_view value, unsigned char *record, std::string *why)
{
    long long number = 0;
    unsigned char *at = record + field.offset;
    switch (field.type) {
    case Type::int32:
        // Each case checks the range that the stored width can hold, then stores the number; the
        // store gets the bit pattern, so -1 in an int32 field is passed as 0xFFFFFFFF.
        if (!parse_whole(value, INT32_MIN, INT32_MAX, &number, why))
            return false;
        put_le32(at, static_cast<std::uint32_t>(number));
        return true;
    case Type::uint32:
        if (!parse_whole(value, 0, UINT32_MAX, &number, why))
            return false;
        put_le32(at, static_cast<std::uint32_t>(number));
        return true;
    case Type::uint8:
        if (!parse_whole(value, 0, 255, &number, why))
            return false;
        *at = static_cast<unsigned char>(number);
        return true;
    case Type::int16_be:
        if (!parse_whole(value, INT16_MIN, INT16_MAX, &number, why))
            return false;
        put_be16(at, static_cast<std::uint16_t>(number));
        return true;
    default:
        return false;
    }
}

} // namespace

std::span<const Field> of(Kind kind)
{
    // Any kind other than plu gets the promotion columns.
    if (kind == Kind::plu)
        return plu_fields;
    return promo_fields;
}

const Field *named(Kind kind, std::string_view name)
{
    for (const Field &field : of(kind)) {
        // The match is exact and case-sensitive; nullptr means the kind has no column of that
        // name.
        if (name == field.name)
            return &field;
    }
    return nullptr;
}

bool put(const Field &field, std::string_view value, unsigned char *record, std::string *why)
{
    switch (field.type) {
    case Type::digits:
        return put_digits(field, value, record, why);
    case Type::text:
        return put_text(field, value, record, why);
    case Type::flags:
        // An empty value leaves a flags or number field as it was and succeeds, while an empty
        // digits value stores zero and an empty text value writes nothing.
        return value.empty() || parse_flags(value, record + field.offset, why);
    default:
        return value.empty() || put_number(field, value, record, why);
    }
}

std::string get(const Field &field, const unsigned char *record)
{
    const unsigned char *at = record + field.offset;
    switch (field.type) {
    case Type::digits: {
        // The string is sized to field.size characters, one per stored digit, and unpack_digits
        // writes into it.
        std::string text(static_cast<std::size_t>(field.size), '0');
        unpack_digits(text.data(), at, field.size);
        return text;
    }
    case Type::text: {
        const void *zero = std::memchr(at, 0, static_cast<std::size_t>(field.size));
        // A text field with no zero byte fills its whole size, so all field.size bytes are
        // returned.
        const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - at)
                                        : static_cast<std::size_t>(field.size);
        return std::string(reinterpret_cast<const char *>(at), length);
    }
    case Type::int32:
        return std::to_string(get_le32_signed(at));
    case Type::uint32:
        return std::to_string(get_le32(at));
    case Type::uint8:
        return std::to_string(at[0]);
    case Type::int16_be:
        // The 16 bits are cast to int16_t, so a value stored from -1 reads back as -1, not 65535.
        return std::to_string(static_cast<std::int16_t>(get_be16(at)));
    case Type::flags:
        return format_flags(at[0]);
    }
    // This is reached only for a type value outside the enumerators handled above.
    return std::string();
}

} // namespace fields
