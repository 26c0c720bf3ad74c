/*
 * Stores the record of managed installs as install-state.json in the data folder, and reads the
 * marker a bundle may carry. The unnamed-namespace helpers bind load_state_record and
 * save_state_record to this file's parser and error-context wrappers. The public save and update
 * take install_state_file_lock, and update holds it across load, change and save, so two
 * concurrent updates each keep the other's records.
 */
#include "state/install_state.hpp"

#include <exception>
#include <mutex>

#include "platform/data_dir.hpp"
#include "platform/paths.hpp"
#include "state/error_context.hpp"
#include "state/json.hpp"
#include "state/state_file.hpp"

namespace qsp {

namespace fs = std::filesystem;

namespace {

ManagedInstallState load_unlocked() {
    return load_state_record<ManagedInstallState>(
        install_state_path(), parse_install_state,
        [](auto&& read, const fs::path& file) { return context_read_install_state_failed(read, file); });
}

void save_unlocked(const ManagedInstallState& state) {
    save_state_record("install-state.json", state,
                      [](auto&& write, const fs::path& file) { context_write_install_state_failed(write, file); });
}

}  // namespace

fs::path install_state_path() { return native_join(data_dir(), "install-state.json"); }

// Takes no lock, unlike save_install_state and update_install_state.
ManagedInstallState load_install_state() { return load_unlocked(); }

void save_install_state(const ManagedInstallState& state) {
    std::lock_guard<std::mutex> lock(install_state_file_lock());
    save_unlocked(state);
}

// If the load or the change throws, the guard releases the lock and nothing is saved.
ManagedInstallState update_install_state(const std::function<void(ManagedInstallState&)>& change) {
    std::lock_guard<std::mutex> lock(install_state_file_lock());
    ManagedInstallState state = load_unlocked();
    change(state);
    save_unlocked(state);
    return state;
}

std::string bundle_path_text(const std::string& install_path, const std::string& bundle_name) {
    return path_display(native_join(path_from_utf8(install_path), bundle_name));
}

// For example, plugin "a" and path "/p/x" give "a::/p/x".
std::string install_key(std::string_view plugin_id, const std::string& bundle_path) {
    std::string key(plugin_id);
    key += "::";
    key += bundle_path;
    return key;
}

std::optional<BundleInstallStamp> read_install_marker(const fs::path& bundle) {
    try {
        const std::string text = read_utf8_file(native_join(bundle, INSTALL_MARKER_PATH));
        return parse_install_marker(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace qsp
