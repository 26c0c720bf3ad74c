// Local plugin icons turned into data URLs before the dashboard replies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/records.hpp"

namespace qsp {

inline constexpr std::size_t MAX_ICON_BYTES = 524288;

// The image type of a file from its first bytes (PNG, JPEG, GIF, WebP), or
// for an ".svg" file from its text; nothing for anything else.
std::optional<std::string> sniff_image_type(std::string_view path, std::string_view bytes);

// Standard base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Replaces every local iconUrl by a data URL; web and data addresses stay.
// An icon that cannot be used is reported on stderr ("Skipping icon {}: ...")
// and left out. When `local_files_allowed` is false (a catalog on the web),
// local icons are left out without reading them. Never fails.
void inline_plugin_icons(std::vector<PluginView>& views, bool local_files_allowed = true);

}  // namespace qsp
