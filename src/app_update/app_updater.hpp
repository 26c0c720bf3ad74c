// The application updater: asks the release feed for a newer version,
// downloads its installer, verifies its minisign signature and starts it.
//
// Requests go through the catalog's HTTP client with its default trusted
// roots (or the CA file that `http` names). Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_update/update_feed.hpp"
#include "installer/temp_dir.hpp"
#include "net/http_client.hpp"
#include "platform/shell.hpp"
#include "platform/update_installer.hpp"

namespace qsp {

struct UpdaterOptions {
    std::vector<std::string> endpoints;  // the feed addresses (https only)
    std::string public_key;              // base64 of the minisign public-key file
    std::string current_version;         // the running version (APP_VERSION)
    std::string app_name;                // names the installer file
    std::vector<std::string> platform_keys = native_platform_keys();
    HttpClientOptions http;
};

// The folders a self-update downloads into and unpacks into: "qsp-update-"
// and ten letters and digits, each marked by its owner. The folder of a
// started installer is shared with the installer (launch_update_installer),
// so a sweep takes it only once both the program and the installer have
// ended.
inline constexpr TempFolderKind UPDATE_FOLDER{"qsp-update-", 10};

// Removes the self-update folders left behind: those of killed updates, and
// those of installers that have ended after the program that started them
// (sweep_stale_temp_dirs). Best effort.
void sweep_stale_update_folders() noexcept;

// A builder taken from the application's updater state (its key, name and
// version) with the state's feed as the one address.
UpdaterOptions updater_options(const UpdaterSettings& settings);

struct DownloadHooks {
    std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total)> on_chunk;
    std::function<void()> on_finish;
};

class AppUpdater {
public:
    // Throws "Updater does not have any endpoints set." without an address,
    // "The configured updater endpoint must use a secure protocol like
    // `https`." for one that is not https, the address parser's message, or
    // the system's message when the running program's own file cannot be
    // found.
    explicit AppUpdater(UpdaterOptions options);

    // The newer release the feed offers, or none. Sends "Accept:
    // application/json" and follows redirects to https addresses only (one
    // elsewhere fails as an address that is not https does). Throws Error
    // whose message() is the text shown to the user.
    std::optional<UpdateOffer> check() const;

    // Streams the offer's installer (sent "Accept: application/octet-stream")
    // into a new update folder (UPDATE_FOLDER) under the temporary folder
    // that only this user can enter, hashing it on the way; verifies its
    // signature (either form, at any size: the older plain form against the
    // file mapped read-only, never held on the heap); recognises it (an
    // installer of this system, or a zip archive holding one, unpacked into
    // another such folder; an archive without one, an empty one included,
    // fails with "binary for the current target not found in the archive");
    // starts it, sharing its folder's mark with it; then ends the program
    // through `shell` with exit code 0. Throws Error (message() is the text shown)
    // when a step fails; every folder it made is then removed, and nothing
    // that did not verify is ever started.
    void download_and_install(const UpdateOffer& offer, const DownloadHooks& hooks, Shell& shell) const;

private:
    UpdaterOptions options_;
};

// Checks an address as the feed parser does ("relative URL without a base",
// "empty host").
void parse_update_url(const std::string& url);

}  // namespace qsp
