#include "installer/plugin_actions.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "activity/activity_log.hpp"
#include "catalog/resolve.hpp"
#include "installer/bundle_lock.hpp"
#include "installer/elevated_runner.hpp"
#include "installer/install_flow.hpp"
#include "installer/host_check.hpp"
#include "installer/install_records.hpp"
#include "installer/package_checks.hpp"
#include "installer/progress.hpp"
#include "installer/temp_dir.hpp"
#include "base/error.hpp"
#include "platform/paths.hpp"
#include "state/install_state.hpp"

namespace qsp {
namespace fs = std::filesystem;

namespace {

// The action word is matched here, once; everything below works with the
// PluginAction. The word itself goes on only to the activity log.
ActionResult run_action(std::shared_ptr<Shell> app, const std::string& plugin_id, const std::string& word,
                        const std::optional<std::string>& version) {
    if (const std::optional<PluginAction> action = parse_plugin_action(word)) {
        switch (*action) {
            case PluginAction::Install:
            case PluginAction::Update:
            case PluginAction::Reinstall:
            case PluginAction::Downgrade: return install_plugin(std::move(app), plugin_id, *action, version);
            case PluginAction::Adopt: return adopt_plugin(std::move(app), plugin_id);
            case PluginAction::Uninstall: return uninstall_plugin(std::move(app), plugin_id);
        }
    }
    throw Error("Unknown action `" + word + "`");
}

// The folders of actions that a sweep takes once their owner has gone.
const std::vector<TempFolderKind>& action_folders() {
    static const std::vector<TempFolderKind> kinds{STAGING_FOLDER, ELEVATION_FOLDER};
    return kinds;
}

}  // namespace

void sweep_stale_action_folders() noexcept {
    sweep_stale_temp_dirs(system_temp_dir(), action_folders());
}

std::unique_ptr<ProgressReporter> begin_plugin_action(std::shared_ptr<Shell> app, const std::string& plugin_id) {
    std::unique_ptr<ProgressReporter> reporter = new_progress_reporter(std::move(app), plugin_id);
    report_progress(*reporter, ProgressPhase::Preparing);
    start_stale_temp_dir_sweep(system_temp_dir(), action_folders());
    return reporter;
}

ActionResult apply_plugin_action(std::shared_ptr<Shell> app, const std::string& plugin_id, const std::string& action,
                                 const std::optional<std::string>& version) {
    std::optional<ActionResult> result;
    std::optional<Error> failure;
    try {
        result = run_action(std::move(app), plugin_id, action, version);
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        // Every failure is recorded and answered as an error chain.
        failure = Error(e.what());
    } catch (...) {
        failure = Error("unexpected failure");
    }
    record_plugin_action(plugin_id, action, result ? &*result : nullptr, failure ? &*failure : nullptr);
    if (failure) throw *failure;
    return std::move(*result);
}

ActionResult adopt_plugin(std::shared_ptr<Shell> app, const std::string& plugin_id) {
    std::unique_ptr<ProgressReporter> reporter = begin_plugin_action(std::move(app), plugin_id);

    // A plugin from the catalog cache is accepted: adopting works offline.
    const ResolvedPlugin plugin = resolve_catalog_plugin(plugin_id);
    const PluginManifest& manifest = plugin.manifest;
    const PlatformPackage& package = plugin.package;
    check_install_location(package.installPath, package.bundleName);

    std::string version;
    {
        // The check and the new record see no other action's change to
        // this bundle in between.
        BundleLock bundle_lock(bundle_path_text(package.installPath, package.bundleName));
        const ManagedInstallState state = load_install_state();
        const fs::path bundle = check_adoptable(plugin_id, manifest.displayName, package, state);
        version = bundle_version(bundle).value_or(std::string());
        record_managed_install(plugin_id, version, package, package.installPath);
    }

    wait_for_pace(*reporter);

    ActionResult result;
    result.pluginId = plugin_id;
    result.action = to_word(PluginAction::Adopt);
    result.version = version.empty() ? manifest.version : version;
    result.message = manifest.displayName + " is now managed by this app.";
    return result;
}

ActionResult uninstall_plugin(std::shared_ptr<Shell> app, const std::string& plugin_id) {
    std::unique_ptr<ProgressReporter> reporter = begin_plugin_action(std::move(app), plugin_id);

    // A plugin from the catalog cache is accepted: removal works offline.
    const ResolvedPlugin plugin = resolve_catalog_plugin(plugin_id);
    const PluginManifest& manifest = plugin.manifest;
    const PlatformPackage& package = plugin.package;

    ensure_hosts_closed(package.hostProcesses);
    check_install_location(package.installPath, package.bundleName);

    const std::string bundle_text = bundle_path_text(package.installPath, package.bundleName);
    const fs::path bundle = path_from_utf8(bundle_text);
    {
        // Held from the checks to the record change, so that a second
        // removal of the same bundle sees the first one's outcome.
        BundleLock bundle_lock(bundle_text);

        std::error_code ec;
        const bool present = fs::exists(bundle, ec) && !ec;
        if (!present) throw Error(manifest.displayName + " is not installed.");

        const ManagedInstallState state = load_install_state();
        const std::string key = install_key(plugin_id, bundle_text);
        const bool managed = read_install_marker(bundle).has_value() || state.installs.count(key) != 0;
        if (!managed)
            throw Error(manifest.displayName +
                        " was not installed by this app, so it will not be removed automatically.");

        report_progress(*reporter, ProgressPhase::WaitingForAdmin);
        run_elevated_remove(path_from_utf8(package.installPath), package.bundleName, reporter.get());

        // The state is read again under its lock: records that other actions
        // stored meanwhile stay. Written also when nothing changes.
        update_install_state([&](ManagedInstallState& current) { current.installs.erase(key); });
    }

    wait_for_pace(*reporter);

    ActionResult result;
    result.pluginId = plugin_id;
    result.action = to_word(PluginAction::Uninstall);
    result.version = manifest.version;
    result.message = manifest.displayName + " removed.";
    return result;
}

}  // namespace qsp
