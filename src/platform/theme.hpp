// The window theme: "system" follows the desktop's own choice. It is also
// the theme a user stores in settings.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace qsp {

enum class Theme : std::uint8_t { System, Light, Dark };

// The theme's words, in declaration order: the one table that writing
// (to_word) and reading use.
inline constexpr const char* THEME_WORDS[] = {"system", "light", "dark"};

// The theme's word; "system" for a value outside the table.
constexpr const char* to_word(Theme v) {
    const auto k = static_cast<std::size_t>(v);
    return k < std::size(THEME_WORDS) ? THEME_WORDS[k] : THEME_WORDS[0];
}

}  // namespace qsp
