/*
 * Builds the application context: fixed product settings, one main window, the updater's public
 * key, the given page assets and the default permissions.
 */
#include "lib/app_context.hpp"

namespace qsp {

const std::string& update_public_key() {
    // The embedded key is fetched on the first call only and kept for the program's life.
    static const std::string key = embedded_update_public_key();
    return key;
}

AppContext build_app_context(AssetTable assets) {
    AppContext ctx;
    AppConfig& c = ctx.config;
    c.product_name = kProductName;
    c.version = kAppVersion;
    c.identifier = kAppIdentifier;
    c.description = "Manages OFX plugins for DaVinci Resolve";
    c.package_name = "quelm-sadrin-plugins";
    c.windows.push_back(WindowConfig{kMainWindowLabel, "index.html", kProductName, 900, 700, 640, 520});
    c.updater.endpoints = {};
    c.updater.pubkey = update_public_key();
    ctx.assets = std::move(assets);
    ctx.permissions = default_permissions();
    return ctx;
}

}  // namespace qsp
