// Store names: a file path, or a PostgreSQL connection URI.
#pragma once

#include <string>

namespace store {

// Whether `name` is a PostgreSQL connection URI (postgresql:// or
// postgres://).
bool is_server_name(const std::string &name);

// `name` as it may be shown: a password in a URI is masked, so that no
// message or trace ever holds one.
std::string shown_name(const std::string &name);

// An XDG base directory: $VARIABLE when it is an absolute path (relative
// values are ignored, as the XDG rules say), else $HOME/FALLBACK (the
// password database's home folder when HOME is unset).
std::string xdg_folder(const char *variable, const char *fallback);

} // namespace store
