// tillstore init: a new store, empty or with the demo data.
#include "tillstore.h"

#include <cstdio>

namespace tillstore {

int run_init(const Invocation &invocation)
{
    const std::string path = store_path(invocation);
    std::string why;
    // Only the default store's folders are made: a mistyped --store path
    // should fail, not grow directories.
    if (path == store::default_path() && !store::make_parent_dirs(path, &why))
        return failure(why);
    const bool demo = invocation.options & option_demo;
    if (!store::create_new(path, demo, &why))
        return failure(why);
    std::printf("created %s store %s\n", demo ? "demo" : "empty", store::shown_name(path).c_str());
    return 0;
}

} // namespace tillstore
