#include "state/settings.hpp"

#include <mutex>
#include <string>

#include "platform/data_dir.hpp"
#include "platform/paths.hpp"
#include "state/error_context.hpp"
#include "state/json.hpp"
#include "state/state_file.hpp"

namespace qsp {

namespace fs = std::filesystem;

namespace {

Settings load_unlocked() {
    return load_state_record<Settings>(settings_path(), parse_settings, [](auto&& read, const fs::path& file) {
        return context_read_settings_failed(read, file);
    });
}

void save_unlocked(const Settings& settings) {
    save_state_record("settings.json", settings,
                      [](auto&& write, const fs::path& file) { context_write_settings_failed(write, file); });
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
