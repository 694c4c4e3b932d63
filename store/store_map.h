// The PC-number map: which store each PC number reaches.  A text file, one
// entry a line: a PC number (0-255, decimal), white space, a store name (a
// file path or a PostgreSQL URI).  Blank lines and lines starting with #
// are skipped; a PC number may appear once.  PC number 0 is the default
// map: its entry when it has one, else the default store.
#pragma once

#include <string>
#include <string_view>

namespace store {

constexpr int pc_numbers = 256;

struct StoreMap {
    std::string file;  // the map file in force; empty: none
    std::string error; // "FILE:LINE: what is wrong", or why it cannot be read
    std::string names[pc_numbers]; // each PC number's store; empty: no entry

    bool present() const { return !file.empty(); }
};

// The map file: TILLLINK_MAP, else $XDG_CONFIG_HOME/tilllink/map (else
// ~/.config/tilllink/map) when that exists; empty when there is none.
std::string map_file();

// Reads the map file (no file: a map that is not present).
StoreMap load_map();

// Parses a map's text; on a fault map->error says where and what.
void parse_map(std::string_view text, StoreMap *map);

// The default store: TILLLINK_STORE, else the per-user default (whose
// *made_on_first_use is then true).
std::string default_store(bool *made_on_first_use);

// The store PC number `pc` reaches.  False when the map is broken or has no
// entry for it, with why.
bool resolve(const StoreMap &map, int pc, std::string *name, bool *made_on_first_use, std::string *why);

} // namespace store
