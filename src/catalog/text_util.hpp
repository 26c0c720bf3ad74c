// Small text helpers of the catalog code.
#pragma once

#include <string>
#include <string_view>

#include "platform/unicode.hpp"  // trim_unicode_space, is_unicode_blank

namespace qsp::catalog_text {

inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// ASCII-only case-insensitive equality of whole texts.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// An http:// or https:// address (exact, case-sensitive prefixes).
inline bool is_web_address(std::string_view s) {
    return starts_with(s, "http://") || starts_with(s, "https://");
}

}  // namespace qsp::catalog_text
