#include "state/install_state.hpp"

#include <exception>
#include <mutex>

#include "platform/data_dir.hpp"
#include "platform/paths.hpp"
#include "state/context.hpp"
#include "state/json.hpp"
#include "state/state_file.hpp"

namespace qsp {

namespace fs = std::filesystem;

namespace {

ManagedInstallState load_unlocked() {
    const fs::path file = install_state_path();
    if (!state_file_metadata_ok(file)) return ManagedInstallState{};
    const std::string text = context_read_install_state_failed([&] { return read_utf8_file(file); }, file);
    try {
        return parse_install_state(text);
    } catch (const std::exception&) {
        // Content that does not parse counts as no managed installs.
        return ManagedInstallState{};
    }
}

void save_unlocked(const ManagedInstallState& state) {
    const fs::path folder = data_dir();
    const fs::path file = native_join(folder, "install-state.json");
    context_create_failed([&] { create_folder_all(folder); }, folder);
    Json json;
    to_json(json, state);
    const std::string text = to_pretty_json(json);
    context_write_install_state_failed([&] { write_state_file(file, text); }, file);
}

}  // namespace

fs::path install_state_path() { return native_join(data_dir(), "install-state.json"); }

ManagedInstallState load_install_state() { return load_unlocked(); }

void save_install_state(const ManagedInstallState& state) {
    std::lock_guard<std::mutex> lock(install_state_file_lock());
    save_unlocked(state);
}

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
