// The demo data that a new store may be filled with (data/demo_plu.csv and
// data/demo_promotions.csv, built into the code).
#pragma once

#include "records.h"

#include <string_view>

namespace store {

// The demo records of `kind`, as CSV text in the import format.
std::string_view demo_csv(Kind kind);

} // namespace store
