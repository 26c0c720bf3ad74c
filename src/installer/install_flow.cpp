/*
 * Carries out an install-type action from catalog release to recorded install. install_plugin
 * resolves the target, checks the install location, and applies check_downgrade_rules to a
 * snapshot of the install state. It then refuses while a host runs, builds the bundle with
 * stage_bundle, and, under the bundle lock, runs the elevated copy before recording the install.
 * Each refusal comes before the staging folder is made, so a refused action downloads nothing.
 * stage_bundle picks one of two routes by package type, and both end at `staging`/bundleName.
 */
#include "installer/install_flow.hpp"

#include <utility>
#include <vector>

#include "catalog/resolve.hpp"
#include "catalog/versions.hpp"
#include "installer/acquire.hpp"
#include "installer/bundle_lock.hpp"
#include "installer/elevated_runner.hpp"
#include "installer/host_check.hpp"
#include "installer/install_records.hpp"
#include "installer/package_checks.hpp"
#include "installer/plugin_actions.hpp"
#include "installer/sha256.hpp"
#include "installer/temp_dir.hpp"
#include "installer/unpack.hpp"
#include "base/error.hpp"
#include "platform/paths.hpp"
#include "state/install_state.hpp"

namespace qsp {
namespace fs = std::filesystem;

// ---- downgrade rules ------------------------------------------------------------

void check_downgrade_rules(PluginAction action, const std::string& target_version, const InstalledStatus& status) {
    // Only a managed copy with a known version can make the target older; a
    // record whose bundle folder has gone still counts.
    const bool older = status.managed && status.installedVersion.has_value() &&
                       compare_versions(target_version, *status.installedVersion) == VersionOrder::Less;
    // For example, with 2.0 installed, a target of 1.5 passes a Downgrade but makes Update,
    // Install or Reinstall throw. A target of 2.0 passes Reinstall and fails Downgrade. An
    // unmanaged copy never makes the target older, so a Downgrade of it always throws.
    if (action == PluginAction::Downgrade) {
        if (!older) throw Error(target_version + " is not older than the installed copy, so it is not a downgrade.");
    } else if (older) {
        throw Error(target_version +
                    " is older than the installed copy. Choose it from the version list to downgrade.");
    }
}

// ---- staging ----------------------------------------------------------------------

fs::path stage_bundle(const fs::path& staging, const PlatformPackage& package, ProgressReporter& reporter) {
    const fs::path staged = staging / path_from_utf8(package.bundleName);

    // The folder route never creates "package.archive" or "extract"; only `staged` is written
    // under the staging folder.
    if (package.packageType == PackageType::BundleDir) {
        // A bundle folder is checked where it lies, then copied; it is
        // neither downloaded, hashed nor unpacked.
        const fs::path source = bundle_dir_source(package);
        report_progress(reporter, ProgressPhase::Verifying);
        verify_bundle_identity(source, package);
        copy_dir_all(source, staged);
        return staged;
    }

    // The archive lives inside the staging folder, so it goes away with that folder.
    const fs::path archive = staging / PACKAGE_FILE_NAME;
    acquire_package(package, archive, reporter);

    report_progress(reporter, ProgressPhase::Verifying);
    // The hash is checked before extraction, so only bytes that match the catalog's sha256 are
    // ever unpacked.
    verify_sha256(archive, package.sha256);

    report_progress(reporter, ProgressPhase::Extracting);
    const fs::path extract = staging / "extract";
    if (package.packageType == PackageType::TarGz)
        extract_tar_gz(archive, extract);
    else
        extract_zip(archive, extract);

    // The bundle is searched for only inside "extract", and its name and identifier are checked
    // before it is moved to `staged`.
    const std::optional<fs::path> found = find_ofx_bundle(extract);
    if (!found) throw Error("No .ofx.bundle was found inside the downloaded package");
    verify_bundle_identity(*found, package);
    stage_extracted_bundle(*found, staged);
    return staged;
}

// ---- the flow ------------------------------------------------------------------------

ActionResult install_plugin(std::shared_ptr<Shell> app, const std::string& plugin_id, PluginAction action,
                            const std::optional<std::string>& version) {
    // The reporter is created first, so every later phase, including the catalog lookup, runs with
    // it already in place.
    std::unique_ptr<ProgressReporter> reporter = begin_plugin_action(std::move(app), plugin_id);

    ResolvedPlugin target;
    // A pinned version is resolved even when only the cache can serve it; the pause applies only
    // to the current release.
    if (version) {
        target = resolve_catalog_plugin_version(plugin_id, *version);
    } else {
        target = resolve_catalog_plugin(plugin_id);
        if (target.fromCache)
            throw Error(std::string("This ") + to_word(action) + " is paused until the catalog loads");
    }
    const PluginManifest& manifest = target.manifest;
    const PlatformPackage& package = target.package;

    // The install folder and the bundle name come from the catalog: refuse a
    // relative folder or a name that is not one plain folder name before
    // anything is staged or elevated.
    check_install_location(package.installPath, package.bundleName);

    {
        // This snapshot serves only the downgrade check. The later record is written through its
        // own update of the state, not through this copy.
        const ManagedInstallState state = load_install_state();
        check_downgrade_rules(action, manifest.version, installed_status(plugin_id, package, state.installs));
    }

    ensure_hosts_closed(package.hostProcesses);

    // Removed with everything in it when this call ends, on every path.
    TempDir staging = create_staging_dir();
    // The staged bundle lies inside the staging folder, so it is removed with that folder.
    const fs::path staged = stage_bundle(staging.path(), package, *reporter);

    {
        // The lock is keyed by the bundle's path text and covers both the elevated copy and the
        // record, so another holder of that key never sees one without the other.
        BundleLock bundle_lock(bundle_path_text(package.installPath, package.bundleName));
        report_progress(*reporter, ProgressPhase::WaitingForAdmin);
        run_elevated_install(staged, path_from_utf8(package.installPath), package.bundleName, reporter.get());
        // The install is recorded only after run_elevated_install returns; if that call throws, no
        // record is written.
        record_managed_install(plugin_id, manifest.version, package, package.installPath);
    }

    // The pace wait happens after the lock is released, so other actions on that bundle are not
    // held up by it.
    wait_for_pace(*reporter);

    ActionResult result;
    result.pluginId = plugin_id;
    result.action = to_word(action);
    result.version = manifest.version;
    result.message = action_message(action, manifest.displayName, manifest.version);
    staging.remove();
    return result;
}

}  // namespace qsp
