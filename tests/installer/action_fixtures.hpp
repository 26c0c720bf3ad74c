// A plugin catalog for the plugin-action tests: a real HTTP server on
// 127.0.0.1 (or a catalog in local files), one plugin with several releases
// whose packages are real zip, tar.gz or bundle-folder packages made here,
// installed into real temporary folders through the elevated worker's
// stand-in. Also: recording shells, phase lists and state snapshots.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_fixtures.hpp"
#include "installer/plist_fixtures.hpp"
#include "installer/plugin_actions.hpp"
#include "installer/sha256.hpp"
#include "installer/standin_simulation.hpp"
#include "installer/temp_dir.hpp"
#include "installer/unpack_fixtures.hpp"
#include "lib/command_error.hpp"
#include "shell/headless_shell.hpp"
#include "state/install_state.hpp"
#include "state/json.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"

namespace qsp::test {

namespace fs = std::filesystem;

inline constexpr const char* PLUGIN_ID = "tint";
inline constexpr const char* DISPLAY_NAME = "Tint";
inline constexpr const char* BUNDLE = "Tint.ofx.bundle";
inline constexpr const char* IDENTIFIER = "com.example.tint";

// The files of one bundle folder of `version`: an Info.plist and a plug-in
// binary whose content names the version; `only_in` adds a file that only
// this version has.
inline std::vector<ArchiveItem> bundle_items(const std::string& prefix, const std::string& version,
                                             const std::string& identifier = IDENTIFIER, bool plist_version = true) {
    PlistMembers members{{"CFBundleIdentifier", identifier}};
    if (plist_version) members["CFBundleShortVersionString"] = version;
    return {
        ArchiveItem::folder(prefix),
        ArchiveItem::folder(prefix + "/Contents"),
        ArchiveItem::file(prefix + "/Contents/Info.plist", make_plist(members, PlistForm::Xml)),
        ArchiveItem::folder(prefix + "/Contents/Win64"),
        ArchiveItem::file(prefix + "/Contents/Win64/Tint.ofx", "Tint binary " + version),
        ArchiveItem::file(prefix + "/Contents/only-in-" + version + ".txt", version),
    };
}

// Writes the items as real files below `root` (folders and files only).
inline void write_items(const fs::path& root, const std::vector<ArchiveItem>& items) {
    for (const ArchiveItem& item : items) {
        const fs::path p = root / item.name;
        if (item.kind == ArchiveItem::Kind::Folder)
            fs::create_directories(p);
        else
            write_file(p, item.data);
    }
}

// The bundle of `version` as a folder at `bundle` (an installed or unmanaged copy).
inline void place_bundle(const fs::path& bundle, const std::string& version, const std::string& identifier = IDENTIFIER,
                         bool plist_version = true) {
    for (const ArchiveItem& item : bundle_items("", version, identifier, plist_version)) {
        const fs::path p = bundle.string() + item.name;
        if (item.kind == ArchiveItem::Kind::Folder)
            fs::create_directories(p);
        else
            write_file(p, item.data);
    }
}

// The version whose binary lies in the bundle folder ("" when none).
inline std::string bundle_binary_version(const fs::path& bundle) {
    std::error_code ec;
    const fs::path bin = bundle / "Contents" / "Win64" / "Tint.ofx";
    if (!fs::exists(bin, ec)) return "";
    const std::string text = read_file(bin);
    const std::string head = "Tint binary ";
    return text.rfind(head, 0) == 0 ? text.substr(head.size()) : text;
}

// One plugin's catalog: the index, the current manifest (listing the other
// releases), one manifest per release and the packages.
class PluginSite {
public:
    enum class Where { Web, Local };

    explicit PluginSite(Where where = Where::Web) : where_(where), root_(make_temp_dir("site")) {
        install_root_ = make_temp_dir("machine") / "Program Files" / "Bob's OFX" / "Plugins";
    }

    // A release with a package of `type` holding the standard bundle.
    PlatformPackage& add_release(const std::string& version, PackageType type = PackageType::Zip) {
        Release& r = releases_[version];
        r.version = version;
        r.package = base_package(type);
        const std::string prefix = std::string(BUNDLE);
        set_package_items(version, bundle_items(prefix, version));
        return r.package;
    }

    // Replaces the content of a release's package (zip, tar.gz: the archive
    // entries; bundleDir: the folder's files, names below the bundle's own).
    void set_package_items(const std::string& version, const std::vector<ArchiveItem>& items,
                           std::optional<ArchiveKind> kind = std::nullopt) {
        Release& r = releases_.at(version);
        r.items = items;
        r.kind = kind;
    }

    // Publishes these bytes as a release's archive in place of one made from
    // its items (archives written by other programs or byte by byte).
    void set_package_bytes(const std::string& version, std::string bytes) {
        releases_.at(version).raw = std::move(bytes);
    }

