// The benchmarks' made-up data: PLU and promotion records that depend only
// on their index, so every run and every program makes the same ones.
//
// PLU number of record i is 20000000000000 + 10i.  The nine numbers after
// each are never in a store: the fifth serves as a missing key, the others
// as new keys for inserts.
#pragma once

#include "tilllink.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bench {

constexpr std::uint64_t first_plu_number = 20000000000000ULL;

// The PLU number of stored record `index`, and the missing one after it.
std::uint64_t stored_number(std::uint64_t index);
std::uint64_t missing_number(std::uint64_t index);
// New number `round` (0-7) after stored record `index`.
std::uint64_t new_number(std::uint64_t index, unsigned round);

// Packs a PLU number into the 7-byte key at `out`.
void pack_number(std::uint64_t number, unsigned char *out);

// Fills the 512-byte PLU record and the 128-byte promotion record.
void make_plu(std::uint64_t index, unsigned char *record);
void make_promotion(std::uint64_t index, unsigned char *record);

// The same records as import lines: raw hex, and CSV (with its header).
std::string raw_line(const unsigned char *record, int size);
std::string plu_csv_header();
std::string plu_csv_row(std::uint64_t index);

// A request block as the PLU console sets it up.
RequestBlock plu_block();

// `count` indexes below `limit`, uniformly at random (fixed seed).
std::vector<std::uint64_t> random_indexes(std::uint64_t limit, std::size_t count, unsigned seed);

// 0 .. count-1 in random order (fixed seed).
std::vector<std::uint64_t> shuffled_indexes(std::uint64_t count, unsigned seed);

} // namespace bench
