/*
 * Builds the benchmarks' test data from a record index alone, so equal indexes always give equal
 * bytes and text. The number helpers place stored, missing and new PLU numbers in one arithmetic
 * grid. plu_fields derives each PLU value once, and make_plu (binary record) and plu_csv_row (CSV
 * text) both use it, so the two forms agree. raw_line turns any record into a hex import line. The
 * index generators and plu_block supply seeded key orders and a ready request block.
 */
#include "bench_data.h"

#include "byte_fields.h"
#include "packed_digits.h"
#include "plu_record.h"
#include "promo_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

// Packs the decimal digits of `number`, zero-padded to `digits`.
void pack_decimal(std::uint64_t number, int digits, unsigned char *out)
{
    char text[32];
    // Zero-pads to `digits` places: number 7 with 4 digits gives "0007".
    std::snprintf(text, sizeof text, "%0*llu", digits, static_cast<unsigned long long>(number));
    pack_digits(text, out, digits);
}

void put_text(unsigned char *record, int offset, int room, const std::string &text)
{
    // Copies at most `room` bytes with no terminator; the callers zero the record first, so a
    // shorter text leaves zero padding behind it.
    std::memcpy(record + offset, text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(room)));
}

// One PLU's values, shared by the binary and CSV forms so both carry the same data.
struct PluFields {
    std::uint64_t number;
    unsigned department;
    std::string name;
    std::string name_in_pos;
    int price, day_qty, day_revenue, year_qty, year_revenue;
};

// Every value is a function of the index. For index 12: number 20000000000120, department 112,
// price 111, day_qty 5, day_revenue 555, year_qty 12, year_revenue 1332.
PluFields plu_fields(std::uint64_t index)
{
    PluFields f;
    f.number = stored_number(index);
    f.department = 100 + static_cast<unsigned>(index % 50);
    f.name = "Benchmark item " + std::to_string(index);
    f.name_in_pos = "ITEM " + std::to_string(index);
    // Price stays within 99..998 and year_qty within 0..999, so year_revenue is at most 997002,
    // well inside int.
    f.price = 99 + static_cast<int>(index % 900);
    f.day_qty = static_cast<int>(index % 7);
    f.day_revenue = f.day_qty * f.price;
    f.year_qty = static_cast<int>(index % 1000);
    f.year_revenue = f.year_qty * f.price;
    return f;
}

} // namespace

std::uint64_t stored_number(std::uint64_t index)
{
    return first_plu_number + 10 * index;
}

std::uint64_t missing_number(std::uint64_t index)
{
    // Lands halfway to the next stored number, so it is never a stored key.
    return stored_number(index) + 5;
}

std::uint64_t new_number(std::uint64_t index, unsigned round)
{
    // Skips 0 and 5, so a new number never equals a stored or missing one; `round` wraps every 8.
    static const unsigned offsets[] = {1, 2, 3, 4, 6, 7, 8, 9};
    return stored_number(index) + offsets[round % 8];
}

void pack_number(std::uint64_t number, unsigned char *out)
{
    pack_decimal(number, plu::plu_number_digits, out);
}

void make_plu(std::uint64_t index, unsigned char *record)
{
    const PluFields f = plu_fields(index);
    // Zeroing first leaves every field this function does not write at zero.
    std::memset(record, 0, plu::record_size);
    pack_number(f.number, record + plu::plu_number);
    pack_decimal(f.department, plu::department_digits, record + plu::department);
    put_text(record, plu::name, plu::name_size, f.name);
    put_text(record, plu::name_in_pos, plu::name_in_pos_size, f.name_in_pos);
    put_le32(record + plu::price, static_cast<std::uint32_t>(f.price));
    put_le32(record + plu::day_qty, static_cast<std::uint32_t>(f.day_qty));
    put_le32(record + plu::day_revenue, static_cast<std::uint32_t>(f.day_revenue));
    put_le32(record + plu::year_qty, static_cast<std::uint32_t>(f.year_qty));
    put_le32(record + plu::year_revenue, static_cast<std::uint32_t>(f.year_revenue));
}

