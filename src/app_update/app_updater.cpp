#include "app_update/app_updater.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "app_update/minisign.hpp"
#include "installer/unpack.hpp"
#include "platform/unicode.hpp"

namespace qsp {

namespace fs = std::filesystem;

namespace {

// A feed address that is not https, given or reached by a redirect.
const char* const INSECURE_FEED = "The configured updater endpoint must use a secure protocol like `https`.";

// The outermost message of an HTTP failure, the text shown to the user.
[[noreturn]] void rethrow_outermost(const Error& e) { throw Error(e.message()); }

// Runs f; a file-system exception becomes an Error with the system's text.
template <class F>
auto with_system_text(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const fs::filesystem_error& e) {
        throw Error(e.code().message());
    }
}

// A new update folder under the temporary folder that only this user can
// enter, marked by this program; removed again unless released.
TempDir private_temp_dir() { return TempDir::create_owned(UPDATE_FOLDER.prefix, UPDATE_FOLDER.random_len); }

bool is_zip(std::string_view head) {
    return head.size() >= 4 && (head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06") ||
                                head.starts_with("PK\x07\x08") || head.starts_with("PK00PK\x03\x04"));
}

std::string first_bytes(const fs::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    std::string head(count, '\0');
    in.read(head.data(), static_cast<std::streamsize>(count));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// The first installer in the folder: entries in name order, each folder
// searched where it stands in that order. Links are not followed.
std::optional<std::pair<fs::path, InstallerKind>> first_installer(const fs::path& folder, int depth = 0) {
    if (depth > 32) return std::nullopt;
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) entries.push_back(e);
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& e : entries) {
        if (e.is_symlink()) continue;
        if (e.is_directory()) {
            if (auto found = first_installer(e.path(), depth + 1)) return found;
        } else if (e.is_regular_file()) {
            if (auto kind = packed_installer_kind(e.path())) return std::make_pair(e.path(), *kind);
        }
    }
    return std::nullopt;
}

// An installer ready to start, in a folder of its own.
struct PreparedInstaller {
    TempDir folder;
    fs::path file;
    InstallerKind kind = InstallerKind::Program;
};

}  // namespace

void sweep_stale_update_folders() noexcept { sweep_stale_temp_dirs(system_temp_dir(), {UPDATE_FOLDER}); }

UpdaterOptions updater_options(const UpdaterSettings& settings) {
    UpdaterOptions options;
    options.endpoints = {settings.feed_url};
    options.public_key = settings.public_key;
    options.current_version = settings.current_version;
    options.app_name = settings.app_name;
    return options;
}

void parse_update_url(const std::string& url) {
    std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) throw Error("relative URL without a base");
    std::string rest = url.substr(colon + 1);
    std::string scheme = ascii_lower(url.substr(0, colon));
    if ((scheme == "https" || scheme == "http") &&
        (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#')) {
        throw Error("empty host");
    }
}

AppUpdater::AppUpdater(UpdaterOptions options) : options_(std::move(options)) {
    if (options_.endpoints.empty()) throw Error("Updater does not have any endpoints set.");
    for (const std::string& endpoint : options_.endpoints) {
        parse_update_url(endpoint);
        if (ascii_lower(endpoint.substr(0, endpoint.find(':'))) != "https") {
            throw Error(INSECURE_FEED);
        }
    }
    // The running program's own file, beside which an update belongs.
    if (!running_program_path().has_parent_path()) throw Error("Failed to determine updater package extract path.");
}

