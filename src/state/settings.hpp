// settings.json: the user's preferences, loaded afresh by every reader.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "state/records.hpp"

namespace qsp {

// The full path of settings.json in the data folder.
std::filesystem::path settings_path();

// Loads settings.json. No file (or no readable metadata) and content that
// does not parse both give the default Settings, silently. Throws the data
// folder's Error, or "Failed to read settings from {}" over the file error
// when the file exists but cannot be read (a folder, not UTF-8, ...).
Settings load_settings();

// Writes settings.json whole (pretty JSON, no final newline), after creating
// the data folder. Throws the data folder's Error, "Failed to create {}"
// (the folder) or "Failed to write settings to {}" (the file) over the cause.
void save_settings(const Settings& settings);

// Load, change, save under the settings lock, so that two changes made at
// the same moment both land. The change runs on the loaded settings (the
// defaults when the file is missing or does not parse). Returns what was
// saved. Errors as load_settings and save_settings; when the load fails,
// `change` is not called and nothing is written.
Settings update_settings(const std::function<void(Settings&)>& change);

// The built-in catalog index address on the maker's download server.
inline constexpr std::string_view DEFAULT_CATALOG_URL = "https://downloads.quelmsadrin.com/catalog/index.json";

// The catalog address every catalog reader uses: the stored catalogUrl (as
// stored, neither trimmed nor checked) when developer mode is on and one is
// stored, else DEFAULT_CATALOG_URL.
std::string effective_catalog_url(const Settings& settings);

}  // namespace qsp
