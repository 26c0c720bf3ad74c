/*
 * Joins the first count parts with "/" into an open folder's key: {"a","b","c"} with count 2 gives
 * "a/b".
 */
#include "platform/confined_writer.hpp"

namespace qsp {

std::string ConfinedWriter::folder_key(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back('/');
        out += parts[i];
    }
    return out;
}

}  // namespace qsp
