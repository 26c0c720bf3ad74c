/*
 * Settings commands: each setter hands update_settings a lambda that changes one member, and
 * set_theme also pushes the theme to the window afterwards. preferences reads the settings and
 * keeps the defaults when reading throws.
 */
#include "lib/settings_commands.hpp"

#include <exception>

#include "state/settings.hpp"

namespace qsp {

void set_catalog_url(const OptString& url) {
    OptString stored = url;
    // A blank address is reset to absent, so it is stored as no address rather than as white
    // space.
    if (stored && is_unicode_blank(*stored)) stored.reset();
    update_settings([&](Settings& settings) { settings.catalogUrl = stored; });
}

void set_channel(Channel channel) {
    update_settings([&](Settings& settings) { settings.channel = channel; });
}

void set_developer_mode(bool enabled) {
    update_settings([&](Settings& settings) { settings.developerMode = enabled; });
}

void set_theme(Shell& shell, Theme theme) {
    update_settings([&](Settings& settings) { settings.theme = theme; });
    // Only reached when the save succeeded.
    shell.apply_window_theme(theme);
}

Preferences preferences() {
    Preferences result;
    try {
        const Settings settings = load_settings();
        result.theme = settings.theme;
        result.developerMode = settings.developerMode;
    } catch (const std::exception&) {
        // Settings that cannot be read answer the defaults.
    }
    // Set explicitly, whatever the settings hold.
    result.developerModeLocked = false;
    return result;
}

}  // namespace qsp
