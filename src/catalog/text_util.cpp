/*
 * Compares texts for equality while ignoring the case of ASCII letters.
 */
#include "catalog/text_util.hpp"

#include <cstddef>

namespace qsp::catalog_text {

// Only A to Z are folded, by adding 32; every other byte, including non-ASCII, must match exactly.
// So "ABC" equals "abc", but "É" does not equal "é".
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace qsp::catalog_text
