/*
 * Finds which store each PC number uses. map_file locates the map: the TILLLINK_MAP variable
 * first, then an XDG config path used only when it exists, else none. load_map reads the file
 * whole and parse_map fills one name per PC, stopping at the first bad line with a "file:line:
 * reason" error. resolve then answers for one PC: a map error fails every lookup, a mapped name
 * wins, and PC 0, or any PC when there is no map, falls back to default_store.
 */
#include "store_map.h"

#include "store.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// One entry line; false with why when it is not PC-NUMBER STORE.
bool parse_entry(std::string_view line, int *pc, std::string *name, std::string *why)
{
    std::size_t end = 0;
    while (end < line.size() && !is_blank(line[end]))
        ++end;
    const std::string_view number = line.substr(0, end);
    // The stop check rejects trailing junk such as "12x"; from_chars takes no leading '+'.
    const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), *pc);
    if (error != std::errc() || stop != number.data() + number.size() || *pc < 0 || *pc >= pc_numbers) {
        *why = "'" + std::string(number) + "' is not a PC number 0-255";
        return false;
    }
    *name = std::string(trimmed(line.substr(end)));
    if (name->empty()) {
        *why = "PC number " + std::to_string(*pc) + " has no store name";
        return false;
    }
    return true;
}

} // namespace

std::string map_file()
{
    const char *named = std::getenv("TILLLINK_MAP");
    if (named && named[0])
        return named;
    const std::string path = xdg_folder("XDG_CONFIG_HOME", ".config") + "/tilllink/map";
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? path : std::string();
}

void parse_map(std::string_view text, StoreMap *map)
{
    int line_number = 0;
    // Zero means unseen; line numbers start at 1, so no real line is 0.
    int first_line[pc_numbers] = {};
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // A last line without '\n' consumes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (line.empty() || line.front() == '#')
            continue;
        int pc = 0;
        std::string name;
        std::string why;
        // The duplicate test runs only after a successful parse, so pc is a valid index here.
        if (parse_entry(line, &pc, &name, &why) && first_line[pc] != 0)
            why = "PC number " + std::to_string(pc) + " appears twice (first on line " +
                  std::to_string(first_line[pc]) + ")";
        if (!why.empty()) {
            // Names from earlier lines stay filled, but resolve checks error before names.
            map->error = map->file + ":" + std::to_string(line_number) + ": " + why;
            return;
        }
        first_line[pc] = line_number;
        map->names[pc] = name;
    }
}

StoreMap load_map()
{
    StoreMap map;
    map.file = map_file();
    if (!map.present())
        return map;
    std::string text;
    const int fd = open(map.file.c_str(), O_RDONLY | O_CLOEXEC);
    char chunk[4096];
    ssize_t got = 0;
    // Retries reads interrupted by a signal; stops at end of file (0) or any other error.
    while (fd >= 0 && ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)))
        text.append(chunk, got > 0 ? static_cast<std::size_t>(got) : 0);
    // errno is taken before close() can change it; a failed open is reported here too.
    const int error = fd < 0 || got < 0 ? errno : 0;
    if (fd >= 0)
        ::close(fd);
    if (error != 0) {
        map.error = "cannot read the PC-number map " + map.file + ": " + std::strerror(error);
        return map;
    }
    parse_map(text, &map);
    return map;
}

std::string default_store(bool *made_on_first_use)
{
    const char *named = std::getenv("TILLLINK_STORE");
    *made_on_first_use = !(named && named[0]);
    return *made_on_first_use ? default_path() : std::string(named);
}

bool resolve(const StoreMap &map, int pc, std::string *name, bool *made_on_first_use, std::string *why)
{
    *made_on_first_use = false;
    if (!map.error.empty()) {
        *why = map.error;
        return false;
    }
    if (map.present() && !map.names[pc].empty()) {
        *name = map.names[pc];
        return true;
    }
    // With a map present, only PC 0 falls back to the default; any other unmapped PC is an error.
    if (!map.present() || pc == 0) {
        *name = default_store(made_on_first_use);
        return true;
    }
    *why = "PC number " + std::to_string(pc) + " is not in the PC-number map " + map.file;
    return false;
}

} // namespace store
