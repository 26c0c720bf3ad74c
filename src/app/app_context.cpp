/*
 * Assembles the fixed configuration and the context the shell starts with. build_app_context calls
 * build_app_config, takes the given asset table and the default permissions, and attaches the
 * compiled-in window icon when one exists. updater_settings turns the configuration into the
 * updater add-on's state, with a supplied feed address.
 */
#include "app/app_context.hpp"

#include "base/version.hpp"

namespace qsp {

const std::string& update_public_key() {
    // A function-local static, built from the embedded key on the first call and shared by every
    // later call.
    static const std::string key = embedded_update_public_key();
    return key;
}

AppConfig build_app_config() {
    AppConfig c;
    c.product_name = PRODUCT_NAME;
    c.version = APP_VERSION;
    c.identifier = APP_IDENTIFIER;
    c.description = "Manages OFX plugins for DaVinci Resolve";
    c.package_name = "quelm-sadrin-plugins";
    c.windows.push_back(WindowConfig{MAIN_WINDOW_LABEL, "index.html", PRODUCT_NAME, 900, 700, 640, 520});
    // Left empty; the feed address is supplied separately through updater_settings.
    c.updater.endpoints = {};
    c.updater.pubkey = update_public_key();
    return c;
}

AppContext build_app_context(AssetTable assets) {
    AppContext ctx;
    ctx.config = build_app_config();
    ctx.assets = std::move(assets);
    ctx.permissions = default_permissions();
    const unsigned char* icon = nullptr;
    std::size_t icon_size = 0;
    embedded_window_icon(icon, icon_size);
    // A null pointer leaves window_icon as an empty span.
    if (icon != nullptr) ctx.window_icon = {icon, icon_size};
    return ctx;
}

UpdaterSettings updater_settings(const AppConfig& config, std::string feed_url) {
    return UpdaterSettings{config.product_name, config.version, config.updater.pubkey, std::move(feed_url)};
}

}  // namespace qsp
