// plutest's printout, show_plu, on an arbitrary record in the program's
// buffer.
#include "fuzz_cases.h"

#include "output_sink.h"
#include "plutest.h"

#include <algorithm>
#include <cstring>

namespace fuzz {

std::string show_plu(const std::uint8_t *data, std::size_t size)
{
    std::fill_n(plu_buffer, PLU_RECORD_SIZE, 0);
    std::copy_n(data, std::min<std::size_t>(size, PLU_RECORD_SIZE), plu_buffer);
    unsigned char before[PLU_RECORD_SIZE];
    std::memcpy(before, plu_buffer, sizeof before);
    {
        OutputSink sink;
        ::show_plu();
    }
    if (std::memcmp(before, plu_buffer, sizeof before) != 0)
        return "show_plu changed the record";
    return {};
}

} // namespace fuzz
