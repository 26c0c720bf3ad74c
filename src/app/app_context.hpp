// The application context: everything the shell needs before its event loop
// starts, fixed at build time.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "app/app_assets.hpp"
#include "app/app_permissions.hpp"
#include "platform/shell.hpp"

namespace qsp {

struct WindowConfig {
    std::string label;  // "main"
    std::string url;    // "index.html", a path into the page files
    std::string title;
    int width = 0;  // logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// The settings of the shell's updater add-on.
struct UpdaterConfig {
    std::vector<std::string> endpoints;  // none: the self-update supplies the feed
    std::string pubkey;                  // base64 of the minisign public-key file
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::string package_name;
    std::vector<WindowConfig> windows;
    UpdaterConfig updater;
};

struct AppContext {
    AppConfig config;
    AssetTable assets;
    PermissionTable permissions;
    // The window's icon, a PNG compiled into the program; empty when the
    // program has none.
    std::span<const unsigned char> window_icon;
};

inline constexpr const char* PRODUCT_NAME = "Quelm Sadrin Plugins";
inline constexpr const char* APP_IDENTIFIER = "com.quelmsadrin.pluginmanager";
inline constexpr const char* MAIN_WINDOW_LABEL = "main";

// The configuration: identity, the window, the updater settings.
AppConfig build_app_config();

// Builds the context around the page asset table that run_app hands it.
AppContext build_app_context(AssetTable assets);

// The update-signing public key compiled into the program (the minisign
// public-key file, base64 encoded as a whole). The configuration holds it;
// nothing else keeps a copy.
const std::string& update_public_key();

// The state of the updater add-on that a shell builds from the
// configuration: the product name, the version and the update-signing key,
// with the release feed that the self-update asks.
UpdaterSettings updater_settings(const AppConfig& config, std::string feed_url);

}  // namespace qsp
