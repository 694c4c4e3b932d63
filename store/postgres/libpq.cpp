/*
 * Loads libpq with dlopen on first use and fills a table of its functions by name with dlsym; the
 * outcome, either the table or the first error, is computed once and given to every later caller.
 */
#include "libpq.h"

#include <dlfcn.h>

namespace store {

namespace {

// libpq's soname: the ABI this backend was built against.
constexpr const char *libpq_soname = "libpq.so.5";

struct Loaded {
    Libpq functions;
    std::string error;
};

Loaded load()
{
    Loaded loaded;
    void *handle = dlopen(libpq_soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        loaded.error = std::string("the PostgreSQL client library cannot be loaded: ") + dlerror();
        return loaded;
    }
// A missing symbol leaves its member null and records only the first such name; the remaining
// names are still looked up.
#define LIBPQ_RESOLVE(name)                                                                                         \
    loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                              \
    if (!loaded.functions.name && loaded.error.empty())                                                             \
        loaded.error = std::string(libpq_soname) + " lacks " #name;
    LIBPQ_FUNCTIONS(LIBPQ_RESOLVE)
#undef LIBPQ_RESOLVE
    // The handle stays open for the process's life.
    return loaded;
}

} // namespace

const Libpq *load_libpq(std::string *why)
{
    // Built once, thread-safely, and never destroyed, so the table stays usable while static
    // destructors run.
    static const Loaded &loaded = *new Loaded(load());
    if (!loaded.error.empty()) {
        *why = loaded.error;
        return nullptr;
    }
    return &loaded.functions;
}

} // namespace store
