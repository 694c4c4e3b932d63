// tillstore map: the PC-number map as the library resolves it.
#include "tillstore.h"

#include "store_map.h"

#include <cstdio>

namespace tillstore {

// Each PC number of the map as the library resolves it, the store it
// reaches and whether that store can be opened.
int run_map(const Invocation &)
{
    const store::StoreMap map = store::load_map();
    if (!map.error.empty())
        return failure(map.error);
    if (!map.present())
        std::printf("no PC-number map ($TILLLINK_MAP, $XDG_CONFIG_HOME/tilllink/map): every PC number reaches the "
                    "default store\n");
    else
        std::printf("PC-number map %s\n", map.file.c_str());
    int status = 0;
    for (int pc = 0; pc < store::pc_numbers; ++pc) {
        if (pc > 0 && map.names[pc].empty())
            continue;
        std::string name;
        bool made_on_first_use = false;
        std::string why;
        store::resolve(map, pc, &name, &made_on_first_use, &why);
        store::Store opened;
        std::string state = "can be opened";
        const store::OpenFailure failed = store::open_existing(name, &opened, &why);
        if (failed == store::OpenFailure::missing && made_on_first_use) {
            state = "made with the demo data on first use";
        } else if (failed != store::OpenFailure::none) {
            state = "cannot be opened: " + why;
            status = exit_failure;
        }
        store::close(&opened);
        std::printf("%d %s%s: %s\n", pc, store::shown_name(name).c_str(),
                    pc == 0 && map.names[0].empty() ? " (the default store)" : "", state.c_str());
    }
    return status;
}

} // namespace tillstore
