// Reads what the test double recorded: one entry per library call, with the
// request block and record buffer exactly as the program sent them.
#pragma once

#include <string>
#include <vector>

struct DoubleCall {
    std::string op;
    std::vector<unsigned char> block;   // 30 bytes
    std::vector<unsigned char> record;  // 512 or 128 bytes

    unsigned mode() const { return block[0]; }
    unsigned pc_number() const { return block[1]; }
    unsigned selector() const { return block[2] | block[3] << 8; }
    unsigned part_offset() const { return block[6] | block[7] << 8; }
    unsigned part_length() const { return block[8] | block[9] << 8; }
};

std::vector<DoubleCall> read_double_log(const std::string &path);

// The environment that puts the double in place of the real library.
// `double_dir` is where the double's libtilllink.so.1 was built.
std::vector<std::pair<std::string, std::string>> double_env(const std::string &double_dir,
                                                            const std::string &log_path,
                                                            const std::string &script_path);
