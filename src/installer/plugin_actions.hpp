// The command apply_plugin_action and the two actions carried out here:
// adopt (take over an installed copy) and uninstall (remove a managed copy).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "installer/progress.hpp"
#include "platform/shell.hpp"
#include "state/records.hpp"

namespace qsp {

// Body of the command apply_plugin_action. The action word is matched
// exactly, once (parse_plugin_action): "install", "update", "reinstall" and "downgrade"
// run install_plugin with `version`; "adopt" and "uninstall" ignore
// `version`; any other word fails with "Unknown action `{}`". Every call
// adds exactly one entry to the activity log (plugin id and word as
// received), then returns the ActionResult or throws the action's Error.
ActionResult apply_plugin_action(std::shared_ptr<Shell> app, const std::string& plugin_id, const std::string& action,
                                 const std::optional<std::string>& version);

// Removes the staging and elevation folders in the system's temporary folder
// whose owning process has gone (sweep_stale_temp_dirs); the folders of
// running actions, in this process or another, stay. Best effort.
void sweep_stale_action_folders() noexcept;

// How every action begins: its reporter, which has reported "preparing";
// only then is the sweep of the folders that killed runs left behind
// (sweep_stale_action_folders) started, beside the action, which never
// waits for it.
std::unique_ptr<ProgressReporter> begin_plugin_action(std::shared_ptr<Shell> app, const std::string& plugin_id);

// Takes over a bundle that is installed but not managed: only a new install
// record; nothing in the plugin folder changes and no elevation is needed.
// Works from the catalog cache. Errors: the catalog's; "{} is not
// installed."; "{} is already managed by this app."; the bundle checks';
// the install state's.
ActionResult adopt_plugin(std::shared_ptr<Shell> app, const std::string& plugin_id);

// Removes a managed bundle through the elevated remove worker and drops its
// install record. Works from the catalog cache. Errors: the catalog's; the
// host check's; "{} is not installed."; "{} was not installed by this app,
// so it will not be removed automatically."; the elevated runner's; the
// install state's.
ActionResult uninstall_plugin(std::shared_ptr<Shell> app, const std::string& plugin_id);

}  // namespace qsp
