#include "lib/settings_commands.hpp"

#include <cstdint>
#include <exception>

#include "state/settings.hpp"

namespace qsp {

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_unicode_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t len;
        if (b0 < 0x80) {
            cp = b0, len = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1Fu, len = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0Fu, len = 3;
        } else {
            // Four-byte characters and stray bytes: none is white space.
            return false;
        }
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if (!is_white_space(cp)) return false;
        i += len;
    }
    return true;
}

void set_catalog_url(const OptString& url) {
    OptString stored = url;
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
    result.developerModeLocked = false;
    return result;
}

}  // namespace qsp
