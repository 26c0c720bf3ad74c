#include "state/settings.hpp"

#include <exception>
#include <mutex>
#include <string>

#include "platform/data_dir.hpp"
#include "platform/paths.hpp"
#include "state/context.hpp"
#include "state/json.hpp"
#include "state/state_file.hpp"

namespace qsp {

namespace fs = std::filesystem;

namespace {

Settings load_unlocked() {
    const fs::path file = settings_path();
    if (!state_file_metadata_ok(file)) return Settings{};
    const std::string text = context_read_settings_failed([&] { return read_utf8_file(file); }, file);
    try {
        return parse_settings(text);
    } catch (const std::exception&) {
        // Content that does not parse gives the defaults, without a word.
        return Settings{};
    }
}

void save_unlocked(const Settings& settings) {
    const fs::path folder = data_dir();
    const fs::path file = native_join(folder, "settings.json");
    context_create_failed([&] { create_folder_all(folder); }, folder);
    Json json;
    to_json(json, settings);
    const std::string text = to_pretty_json(json);
    context_write_settings_failed([&] { write_state_file(file, text); }, file);
}

}  // namespace

fs::path settings_path() { return native_join(data_dir(), "settings.json"); }

Settings load_settings() { return load_unlocked(); }

void save_settings(const Settings& settings) {
    std::lock_guard<std::mutex> lock(settings_file_lock());
    save_unlocked(settings);
}

Settings update_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard<std::mutex> lock(settings_file_lock());
    Settings settings = load_unlocked();
    change(settings);
    save_unlocked(settings);
    return settings;
}

std::string effective_catalog_url(const Settings& settings) {
    if (settings.developerMode && settings.catalogUrl) return *settings.catalogUrl;
    return std::string(DEFAULT_CATALOG_URL);
}

}  // namespace qsp
