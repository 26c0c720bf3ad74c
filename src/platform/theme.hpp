// The window theme: "system" follows the desktop's own choice. It is also
// the theme a user stores in settings.json.
#pragma once

#include <cstdint>

namespace qsp {

enum class Theme : std::uint8_t { System, Light, Dark };

}  // namespace qsp
