// The shared library's face: the soname, exactly the ten operations with
// C names, and what it needs to load.
#include "tilllink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::string run(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    pclose(pipe);
    return output;
}

TEST(SharedLibrary, ExportsExactlyTheTenOperations)
{
    const std::string listing = run("nm -D --defined-only '" TILLLINK_SO "'");
    std::set<std::string> exported;
    std::size_t start = 0;
    while (start < listing.size()) {
        const std::size_t end = listing.find('\n', start);
        const std::string line = listing.substr(start, end - start);
        start = end == std::string::npos ? listing.size() : end + 1;
        const std::size_t space = line.rfind(' ');
        if (space != std::string::npos)
            exported.insert(line.substr(space + 1));
    }
#define OPERATION_NAME(name, record_size) #name,
    const std::set<std::string> expected = {TILLLINK_OPERATIONS(OPERATION_NAME)};
#undef OPERATION_NAME
    EXPECT_EQ(exported, expected) << listing;
}

TEST(SharedLibrary, HasSonameWithMajorVersion1)
{
    const std::string dynamic = run("objdump -p '" TILLLINK_SO "'");
    EXPECT_NE(dynamic.find("SONAME               libtilllink.so.1\n"), std::string::npos) << dynamic;
}

// libpq and the TLS, Kerberos and LDAP libraries it needs add about 6 MiB
// to every process that loads them, so the library loads libpq only when
// a server store is used.
TEST(SharedLibrary, DoesNotNeedLibpqToLoad)
{
    const std::string dynamic = run("objdump -p '" TILLLINK_SO "'");
    ASSERT_NE(dynamic.find("NEEDED               libsqlite3"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("libpq"), std::string::npos) << dynamic;
}

} // namespace
