/*
 * Works out a plugin's installation state from the file system, the install records and the
 * bundle's install marker. It then combines that state with catalog data into the PluginView the
 * page shows. build_plugin_view calls installed_status and maps its result, plus a version
 * comparison, onto a PluginState.
 */
#include "catalog/plugin_status.hpp"

#include <filesystem>
#include <system_error>

#include "catalog/versions.hpp"
#include "platform/paths.hpp"
#include "state/install_state.hpp"

namespace qsp {

InstalledStatus installed_status(std::string_view plugin_id, const PlatformPackage& package,
                                 const std::map<std::string, InstallRecord>& installs) {
    InstalledStatus status;
    std::filesystem::path bundle = native_join(path_from_utf8(package.installPath), package.bundleName);
    std::error_code ec;
    // A status error, or a link whose target is missing, leaves installed false.
    std::filesystem::file_status st = std::filesystem::status(bundle, ec);  // follows links
    status.installed = !ec && std::filesystem::exists(st);

    std::optional<BundleInstallStamp> marker = read_install_marker(bundle);
    std::string key = install_key(plugin_id, bundle_path_text(package.installPath, package.bundleName));
    auto record = installs.find(key);
    // The install record wins over the marker. The marker's version is used only when no record
    // exists under this plugin-and-bundle key.
    if (record != installs.end()) {
        status.installedVersion = record->second.installedVersion;
    } else if (marker) {
        status.installedVersion = marker->installedVersion;
    }
    status.managed = record != installs.end() || marker.has_value();
    return status;
}

PluginView build_plugin_view(const CatalogEntry& entry, const PluginManifest& manifest, const PlatformPackage& package,
                             const std::map<std::string, InstallRecord>& installs) {
    InstalledStatus status = installed_status(entry.pluginId, package, installs);
    PluginView view;
    view.pluginId = entry.pluginId;
    view.displayName = manifest.displayName;
    // Manifest values take precedence; the catalog entry fills in only when the manifest has none.
    view.summary = manifest.summary ? manifest.summary : entry.summary;
    view.iconUrl = manifest.iconUrl ? manifest.iconUrl : entry.iconUrl;
    view.availableVersion = manifest.version;
    view.installedVersion = status.installedVersion;
    view.releaseNotesUrl = manifest.releaseNotesUrl;
    view.releaseNotes = manifest.releaseNotes;
    view.installed = status.installed;
    view.managed = status.managed;
    // A managed plugin whose bundle is gone still shows NotInstalled, while view.managed stays
    // true.
    if (!status.installed) {
        view.state = PluginState::NotInstalled;
    } else if (!status.managed) {
        view.state = PluginState::Unmanaged;
    } else {
        // managed implies an installed version (record and marker require one).
        switch (compare_versions(status.installedVersion.value_or(""), manifest.version)) {
            case VersionOrder::Less: view.state = PluginState::UpdateAvailable; break;
            case VersionOrder::Equal: view.state = PluginState::UpToDate; break;
            case VersionOrder::Greater: view.state = PluginState::CatalogBehind; break;
        }
    }
    view.needsUpdate = view.state == PluginState::UpdateAvailable;
    view.installPath = package.installPath;
    view.bundleName = package.bundleName;
    return view;
}

}  // namespace qsp
