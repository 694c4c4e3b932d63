// Which named fields of two records of a kind differ, with their values
// before and after as text: what a dry run lists and what history shows.
#pragma once

#include "fields.h"
#include "records.h"

#include <string>
#include <vector>

namespace store {

struct FieldChange {
    const fields::Field *field;
    std::string before;
    std::string after;
};

// The fields of `kind` whose values differ between `before` and `after`,
// in export column order; empty when no named field differs (bytes no
// field shows may still differ).
std::vector<FieldChange> changed_fields(Kind kind, const unsigned char *before, const unsigned char *after);

} // namespace store
