/*
 * Implements two plugin commands on top of catalog resolution: listing a plugin's versions
 * relative to the installed copy, and opening a release's notes through the shell. Each reads the
 * settings and the cache path itself, then calls load_catalog_plugin.
 */
#include "catalog/plugin_commands.hpp"

#include "catalog/plugin_status.hpp"
#include "catalog/resolve.hpp"
#include "catalog/addresses.hpp"
#include "catalog/versions.hpp"
#include "base/error.hpp"
#include "platform/unicode.hpp"
#include "state/install_state.hpp"
#include "state/settings.hpp"

namespace qsp {

std::vector<VersionEntry> plugin_versions(const std::string& plugin_id) {
    const std::string catalog_url = effective_catalog_url(load_settings());
    const std::filesystem::path cache_file = catalog_cache_path();
    // The channel is fixed to Stable here, whatever channel the settings store.
    ResolvedPlugin plugin = load_catalog_plugin(catalog_url, plugin_id, cache_file, Channel::Stable);
    if (plugin.fromCache) throw Error("This version list is paused until the catalog loads");
    const ManagedInstallState state = load_install_state();
    InstalledStatus status = installed_status(plugin_id, plugin.package, state.installs);
    return build_version_list(plugin.manifest, status.installedVersion);
}

OptString release_notes_url(const ResolvedPlugin& plugin) {
    const OptString& notes = plugin.manifest.releaseNotesUrl;
    // A notes address made only of Unicode space counts as absent. A non-blank one is returned as
    // it stands, surrounding spaces included.
    if (!notes || is_unicode_blank(*notes)) return std::nullopt;
    return notes;
}

void open_release_notes(Shell& shell, const std::string& plugin_id) {
    const std::string catalog_url = effective_catalog_url(load_settings());
    const Channel channel = load_settings().channel;
    const std::filesystem::path cache_file = catalog_cache_path();
    ResolvedPlugin plugin = load_catalog_plugin(catalog_url, plugin_id, cache_file, channel);

    // resolve_plugin_urls leaves a blank address blank, so a blank one is
    // caught here whether it came from the catalog or from the cache.
    const OptString notes = release_notes_url(plugin);
    if (!notes) throw Error(plugin.manifest.displayName + " has no release notes.");
    const std::string& url = *notes;
    // Addresses other than http or https are refused before the shell is asked. A failure reported
    // by the shell is rewrapped with the same prefix.
    if (!is_web_address(url)) throw Error("Could not open the release notes: Not allowed to open url " + url);
    try {
        shell.open_url(url);
    } catch (const Error& e) {
        throw Error("Could not open the release notes: " + e.full());
    }
}

}  // namespace qsp
