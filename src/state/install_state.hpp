// install-state.json (the installs this program put in place) and the
// install marker that a bundle may carry.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/records.hpp"

namespace qsp {

// Where a bundle may carry its install marker, relative to the bundle.
inline constexpr const char* INSTALL_MARKER_PATH = "Contents/Resources/quelm-sadrin-plugins.install.json";

// The full path of install-state.json in the data folder.
std::filesystem::path install_state_path();

// Loads install-state.json. No file (or no readable metadata) and content
// that does not parse (one bad record included) both give an empty map,
// silently. Throws the data folder's Error, or "Failed to read install state
// from {}" over the file error when the file exists but cannot be read.
ManagedInstallState load_install_state();

// Writes install-state.json whole, keys in byte order, after creating the
// data folder. Throws the data folder's Error, "Failed to create {}" (the
// folder) or "Failed to write install state to {}" (the file).
void save_install_state(const ManagedInstallState& state);

// Load, change, save under the install-state lock, so that two plugin
// actions finishing at once both keep their records. Returns what was
// saved. When the load fails, `change` is not called and nothing is written.
ManagedInstallState update_install_state(const std::function<void(ManagedInstallState&)>& change);

// The bundle path's display text: the package's installPath joined with its
// bundleName by the path rules of this system, nothing expanded or trimmed.
std::string bundle_path_text(const std::string& install_path, const std::string& bundle_name);

// "{plugin id}::{bundle path}", nothing escaped, added or trimmed.
std::string install_key(std::string_view plugin_id, const std::string& bundle_path);

// The marker at INSTALL_MARKER_PATH inside the bundle folder; nothing when it
// is missing, unreadable, not UTF-8 or does not parse. Never throws.
std::optional<BundleInstallStamp> read_install_marker(const std::filesystem::path& bundle);

}  // namespace qsp
