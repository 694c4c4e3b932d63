#include "fuzz_cases.h"

#include "iso_time.h"
#include "store_map.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace fuzz {

namespace {

std::string_view text_of(const std::uint8_t *data, std::size_t size)
{
    return {reinterpret_cast<const char *>(data), size};
}

// The shape format_time writes: 2026-12-12T10:30:00.123456Z, the year
// with four digits or more, a minus for years before 0.
bool formatted_as_written(const std::string &text)
{
    constexpr std::string_view tail = "-dd-ddTdd:dd:dd.ddddddZ";
    if (text.size() < tail.size() + 4)
        return false;
    const std::size_t year_end = text.size() - tail.size();
    for (std::size_t i = text[0] == '-' ? 1 : 0; i < year_end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char c = text[year_end + i];
        if (tail[i] == 'd' ? (c < '0' || c > '9') : c != tail[i])
            return false;
    }
    return true;
}

// White space as the map has it (a form feed is part of a name).
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string iso_time(const std::uint8_t *data, std::size_t size)
{
    store::Micros at = 0;
    std::string why;
    if (!store::parse_time(text_of(data, size), &at, &why))
        return why.empty() ? "a time refused without a reason" : "";
    if (at < store::earliest_time || at > store::latest_time)
        return "a time read outside the range: " + std::to_string(at);
    // An offset may take a time a day past the years 0000-9999, which
    // format_time does not write in the form read (no journal entry is
    // dated there).
    constexpr store::Micros year_0 = -62167219200000000LL;     // 0000-01-01T00:00Z
    constexpr store::Micros year_10000 = 253402300800000000LL; // 10000-01-01T00:00Z
    if (at < year_0 || at >= year_10000)
        return {};
    const std::string written = store::format_time(at);
    if (!formatted_as_written(written))
        return "a time written as '" + written + "'";
    store::Micros again = 0;
    if (!store::parse_time(written, &again, &why) || again != at)
        return "'" + written + "' does not read back as " + std::to_string(at);
    return {};
}

std::string pc_map(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text = text_of(data, size);
    store::StoreMap map;
    map.file = "map";
    store::parse_map(text, &map);
    if (!map.error.empty()) {
        const long lines = std::count(text.begin(), text.end(), '\n') + 1;
        const std::size_t colon = map.error.find(':', 4);
        if (!map.error.starts_with("map:") || colon == std::string::npos)
            return "an error without its place: " + map.error;
        const long line = std::atol(map.error.substr(4, colon - 4).c_str());
        if (line < 1 || line > lines || map.error.size() <= colon + 2)
            return "an error on no line of the map: " + map.error;
        return {};
    }
    // Each store named as one word of the line, and the map written out
    // again reads back the same.
    std::string written;
    for (int pc = 0; pc < store::pc_numbers; ++pc) {
        const std::string &name = map.names[pc];
        if (name.empty())
            continue;
        if (blank(name.front()) || blank(name.back()) || name.find('\n') != std::string::npos)
            return "PC number " + std::to_string(pc) + " reaches '" + name + "'";
        written += std::to_string(pc) + " " + name + "\n";
    }
    store::StoreMap again;
    again.file = "map";
    store::parse_map(written, &again);
    if (!again.error.empty())
        return "the map written out does not read: " + again.error;
    for (int pc = 0; pc < store::pc_numbers; ++pc) {
        if (again.names[pc] != map.names[pc])
            return "PC number " + std::to_string(pc) + " reads back as '" + again.names[pc] + "'";
    }
    return {};
}

} // namespace fuzz
