// The helpers every tillstore command uses.
#include "tillstore.h"

#include "fields.h"
#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tillstore {

// Progress is stopped first so the message does not share a line with the progress display. With a
// null command the hint reads "Try 'tillstore --help'"; with "export" it reads "Try 'tillstore
// export --help'".
int usage_error(const std::string &what, const char *command)
{
    progress_stop();
    std::fprintf(stderr, "tillstore: %s\nTry 'tillstore %s%s--help'.\n", what.c_str(), command ? command : "",
                 command ? " " : "");
    return exit_usage;
}

int failure(const std::string &what)
{
    progress_stop();
    std::fprintf(stderr, "tillstore: %s\n", what.c_str());
    return exit_failure;
}

// The order is the store given on the command line, then a non-empty TILLLINK_STORE, then the
// default path. An empty variable counts as unset.
std::string store_path(const Invocation &invocation)
{
    if (invocation.store_given)
        return invocation.store_path;
    const char *named = std::getenv("TILLLINK_STORE");
    if (named && named[0])
        return named;
    return store::default_path();
}

bool parse_kind(const std::string &text, Kind *kind)
{
    if (text == "plu")
        *kind = Kind::plu;
    else if (text == "promotions")
        *kind = Kind::promotion;
    else
        return false;
    return true;
}

// Builds the text that writes record as their source. It is the command name, then only --raw,
// --update and --replace in that fixed order, then the other arguments. For example, "import plu
// f.csv" with --update gives "tillstore import --update plu f.csv".
std::string source_of(const Invocation &invocation)
{
    std::string source = "tillstore " + invocation.args[0];
    for (const auto &[name, bit] : {std::pair{"--raw", option_raw}, std::pair{"--update", option_update},
                                    std::pair{"--replace", option_replace}}) {
        if (invocation.options & bit)
            source += std::string(" ") + name;
    }
    for (std::size_t i = 1; i < invocation.args.size(); ++i)
        source += " " + invocation.args[i];
    return source;
}

int open_store(const Invocation &invocation, store::Store *opened)
{
    const std::string path = store_path(invocation);
    std::string why;
    const store::OpenFailure failed = store::open_existing(path, opened, &why);
    if (failed == store::OpenFailure::none)
        return 0;
    // Only a missing store gets the hint; other open failures are reported as store::open_existing
    // gave them.
    if (failed == store::OpenFailure::missing)
        why += " (tillstore init creates one)";
    return failure(why);
}

std::string plu_number(const unsigned char *record)
{
    return fields::get(*fields::named(Kind::plu, "plu_number"), record);
}

// The store is closed and progress stopped on every path. A store failure is reported before any
// output error, and the fflush surfaces a write error, such as a full disk, still held in stdout's
// buffer.
int end_output(store::Store *opened, Status status, const std::string &why, const char *what)
{
    progress_stop();
    store::close(opened);
    if (status != TL_OK)
        return failure(why);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return failure(std::string("cannot write ") + what + ": " + std::strerror(errno));
    return 0;
}

char output_separator(const Invocation &invocation)
{
    // A separator of 0 means none was given, and a comma is used.
    return invocation.separator ? invocation.separator : ',';
}

} // namespace tillstore
