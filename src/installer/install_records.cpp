/*
 * Connects a package's bundle location to the install-state records. It checks whether a present
 * bundle can be adopted, writes the record of a completed install and builds the success text.
 * check_adoptable and record_managed_install both build their key with install_key from the plugin
 * id and the bundle path text, so a record written by one is the one the other finds.
 */
#include "installer/install_records.hpp"

#include <system_error>

#include "installer/package_checks.hpp"
#include "base/error.hpp"
#include "platform/paths.hpp"
#include "state/install_state.hpp"
#include "state/time.hpp"

namespace qsp {
namespace fs = std::filesystem;

fs::path package_bundle_path(const PlatformPackage& package) {
    return path_from_utf8(bundle_path_text(package.installPath, package.bundleName));
}

fs::path check_adoptable(std::string_view plugin_id, std::string_view display_name, const PlatformPackage& package,
                         const ManagedInstallState& state) {
    const std::string bundle_text = bundle_path_text(package.installPath, package.bundleName);
    const fs::path bundle = path_from_utf8(bundle_text);
    std::error_code ec;
    // An error from exists is treated the same as a missing bundle.
    if (!fs::exists(bundle, ec) || ec) throw Error(std::string(display_name) + " is not installed.");
    const std::string key = install_key(plugin_id, bundle_text);
    // Either the marker inside the bundle or a record under this key is enough to refuse adoption.
    if (read_install_marker(bundle) || state.installs.count(key) != 0)
        throw Error(std::string(display_name) + " is already managed by this app.");
    // The identity check runs last, so a missing or already managed bundle is reported before any
    // name or identifier mismatch.
    verify_bundle_identity(bundle, package);
    return bundle;
}

void record_managed_install(std::string_view plugin_id, std::string_view version, const PlatformPackage& package,
                            const std::string& install_root) {
    // The path is built from `install_root`, not package.installPath, so both the key and the
    // stored bundlePath follow the root that the caller passes.
    const std::string bundle_text = bundle_path_text(install_root, package.bundleName);
    InstallRecord record;
    record.pluginId = std::string(plugin_id);
    record.bundlePath = bundle_text;
    record.installedVersion = std::string(version);
    record.bundleIdentifier = package.bundleIdentifier;
    record.installedAt = now_rfc3339_utc();
    const std::string key = install_key(plugin_id, bundle_text);
    // The whole record is stored under the key, so a reinstall or downgrade replaces the earlier
    // version and time instead of adding a second entry.
    update_install_state([&](ManagedInstallState& state) { state.installs[key] = record; });
}

std::string action_message(PluginAction action, std::string_view display_name, std::string_view version) {
    const std::string name(display_name);
    const std::string ver(version);
    switch (action) {
        case PluginAction::Update: return name + " updated to " + ver + ".";
        case PluginAction::Downgrade: return name + " downgraded to " + ver + ".";
        case PluginAction::Reinstall: return name + " " + ver + " reinstalled.";
        // These three actions break out of the switch and get the plain "installed" wording.
        case PluginAction::Install:
        case PluginAction::Adopt:
        case PluginAction::Uninstall: break;
    }
    return name + " " + ver + " installed.";
}

}  // namespace qsp
