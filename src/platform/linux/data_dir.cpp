#include "platform/data_dir.hpp"

#ifndef _WIN32

#include <cstdlib>
#include <string_view>

#include "base/error.hpp"
#include "platform/paths.hpp"

namespace qsp {

namespace {

// A set, non-empty variable; nothing otherwise.
const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

// $XDG_DATA_HOME (only an absolute path counts), else $HOME/.local/share.
std::filesystem::path local_data_root() {
    if (const char* xdg = env_value("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    if (const char* home = env_value("HOME")) return native_join(home, ".local/share");
    throw Error("Could not determine the local data directory");
}

std::filesystem::path data_dir() { return native_join(local_data_root(), DATA_DIR_NAME); }

}  // namespace qsp

#endif  // !_WIN32
