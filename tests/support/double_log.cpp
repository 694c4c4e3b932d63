/*
 * Parses the double's log into calls and builds the environment that loads the double in place of
 * the real library.
 */
#include "double_log.h"

#include "console_run.h"

#include <sstream>

std::vector<DoubleCall> read_double_log(const std::string &path)
{
    std::vector<DoubleCall> calls;
    std::istringstream in(read_file(path));
    std::string op, block, record;
    // Each entry is three whitespace-separated words: operation, hex block and hex record. Reading
    // stops at the first incomplete entry.
    while (in >> op >> block >> record)
        calls.push_back(DoubleCall{op, from_hex(block), from_hex(record)});
    return calls;
}

std::vector<std::pair<std::string, std::string>> double_env(const std::string &double_dir,
                                                            const std::string &log_path,
                                                            const std::string &script_path)
{
    return {{"LD_LIBRARY_PATH", double_dir},
            {"TILLDOUBLE_LOG", log_path},
            {"TILLDOUBLE_SCRIPT", script_path}};
}