std::optional<UpdateOffer> AppUpdater::check() const {
    SemVer current = parse_semver(options_.current_version);
    HttpClient client = build_http_client(options_.http);
    std::optional<UpdateFeed> feed;
    for (const std::string& endpoint : options_.endpoints) {
        HttpResponse response;
        try {
            response = client.get(
                HttpRequest{endpoint, false, MAX_CATALOG_DOCUMENT_BYTES, {"Accept: application/json"}, false, true});
        } catch (const HttpError& e) {
            if (e.kind() == HttpFailure::Status) continue;  // try the next address
            if (e.kind() == HttpFailure::InsecureRedirect) throw Error(INSECURE_FEED);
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

namespace {

// Streams the download into `file`, hashing it on the way.
SignedFile download_installer(const HttpClient& client, const UpdateOffer& offer, const DownloadHooks& hooks,
                              const fs::path& file) {
    MinisignHasher hasher;
    std::optional<std::uint64_t> total;
    HttpClient::DownloadCallbacks callbacks;
    callbacks.on_start = [&](std::optional<std::uint64_t> length) { total = length; };
    callbacks.on_bytes = [&](std::string_view bytes) { hasher.update(bytes); };
    callbacks.on_chunk = [&](std::uint64_t n) {
        if (hooks.on_chunk) hooks.on_chunk(n, total);
    };
    HttpRequest request{offer.download_url, false, 0, {"Accept: application/octet-stream"}, true};
    try {
        client.download_to_file(request, file, callbacks);
    } catch (const HttpError& e) {
        if (e.kind() == HttpFailure::Status) {
            throw Error("`Download request failed with status: " + std::to_string(e.status) + " " +
                        standard_reason_phrase(e.status) + "`");
        }
        rethrow_outermost(e);
    } catch (const Error& e) {
        rethrow_outermost(e);
    }
    if (hooks.on_finish) hooks.on_finish();

    return SignedFile{file, hasher.finish()};
}

// The verified download as an installer to start: the file itself, renamed
// after the application and version, or the first installer of the zip
// archive it is, unpacked into the folder "archive" of a folder of its own
// (beside that folder's mark, which no entry of the archive can replace).
// That folder is made before the unpacking, so an archive with nothing to
// unpack (no entries, or only entries the unpacker skips) is searched as an
// empty folder: it holds no installer, like any other archive without one.
PreparedInstaller prepare_installer(TempDir download_dir, const fs::path& download, const std::string& app_name,
                                    const std::string& version) {
    std::string head = first_bytes(download, 8);
    if (std::optional<InstallerKind> kind = installer_kind(head)) {
        fs::path file = download_dir.path() / (app_name + "_" + version + installer_extension(*kind));
        with_system_text([&] { fs::rename(download, file); });
        return PreparedInstaller{std::move(download_dir), file, *kind};
    }
    if (!is_zip(head)) throw Error("invalid updater binary format");
    if (!unpacks_zip_installers()) throw Error("installers packed in a zip archive are not supported by this build");
    TempDir unpacked = private_temp_dir();
    const fs::path archive = unpacked.path() / "archive";
    files::create_folders(archive);
    try {
        extract_zip(download, archive);
    } catch (const Error& e) {
        rethrow_outermost(e);
    }
    download_dir.remove();
    auto found = with_system_text([&] { return first_installer(archive); });
    if (!found) throw Error("binary for the current target not found in the archive");
    return PreparedInstaller{std::move(unpacked), found->first, found->second};
}

}  // namespace

void AppUpdater::download_and_install(const UpdateOffer& offer, const DownloadHooks& hooks, Shell& shell) const {
    HttpClient client = build_http_client(options_.http);
    TempDir download_dir = private_temp_dir();
    const fs::path download = download_dir.path() / "download";
    SignedFile signed_file = download_installer(client, offer, hooks, download);

    // Nothing is looked at, unpacked or started before the signature holds.
    verify_update_signature(signed_file, options_.public_key, offer.signature, offer.version);

    PreparedInstaller installer =
        prepare_installer(std::move(download_dir), download, options_.app_name, offer.version);
    // A failed start removes the installer's folder with `installer`.
    launch_update_installer(installer.file, installer.kind, installer.folder.owner_mark());
    // The installer runs from its folder and shares its mark: the folder
    // stays until a sweep after both have ended.
    installer.folder.release();
    shell.exit_process(0);
}

}  // namespace qsp
