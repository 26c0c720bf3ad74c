// Catalog documents, settings and data-folder helpers shared by the catalog
// tests, and a runner for the headless driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "state/json.hpp"
#include "state/records.hpp"
#include "state/settings.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_env.hpp"
#include "support/tls_ca.hpp"

namespace qsp::test {

namespace fs = std::filesystem;

inline PlatformPackage windows_package(const std::string& install_path, const std::string& bundle = "P.ofx.bundle",
                                       const std::string& download = "pkg.zip") {
    PlatformPackage p;
    p.platform = "windows";
    p.arch = "x86_64";
    p.downloadUrl = download;
    p.sha256 = std::string(64, '0');
    p.packageType = PackageType::Zip;
    p.bundleName = bundle;
    p.bundleIdentifier = "com.example.p";
    p.installPath = install_path;
    return p;
}

inline PluginManifest make_manifest(const std::string& id, const std::string& version,
                                    std::vector<PlatformPackage> platforms) {
    PluginManifest m;
    m.pluginId = id;
    m.displayName = id + " plugin";
    m.version = version;
    m.releaseDate = "2026-01-01";
    m.releaseNotesUrl = "notes/" + id + ".html";
    m.releaseNotes = {"Notes of " + id};
    m.platforms = std::move(platforms);
    return m;
}

inline CatalogEntry make_entry(const std::string& id, const std::string& manifest_url) {
    CatalogEntry e;
    e.pluginId = id;
    e.displayName = id + " entry";
    e.manifestUrl = manifest_url;
    e.summary = "Summary of " + id;
    return e;
}

inline std::string index_json(const std::vector<CatalogEntry>& entries) {
    Json plugins = Json::array();
    for (const auto& e : entries) plugins.push_back(Json(e));
    Json doc = Json::object();
    doc["generatedAt"] = nullptr;
    doc["plugins"] = plugins;
    return to_pretty_json(doc);
}

inline std::string manifest_json(const PluginManifest& m) { return to_pretty_json(Json(m)); }

// Removes every state file of the data folder.
inline void reset_data_dir() {
    std::error_code ec;
    fs::remove_all(data_dir_path(), ec);
}

inline void store_catalog_settings(const std::string& catalog_url, Channel channel = Channel::Stable) {
    Settings s;
    s.developerMode = true;
    s.catalogUrl = catalog_url;
    s.channel = channel;
    save_settings(s);
}

inline fs::path cache_file_path() { return data_dir_path() / "catalog-cache.json"; }

// Trust the test CA in this process (and in the drivers it starts), where
// the test servers have HTTPS.
inline void trust_test_ca() {
    if (https_test_server_available()) set_env("QSP_TEST_CA_FILE", test_tls().ca_cert.string().c_str());
}

// The catalog's own scheme, HTTPS, where the test servers have it; plain
// HTTP elsewhere (the catalog commands take either in developer mode).
inline HttpServer::Scheme catalog_scheme() {
    return https_test_server_available() ? HttpServer::Scheme::Https : HttpServer::Scheme::Http;
}

struct DriverRun {
    std::string out;
    std::string err;
    int status = -1;
    // The text after "resolve " or "reject " on the answer line.
    std::string answer;
    bool resolved = false;
};

// Runs build/qsp-invoke with the sandbox's environment.
inline DriverRun run_driver(const std::string& command, const std::string& args_json = "{}") {
    fs::path dir = make_temp_dir("driver");
    write_file(dir / "args.json", args_json);
    std::string cmd = std::string("'") + QSP_INVOKE_PATH + "' " + command + " \"$(cat '" +
                      (dir / "args.json").string() + "')\" >'" + (dir / "out").string() + "' 2>'" +
                      (dir / "err").string() + "'";
    DriverRun r;
    r.status = std::system(cmd.c_str());
    r.out = read_file(dir / "out");
    r.err = read_file(dir / "err");
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        std::size_t end = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.rfind("resolve ", 0) == 0) {
            r.resolved = true;
            r.answer = line.substr(8);
        } else if (line.rfind("reject ", 0) == 0) {
            r.resolved = false;
            r.answer = line.substr(7);
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return r;
}

// The lines of a text (without their line feeds).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

}  // namespace qsp::test
