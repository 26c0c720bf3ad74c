// The install flow of the four actions that put a bundle in place
// ("install", "update", "reinstall", "downgrade"): resolve the target
// release, apply the downgrade rules, refuse while a host runs, build the
// bundle in a private staging folder, hand it to the elevated worker and
// record the managed install.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/plugin_status.hpp"
#include "catalog/resolved_plugin.hpp"
#include "installer/progress.hpp"
#include "platform/shell.hpp"
#include "state/records.hpp"

namespace qsp {

// Runs one install action for `plugin_id`: `version` none installs the
// catalog's current release (refused with "This {} is paused until the
// catalog loads" when only the catalog cache can serve it), a text installs
// exactly that listed release. Reports every phase through a reporter of its
// own, waits for the pace before a success and removes its staging folder
// on every path. install-state.json changes only after the elevated install
// succeeded.
ActionResult install_plugin(std::shared_ptr<Shell> app, const std::string& plugin_id, PluginAction action,
                            const std::optional<std::string>& version);

// Builds the package's bundle at `staging`/bundleName and returns that path.
// A bundle-folder package is checked, then copied ("verifying"); a zip or
// tar.gz package is acquired into "package.archive" ("downloading"),
// hashed ("verifying"), unpacked into "extract" ("extracting"), searched,
// checked and renamed into place. Error of its own: "No .ofx.bundle was
// found inside the downloaded package"; the others come from the steps.
std::filesystem::path stage_bundle(const std::filesystem::path& staging, const PlatformPackage& package,
                                   ProgressReporter& reporter);

// The downgrade rules: the target is older when the copy is managed, has a
// known version, and the target orders before it. Downgrade needs an older
// target ("{} is not older than the installed copy, so it is not a
// downgrade."); every other action refuses one ("{} is older than the
// installed copy. Choose it from the version list to downgrade.").
void check_downgrade_rules(PluginAction action, const std::string& target_version, const InstalledStatus& status);

}  // namespace qsp