    PlatformPackage& package(const std::string& version) { return releases_.at(version).package; }
    // Bytes of a release's archive as last published.
    std::uint64_t archive_size(const std::string& version) const { return releases_.at(version).archive_size; }

    // Writes every document and package; `current` is the index's release,
    // the others are listed in its availableVersions.
    void publish(const std::string& current) {
        current_ = current;
        const fs::path pkg_dir = root_ / "manifests" / "pkg";
        fs::create_directories(pkg_dir);
        for (auto& [version, r] : releases_) {
            PlatformPackage& p = r.package;
            if (p.packageType == PackageType::BundleDir) {
                const fs::path folder = pkg_dir / ("tint-" + version);
                std::error_code ec;
                fs::remove_all(folder, ec);
                write_items(folder, r.items);
                if (!p.downloadUrl) p.downloadUrl = "pkg/tint-" + version + "/" + BUNDLE;
                continue;
            }
            const std::string file = "tint-" + version + (p.packageType == PackageType::TarGz ? ".tar.gz" : ".zip");
            const fs::path archive = pkg_dir / file;
            const ArchiveKind kind =
                r.kind.value_or(p.packageType == PackageType::TarGz ? ArchiveKind::TarGz : ArchiveKind::Zip);
            if (r.raw)
                write_file(archive, *r.raw);
            else
                write_archive(archive, r.items, kind);
            const std::string bytes = read_file(archive);
            r.archive_size = bytes.size();
            if (!r.keep_sha) p.sha256 = sha256_hex(bytes);
            if (where_ == Where::Web) server_.route("/manifests/pkg/" + file, bytes, "application/octet-stream");
            if (!p.downloadUrl) p.downloadUrl = "pkg/" + file;
        }
        for (auto& [version, r] : releases_) put("/manifests/tint-" + version + ".json", manifest_json(manifest_of(r)));
        PluginManifest current_manifest = manifest_of(releases_.at(current));
        for (auto& [version, r] : releases_) {
            if (version == current) continue;
            AvailableVersion av;
            av.version = version;
            av.releaseDate = "2026-01-01";
            av.manifestUrl = "tint-" + version + ".json";
            av.releaseNotes = {"Notes of " + version};
            current_manifest.availableVersions.push_back(av);
        }
        put("/manifests/tint.json", manifest_json(current_manifest));
        // Relative to the index, on the web and in local files alike.
        std::vector<CatalogEntry> entries = {make_entry(PLUGIN_ID, "manifests/tint.json")};
        entries[0].displayName = DISPLAY_NAME;
        entries[0].betaManifestUrl = beta_manifest_url_;
        put("/catalog-index.json", index_json(entries));
        store_catalog_settings(catalog_url(), channel_);
    }

    // Keeps the sha256 set on the package instead of the archive's digest.
    void keep_sha(const std::string& version, bool keep = true) { releases_.at(version).keep_sha = keep; }

    // A document served as given (web) or written (local).
    void put(const std::string& path, const std::string& body) {
        if (where_ == Where::Web)
            server_.route(path, body);
        else
            write_file(root_ / path.substr(1), body);
    }

    void set_channel(Channel channel, std::optional<std::string> beta_manifest_url) {
        channel_ = channel;
        beta_manifest_url_ = std::move(beta_manifest_url);
    }

    // The catalog stops answering (the index gives 503; a local one goes).
    void take_offline() {
        if (where_ == Where::Web) {
            HttpReply down;
            down.status = 503;
            down.body = "down";
            server_.route("/catalog-index.json", down);
        } else {
            std::error_code ec;
            fs::remove(root_ / "catalog-index.json", ec);
        }
    }

    std::string catalog_url() const {
        return where_ == Where::Web ? server_.url("/catalog-index.json") : (root_ / "catalog-index.json").string();
    }
    HttpServer& server() { return server_; }
    const fs::path& install_root() const { return install_root_; }
    fs::path bundle_path() const { return install_root_ / BUNDLE; }
    fs::path backup_path() const { return install_root_ / (std::string(BUNDLE) + ".qsp-backup"); }
    std::string bundle_text() const { return bundle_path_text(install_root_.string(), BUNDLE); }
    std::string key() const { return install_key(PLUGIN_ID, bundle_text()); }

private:
    struct Release {
        std::string version;
        PlatformPackage package;
        std::vector<ArchiveItem> items;
        std::optional<ArchiveKind> kind;
        std::optional<std::string> raw;
        bool keep_sha = false;
        std::uint64_t archive_size = 0;
    };

    PlatformPackage base_package(PackageType type) const {
        PlatformPackage p;
        p.platform = "windows";
        p.arch = "x86_64";
        p.packageType = type;
        p.bundleName = BUNDLE;
        p.bundleIdentifier = IDENTIFIER;
        p.installPath = install_root_.string();
        p.sha256 = std::string(64, '0');
        return p;
    }

