// tillstore check and upgrade.
#include "tillstore.h"

#include "progress.h"

#include <cstdio>

namespace tillstore {

// Runs the store's own check first and counts records only when that check finds no problems.
// Problems from either step are printed one a line after the store's shown name, and the result is
// then exit_failure. Otherwise a summary line is printed and the result is 0.
int run_check(const Invocation &invocation)
{
    const std::string path = store_path(invocation);
    store::Store opened;
    if (const int status = open_store(invocation, &opened))
        return status;
    // The format is read here while the store is still open, since it is closed before anything is
    // printed.
    const int format = store::format(opened);
    const bool show_progress = progress_wanted(invocation, false);
    progress_start(show_progress, "checking the store", nullptr);
    std::vector<std::string> problems = store::check(opened);
    long counts[2] = {0, 0};
    if (problems.empty()) {
        progress_start(show_progress, "counting the records", "records");
        for (Kind kind : {Kind::plu, Kind::promotion}) {
            std::string why;
            // counts[0] holds the PLU records and counts[1] the promotions. Progress shows their
            // sum, so the number keeps rising across both kinds.
            long &count = counts[kind == Kind::plu ? 0 : 1];
            const auto counted = [&](const unsigned char *) {
                ++count;
                progress_count(counts[0] + counts[1]);
            };
            // A failed walk adds its reason to the problems, and the next kind is still counted.
            if (store::for_each_record(opened, kind, counted, &why) != TL_OK)
                problems.push_back(why);
        }
    }
    store::close(&opened);
    progress_stop();
    const std::string shown = store::shown_name(path);
    for (const std::string &problem : problems)
        std::printf("%s: %s\n", shown.c_str(), problem.c_str());
    if (!problems.empty())
        return exit_failure;
    std::printf("%s: sound, format %d, %ld PLU records, %ld promotions\n", shown.c_str(), format, counts[0],
                counts[1]);
    return 0;
}

int run_upgrade(const Invocation &invocation)
{
    const std::string path = store_path(invocation);
    store::Store opened;
    // The store is opened only to get open_store's messages, such as the hint for a missing store.
    // It is closed at once because store::upgrade works from the path, not from an open store.
    if (const int status = open_store(invocation, &opened)) // says why a store cannot be opened
        return status;
    store::close(&opened);
    std::string why;
    progress_start(progress_wanted(invocation, false), "upgrading the store", nullptr);
    const store::Upgrade upgraded = store::upgrade(path, &why);
    progress_stop();
    if (upgraded == store::Upgrade::failed)
        return failure(why);
    // The store is reopened after the upgrade so that the format printed is the one now on disk.
    if (const int status = open_store(invocation, &opened))
        return status;
    const int format = store::format(opened);
    store::close(&opened);
    const std::string shown = store::shown_name(path);
    if (upgraded == store::Upgrade::already)
        std::printf("%s: format %d already, nothing to do\n", shown.c_str(), format);
    else
        std::printf("%s: upgraded to format %d\n", shown.c_str(), format);
    return 0;
}

} // namespace tillstore
