// Linux paths: bytes, shown as UTF-8, joined by the POSIX rules.
#include "platform/paths.hpp"

namespace qsp {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

PathRules native_path_rules() { return PathRules::Posix; }

}  // namespace qsp