    PluginManifest manifest_of(const Release& r) const {
        PluginManifest m = make_manifest(PLUGIN_ID, r.version, {r.package});
        m.displayName = DISPLAY_NAME;
        m.releaseNotesUrl = std::nullopt;
        return m;
    }

    Where where_;
    fs::path root_;
    fs::path install_root_;
    HttpServer server_;
    std::map<std::string, Release> releases_;
    std::string current_;
    Channel channel_ = Channel::Stable;
    OptString beta_manifest_url_;
};

// One "plugin-progress" event as received.
struct SeenEvent {
    std::string shell;  // which recording shell got it
    std::string plugin_id;
    std::string phase;
    std::optional<std::uint64_t> received;
    std::optional<std::uint64_t> total;
    std::chrono::steady_clock::time_point at;
};

inline SeenEvent parse_event(const std::string& shell, const std::string& payload) {
    const Json j = Json::parse(payload);
    SeenEvent e;
    e.shell = shell;
    e.plugin_id = j.at("pluginId").get<std::string>();
    e.phase = j.at("phase").get<std::string>();
    if (!j.at("bytesReceived").is_null()) e.received = j.at("bytesReceived").get<std::uint64_t>();
    if (!j.at("bytesTotal").is_null()) e.total = j.at("bytesTotal").get<std::uint64_t>();
    e.at = std::chrono::steady_clock::now();
    return e;
}

// A shell that adds every event, with its arrival time, to a log that
// several shells may share.
class RecordingShell : public HeadlessShell {
public:
    struct Log {
        std::mutex mutex;
        std::vector<SeenEvent> events;
    };
    explicit RecordingShell(std::string name = "shell", std::shared_ptr<Log> log = std::make_shared<Log>())
        : name_(std::move(name)), log_(std::move(log)) {}

    void emit(std::string_view event, std::string payload_json) override {
        EXPECT_EQ(event, "plugin-progress");
        SeenEvent e = parse_event(name_, payload_json);
        std::lock_guard lock(log_->mutex);
        log_->events.push_back(std::move(e));
    }

    std::vector<SeenEvent> seen() const {
        std::lock_guard lock(log_->mutex);
        std::vector<SeenEvent> out;
        for (const SeenEvent& e : log_->events)
            if (e.shell == name_) out.push_back(e);
        return out;
    }
    // The phases in order, a run of "downloading" events counted once.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const SeenEvent& e : seen())
            if (out.empty() || out.back() != e.phase || e.phase != "downloading") out.push_back(e.phase);
        return out;
    }
    const std::shared_ptr<Log>& log() const { return log_; }

private:
    std::string name_;
    std::shared_ptr<Log> log_;
};

using Phases = std::vector<std::string>;

// Folders that actions leave in the temporary folder (staging, elevation).
inline std::vector<std::string> leftover_temp_folders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(system_temp_dir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("qsp-stage-", 0) == 0 || name.rfind(".tmp", 0) == 0) out.push_back(name);
    }
    return out;
}

// A fresh data folder and a site with releases 1.0.0 and 2.0.0 (2.0.0
// published), the elevated worker's simulation and the pace off; every test
// ends with no staging or elevation folder left.
class PluginActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_data_dir();
        site.add_release("1.0.0");
        site.add_release("2.0.0");
        site.publish("2.0.0");
    }
    void TearDown() override { EXPECT_EQ(leftover_temp_folders(), std::vector<std::string>{}); }

    EnvGuard no_prompt_hook{TEST_ELEVATION_ENV, nullptr};
    EnvGuard no_worker_hook{TEST_WORKER_FAIL_ENV, nullptr};
    EnvGuard no_pace{"QSP_PROGRESS_PACE_MS", nullptr};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    PluginSite site;
};

// install-state.json as bytes ("" when missing).
inline std::string state_bytes() {
    std::error_code ec;
    const fs::path file = data_dir_path() / "install-state.json";
    return fs::exists(file, ec) ? read_file(file) : std::string();
}

inline std::vector<ArchiveItem> with_prefix(const std::string& prefix, std::vector<ArchiveItem> items) {
    for (ArchiveItem& item : items) item.name = prefix + item.name;
    return items;
}

// What one plugin action gave: its result, or the error it failed with.
struct Outcome {
    std::optional<ActionResult> result;
    std::optional<Error> error;
    std::string full() const { return error ? error->full() : std::string("(succeeded)"); }
    std::string code() const { return error ? command_error_from("plugin_action", *error).code : std::string(); }
};

// Runs one plugin action through apply_plugin_action.
inline Outcome act(const std::shared_ptr<RecordingShell>& shell, const std::string& action,
                   std::optional<std::string> version = std::nullopt, const std::string& plugin_id = PLUGIN_ID) {
    Outcome out;
    try {
        out.result = apply_plugin_action(shell, plugin_id, action, version);
    } catch (const Error& e) {
        out.error = e;
    }
    return out;
}

}  // namespace qsp::test
