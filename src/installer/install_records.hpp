// The install records of managed bundles, the adopt check and the success
// messages of the install actions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "state/records.hpp"

namespace qsp {

// The bundle path of a package: its installPath joined with its bundleName.
std::filesystem::path package_bundle_path(const PlatformPackage& package);

// Whether the installed bundle of the package may be taken over. Gives the
// bundle path, or throws "{} is not installed." (nothing at the bundle
// path), "{} is already managed by this app." (install marker or record
// present) or the error of the bundle identity check. Changes nothing.
std::filesystem::path check_adoptable(std::string_view plugin_id, std::string_view display_name,
                                      const PlatformPackage& package, const ManagedInstallState& state);

// Stores the InstallRecord of `plugin_id` for the bundle `install_root` /
// package.bundleName (replacing one under the same key) in
// install-state.json, under the install-state lock. Throws the errors of
// loading or saving the state.
void record_managed_install(std::string_view plugin_id, std::string_view version, const PlatformPackage& package,
                            const std::string& install_root);

// The success message of an install action: "{} updated to {}.",
// "{} downgraded to {}.", "{} {} reinstalled." or "{} {} installed.".
std::string action_message(PluginAction action, std::string_view display_name, std::string_view version);

}  // namespace qsp
