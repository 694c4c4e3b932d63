/*
 * Compares two records of one kind field by field, as the text fields::get gives. Each differing
 * field is kept with both texts.
 */
#include "record_diff.h"

namespace store {

std::vector<FieldChange> changed_fields(Kind kind, const unsigned char *before, const unsigned char *after)
{
    std::vector<FieldChange> changes;
    for (const fields::Field &field : fields::of(kind)) {
        std::string old_value = fields::get(field, before);
        std::string new_value = fields::get(field, after);
        if (old_value != new_value)
            changes.push_back({&field, std::move(old_value), std::move(new_value)});
    }
    return changes;
}

} // namespace store
