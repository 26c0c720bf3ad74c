#include "app_update/app_updater.hpp"

#include <fstream>
#include <random>
#include <system_error>

#include "app_update/minisign.hpp"

namespace qsp {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The outermost message of an HTTP failure, the text shown to the user.
[[noreturn]] void rethrow_outermost(const Error& e) { throw Error(e.message()); }

// A new folder under the temporary folder that only this user can enter.
std::filesystem::path new_private_folder() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path dir = base / ("qsp-update-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
            if (ec) throw Error(ec.message());
            return dir;
        }
        if (ec && ec != std::errc::file_exists) throw Error(ec.message());
    }
    throw Error("Failed to create a temporary folder for the update");
}

}  // namespace

void parse_update_url(const std::string& url) {
    std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) throw Error("relative URL without a base");
    std::string rest = url.substr(colon + 1);
    std::string scheme = lower(url.substr(0, colon));
    if ((scheme == "https" || scheme == "http") &&
        (!starts_with(rest, "//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#')) {
        throw Error("empty host");
    }
}

AppUpdater::AppUpdater(UpdaterOptions options) : options_(std::move(options)) {
    if (options_.endpoints.empty()) throw Error("Updater does not have any endpoints set.");
    for (const std::string& endpoint : options_.endpoints) {
        parse_update_url(endpoint);
        if (lower(endpoint.substr(0, endpoint.find(':'))) != "https") {
            throw Error("The configured updater endpoint must use a secure protocol like `https`.");
        }
    }
#if !defined(_WIN32)
    // The running program's own file, beside which an update belongs.
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error(ec.message());
    if (!self.has_parent_path()) throw Error("Failed to determine updater package extract path.");
#endif
}

std::optional<UpdateOffer> AppUpdater::check() const {
    SemVer current = parse_semver(options_.current_version);
    HttpClient client = build_http_client(options_.http);
    std::optional<UpdateFeed> feed;
    for (const std::string& endpoint : options_.endpoints) {
        HttpResponse response;
        try {
            response = client.get(HttpRequest{endpoint, false, MAX_CATALOG_DOCUMENT_BYTES, {}});
        } catch (const HttpError& e) {
            if (e.kind() == HttpFailure::Status) continue;  // try the next address
            rethrow_outermost(e);
        }
        if (response.status == 204) return std::nullopt;
        if (response.status < 200 || response.status > 299) continue;
        Json document;
        try {
            document = Json::parse(response.body);
        } catch (const Json::exception&) {
            throw Error("error decoding response body for url (" + response.url + ")");
        }
        feed = parse_update_feed(document);
        break;
    }
    if (!feed) throw Error("Could not fetch a valid release JSON from the remote");
    return select_update(*feed, current, options_.platform_keys);
}

std::filesystem::path AppUpdater::write_installer(const std::string& body, const std::string& version,
                                                  InstallerKind& kind) const {
    std::string extension;
#if defined(_WIN32)
    static const std::string kMsi("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    if (starts_with(body, "MZ")) {
        kind = InstallerKind::Nsis;
        extension = ".exe";
    } else if (starts_with(body, kMsi)) {
        kind = InstallerKind::Msi;
        extension = ".msi";
    } else if (body.size() >= 4 && (starts_with(body, "PK\x03\x04") || starts_with(body, "PK\x05\x06") ||
                                     starts_with(body, "PK\x07\x08") || starts_with(body, "PK00PK\x03\x04"))) {
        throw Error("installers packed in a zip archive are not supported by this build");
    } else {
        throw Error("invalid updater binary format");
    }
#else
    // A native program or a script with an interpreter line.
    if (starts_with(body, "\x7F" "ELF") || starts_with(body, "#!")) {
        kind = InstallerKind::Program;
        extension = ".run";
    } else {
        throw Error("invalid updater binary format");
    }
#endif
    std::filesystem::path file = new_private_folder() / (options_.app_name + "_" + version + extension);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) throw Error("Failed to write the update installer " + file.string());
    return file;
}

void AppUpdater::download_and_install(const UpdateOffer& offer, const DownloadHooks& hooks, Shell& shell) const {
    HttpClient client = build_http_client(options_.http);
    HttpResponse response;
    try {
        response = client.get(HttpRequest{offer.download_url, false, 0, {}});
    } catch (const HttpError& e) {
        if (e.kind() == HttpFailure::Status) {
            throw Error("`Download request failed with status: " + std::to_string(e.status) + " " +
                        standard_reason_phrase(e.status) + "`");
        }
        rethrow_outermost(e);
    }
    if (response.status < 200 || response.status > 299) {
        throw Error("`Download request failed with status: " + std::to_string(response.status) + " " +
                    standard_reason_phrase(response.status) + "`");
    }
    std::uint64_t size = response.body.size();
    if (hooks.on_chunk) hooks.on_chunk(size, size);
    if (hooks.on_finish) hooks.on_finish();

    // Nothing is written or started before the signature holds.
    verify_update_signature(response.body, options_.public_key, offer.signature, offer.version);

    InstallerKind kind = InstallerKind::Program;
    std::filesystem::path installer;
    try {
        installer = write_installer(response.body, offer.version, kind);
    } catch (const std::filesystem::filesystem_error& e) {
        throw Error(e.code().message());
    }
    launch_update_installer(installer, kind);
    shell.exit_process(0);
}

}  // namespace qsp
