#include "names.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace store {

namespace {

// Masks the value of each `key=value` parameter of a URI's query whose key
// is `key`.
void mask_parameter(std::string *uri, std::size_t query, const std::string &key)
{
    for (std::size_t at = query; at != std::string::npos && at < uri->size();) {
        const std::size_t end = uri->find('&', at + 1);
        if (uri->compare(at + 1, key.size() + 1, key + "=") == 0) {
            const std::size_t value = at + 1 + key.size() + 1;
            const std::size_t value_end = end == std::string::npos ? uri->size() : end;
            uri->replace(value, value_end - value, "***");
            at = uri->find('&', value);
        } else {
            at = end;
        }
    }
}

} // namespace

bool is_server_name(const std::string &name)
{
    return name.starts_with("postgresql://") || name.starts_with("postgres://");
}

std::string shown_name(const std::string &name)
{
    if (!is_server_name(name))
        return name;
    std::string shown = name;
    // postgresql://user:password@host...: the password ends at the last @
    // before the path or the query.
    const std::size_t authority = shown.find("://") + 3;
    const std::size_t authority_end = shown.find_first_of("/?", authority);
    const std::size_t at = shown.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
    if (at != std::string::npos && at >= authority) {
        const std::size_t colon = shown.find(':', authority);
        if (colon != std::string::npos && colon < at)
            shown.replace(colon + 1, at - colon - 1, "***");
    }
    const std::size_t query = shown.find('?');
    if (query != std::string::npos)
        mask_parameter(&shown, query, "password");
    return shown;
}

std::string xdg_folder(const char *variable, const char *fallback)
{
    const char *value = std::getenv(variable);
    if (value && value[0] == '/')
        return value;
    const char *home = std::getenv("HOME");
    if (!home || !home[0]) {
        const struct passwd *user = getpwuid(getuid());
        home = user ? user->pw_dir : "/";
    }
    return std::string(home) + "/" + fallback;
}

} // namespace store
