/*
 * Fuzzes print_promotion on a record-sized heap buffer filled from the input, zero-padded or
 * truncated. The call runs with all four switches on and standard output discarded. Afterwards, no
 * byte may change except the display mark. That mark must become '1' exactly when the call reports
 * the record as selected and its type flags name a promotion, reduction or offer block; otherwise
 * it must keep its old value.
 */
#include "fuzz_cases.h"

#include "output_sink.h"
#include "promo_record.h"
#include "show_promotion.h"

#include <algorithm>
#include <memory>

namespace fuzz {

std::string show_promotion(const std::uint8_t *data, std::size_t size)
{
    // Exactly 128 bytes on the heap, so a read past the record is caught.
    const auto record = std::make_unique<unsigned char[]>(promo::record_size);
    std::fill_n(record.get(), promo::record_size, 0);
    std::copy_n(data, std::min<std::size_t>(size, promo::record_size), record.get());
    unsigned char before[promo::record_size];
    std::copy_n(record.get(), promo::record_size, before);

    bool selected = false;
    {
        OutputSink sink;
        selected = print_promotion(record.get(), SwitchSet{true, true, true, true});
    }
    // The type is read from the saved copy so that the block test does not depend on anything the
    // call wrote.
    const unsigned char type = before[promo::type_flags];
    const bool has_block = type & (promo::PROMOTION | promo::REDUCTION | promo::OFFER);
    // The display mark is the only byte the call may write, so it is skipped here and checked
    // separately below.
    for (int i = 0; i < promo::record_size; ++i) {
        if (i != promo::display_mark && record[i] != before[i])
            return "byte " + std::to_string(i) + " of the record changed";
    }
    if (selected && has_block && record[promo::display_mark] != '1')
        return "a record shown in a block is not marked as displayed";
    if (!(selected && has_block) && record[promo::display_mark] != before[promo::display_mark])
        return "a record not shown was marked as displayed";
    return {};
}

} // namespace fuzz