void make_promotion(std::uint64_t index, unsigned char *record)
{
    // The type cycles through these three by index % 3.
    static const unsigned char types[] = {promo::REDUCTION, promo::OFFER, promo::PROMOTION};
    std::memset(record, 0, promo::record_size);
    pack_number(stored_number(index), record + promo::item_number);
    pack_decimal(260101, promo::date_digits, record + promo::start_date);
    pack_decimal(261231, promo::date_digits, record + promo::end_date);
    put_le32(record + promo::amount, static_cast<std::uint32_t>(100 + index % 500));
    char text[32];
    std::snprintf(text, sizeof text, "Deal %llu", static_cast<unsigned long long>(index));
    put_text(record, promo::description, promo::description_size, text);
    // Only the last three digits are kept: index 1234 gives "P234".
    std::snprintf(text, sizeof text, "P%03llu", static_cast<unsigned long long>(index % 1000));
    put_text(record, promo::promo_id, promo::promo_id_size, text);
    pack_decimal(1, promo::qty_digits, record + promo::std_price_qty);
    pack_decimal(2, promo::qty_digits, record + promo::msu_qty);
    record[promo::type_flags] = types[index % 3];
    // index % 30000 keeps the value inside 16 bits.
    put_be16(record + promo::offer_number, static_cast<std::uint16_t>(index % 30000));
    record[promo::active] = 1;
}

std::string raw_line(const unsigned char *record, int size)
{
    static const char digits[] = "0123456789ABCDEF";
    // Filled with '\n' so that, once the loop overwrites the first 2*size characters, the line
    // ends in a newline. Byte 0x3A becomes "3A".
    std::string line(static_cast<std::size_t>(size) * 2 + 1, '\n');
    for (int i = 0; i < size; ++i) {
        line[static_cast<std::size_t>(2 * i)] = digits[record[i] >> 4];
        line[static_cast<std::size_t>(2 * i + 1)] = digits[record[i] & 0x0F];
    }
    return line;
}

std::string plu_csv_header()
{
    return "plu_number,department,name,name_in_pos,price,insert_flag,second_price,new_field,"
           "day_qty,day_revenue,year_qty,year_revenue,new_fields_1,new_fields_2,new_fields_3,"
           "new_fields_4,new_fields_5\n";
}

std::string plu_csv_row(std::uint64_t index)
{
    const PluFields f = plu_fields(index);
    char row[256];
    // %014llu pads the number to 14 digits. The literal zero columns are CSV fields that make_plu
    // leaves zeroed.
    std::snprintf(row, sizeof row, "%014llu,%04u,%s,%s,%d,0,0,0,%d,%d,%d,%d,0,0,0,0,0\n",
                  static_cast<unsigned long long>(f.number), f.department, f.name.c_str(),
                  f.name_in_pos.c_str(), f.price, f.day_qty, f.day_revenue, f.year_qty, f.year_revenue);
    return row;
}

std::vector<std::uint64_t> random_indexes(std::uint64_t limit, std::size_t count, unsigned seed)
{
    std::mt19937_64 generator(seed);
    // `limit` must be at least 1 for the range 0..limit-1. The same seed always gives the same
    // sequence.
    std::uniform_int_distribution<std::uint64_t> pick(0, limit - 1);
    std::vector<std::uint64_t> out(count);
    for (std::uint64_t &index : out)
        index = pick(generator);
    return out;
}

std::vector<std::uint64_t> shuffled_indexes(std::uint64_t count, unsigned seed)
{
    std::vector<std::uint64_t> out(count);
    for (std::uint64_t i = 0; i < count; ++i)
        out[i] = i;
    // A seeded permutation: each index below `count` appears exactly once.
    std::shuffle(out.begin(), out.end(), std::mt19937_64(seed));
    return out;
}

RequestBlock plu_block()
{
    // Value-initialised, so every byte not set below is zero.
    RequestBlock block{};
    block.bytes[RB_MODE] = 1;
    request_set16(&block, RB_SELECTOR, PLU_SELECTOR);
    return block;
}

} // namespace bench
