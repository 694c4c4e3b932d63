// A test double for the interface library: same soname and symbols as
// libtilllink.so, put in its place with LD_LIBRARY_PATH.  It records what
// each call receives and answers from a script.
//
//   TILLDOUBLE_LOG=FILE     appends one line per call, on entry:
//                           "OP BLOCK_HEX RECORD_HEX" (60 and 1024 or 256 hex digits)
//   TILLDOUBLE_SCRIPT=FILE  one line per call, taken in order:
//                           "OP STATUS [@OFFSET:HEX ...] [#OFFSET:HEX ...]"
//                           OP is an operation name or * for any; @ patches the
//                           record buffer, # the request block, before returning.
//                           A call whose OP differs from its line returns -99.
//                           Once the script runs out (or with none) every call
//                           returns 1 and touches nothing.
#include "tilllink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ScriptLine {
    std::string op;
    int status = 1;
    std::vector<std::string> patches;
};

std::vector<ScriptLine> script;
std::size_t next_line = 0;
bool loaded = false;

void load_script()
{
    loaded = true;
    const char *path = std::getenv("TILLDOUBLE_SCRIPT");
    if (!path)
        return;
    FILE *in = std::fopen(path, "r");
    if (!in)
        return;
    char line[8192];
    while (std::fgets(line, sizeof line, in)) {
        ScriptLine parsed;
        char *save = nullptr;
        char *word = strtok_r(line, " \t\r\n", &save);
        if (!word || word[0] == ';')
            continue;
        parsed.op = word;
        if ((word = strtok_r(nullptr, " \t\r\n", &save)))
            parsed.status = std::atoi(word);
        while ((word = strtok_r(nullptr, " \t\r\n", &save)))
            parsed.patches.push_back(word);
        script.push_back(parsed);
    }
    std::fclose(in);
}

void hex_line(FILE *out, const unsigned char *bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        std::fprintf(out, "%02x", bytes[i]);
}

void log_call(const char *op, const RequestBlock *block, const unsigned char *record, std::size_t size)
{
    const char *path = std::getenv("TILLDOUBLE_LOG");
    if (!path)
        return;
    FILE *out = std::fopen(path, "a");
    if (!out)
        return;
    std::fprintf(out, "%s ", op);
    hex_line(out, block->bytes, sizeof block->bytes);
    std::fputc(' ', out);
    hex_line(out, record, size);
    std::fputc('\n', out);
    std::fclose(out);
}

void apply_patch(const std::string &patch, unsigned char *target, std::size_t size)
{
    const std::size_t colon = patch.find(':');
    if (colon == std::string::npos)
        return;
    std::size_t at = std::strtoul(patch.c_str() + 1, nullptr, 10);
    for (std::size_t i = colon + 1; i + 1 < patch.size() && at < size; i += 2, ++at)
        target[at] = static_cast<unsigned char>(std::strtoul(patch.substr(i, 2).c_str(), nullptr, 16));
}

Status answer(const char *op, RequestBlock *block, void *record, std::size_t size)
{
    unsigned char *bytes = static_cast<unsigned char *>(record);
    log_call(op, block, bytes, size);
    if (!loaded)
        load_script();
    if (next_line >= script.size())
        return 1;
    const ScriptLine &line = script[next_line++];
    if (line.op != "*" && line.op != op)
        return -99;
    for (const std::string &patch : line.patches) {
        if (patch[0] == '@')
            apply_patch(patch, bytes, size);
        else if (patch[0] == '#')
            apply_patch(patch, block->bytes, sizeof block->bytes);
    }
    return static_cast<Status>(line.status);
}

} // namespace

#define DOUBLE_OPERATION(name, size) \
    extern "C" Status name(RequestBlock *block, void *record) { return answer(#name, block, record, size); }
TILLLINK_OPERATIONS(DOUBLE_OPERATION)
