// Which fields two records differ in: what a dry run and history list.
#include "record_diff.h"

#include "fields.h"
#include "plu_record.h"
#include "promo_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using store::Kind;

struct Setting {
    const char *field;
    const char *value;
};

struct DiffCase {
    const char *name;
    Kind kind;
    std::vector<Setting> before;
    std::vector<Setting> after;
    int stray_byte; // an offset no field shows, changed in `after`; -1 for none
    std::vector<std::string> changes; // "field before -> after", in export column order
};

std::vector<unsigned char> record_of(Kind kind, const std::vector<Setting> &settings)
{
    std::vector<unsigned char> record(static_cast<std::size_t>(store::record_size(kind)), 0);
    for (const Setting &setting : settings) {
        std::string why;
        EXPECT_TRUE(fields::put(*fields::named(kind, setting.field), setting.value, record.data(), &why)) << why;
    }
    return record;
}

const DiffCase diff_cases[] = {
    {"SameRecord", Kind::plu, {{"plu_number", "4011"}, {"price", "129"}}, {{"plu_number", "4011"}, {"price", "129"}},
     -1, {}},
    {"OnePrice", Kind::plu, {{"price", "129"}}, {{"price", "139"}}, -1, {"price 129 -> 139"}},
    {"InColumnOrderWhateverTheSetOrder", Kind::plu, {{"second_price", "1"}, {"name", "Limes"}},
     {{"second_price", "2"}, {"name", "Lemons"}}, -1, {"name Limes -> Lemons", "second_price 1 -> 2"}},
    {"AByteNoFieldShows", Kind::plu, {{"price", "5"}}, {{"price", "5"}}, plu::update_part_length + 1, {}},
    {"PromotionMark", Kind::promotion, {{"item_number", "12"}}, {{"item_number", "12"}, {"display_mark", "1"}}, -1,
     {"display_mark  -> 1"}},
};

class RecordDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(RecordDiff, ListsEachChangedFieldWithItsOldAndNewText)
{
    const DiffCase &c = GetParam();
    const std::vector<unsigned char> before = record_of(c.kind, c.before);
    std::vector<unsigned char> after = record_of(c.kind, c.after);
    if (c.stray_byte >= 0)
        after[static_cast<std::size_t>(c.stray_byte)] ^= 0xFF;
    std::vector<std::string> shown;
    for (const store::FieldChange &change : store::changed_fields(c.kind, before.data(), after.data()))
        shown.push_back(std::string(change.field->name) + " " + change.before + " -> " + change.after);
    EXPECT_EQ(shown, c.changes);
}

std::string case_name(const ::testing::TestParamInfo<DiffCase> &param_info)
{
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Records, RecordDiff, ::testing::ValuesIn(diff_cases), case_name);

} // namespace
