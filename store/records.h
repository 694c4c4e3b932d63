// The two kinds of record a store keeps, their sizes, and a record as an
// import file gives it.
#pragma once

#include <string>
#include <vector>

namespace store {

enum class Kind { plu, promotion };

// 512 for a PLU, 128 for a promotion.
int record_size(Kind kind);
// "plu" or "promotions", as the tool's command line names the files.
const char *kind_name(Kind kind);

// A PLU key's bytes read as one big-endian number (56 bits, never
// negative): numbers order as the keys' bytes do.
long long plu_key_number(const unsigned char *key);

// One record as read from an import file, with the line it started on.
struct Record {
    int line = 0;
    std::vector<unsigned char> bytes;
};

// Where and why an import text cannot be read.
struct ParseError {
    int line = 0;
    std::string what;
};

} // namespace store
