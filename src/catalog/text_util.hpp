// Small text helpers of the catalog code.
#pragma once

#include <string>
#include <string_view>

namespace qsp::catalog_text {

inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The text without Unicode White_Space at both ends (the text is UTF-8;
// bytes that are not UTF-8 are never white space).
std::string_view trim_unicode_whitespace(std::string_view text);

inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// ASCII-only case-insensitive equality of whole texts.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// An http:// or https:// address (exact, case-sensitive prefixes).
inline bool is_web_address(std::string_view s) {
    return starts_with(s, "http://") || starts_with(s, "https://");
}

}  // namespace qsp::catalog_text
