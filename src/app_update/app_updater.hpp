// The application updater: asks the release feed for a newer version,
// downloads its installer, verifies its minisign signature and starts it.
//
// Requests go through the catalog's HTTP client (its default trusted roots
// apply; tests may also pass a CA file in `http`). Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_update/update_feed.hpp"
#include "catalog/http_client.hpp"
#include "platform/shell.hpp"
#include "platform/update_installer.hpp"

namespace qsp {

struct UpdaterOptions {
    std::vector<std::string> endpoints;  // the feed addresses (https only)
    std::string public_key;              // base64 of the minisign public-key file
    std::string current_version;         // "0.5.0"
    std::string app_name;                // names the installer file
    std::vector<std::string> platform_keys = native_platform_keys();
    HttpClientOptions http;
};

struct DownloadHooks {
    std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total)> on_chunk;
    std::function<void()> on_finish;
};

class AppUpdater {
public:
    // Throws "Updater does not have any endpoints set." without an address,
    // "The configured updater endpoint must use a secure protocol like
    // `https`." for one that is not https, or the address parser's message.
    explicit AppUpdater(UpdaterOptions options);

    // The newer release the feed offers, or none. Throws Error whose
    // message() is the text shown to the user.
    std::optional<UpdateOffer> check() const;

    // Downloads the offer into memory, verifies it, writes it into a new
    // private folder under the temporary folder, starts it and ends the
    // process through `shell` with exit code 0. Throws Error (message() is
    // the text shown) when any step fails; nothing unverified is written or
    // started.
    void download_and_install(const UpdateOffer& offer, const DownloadHooks& hooks, Shell& shell) const;

    // The verified body, written as the installer it is; returns its path and
    // kind. Throws "invalid updater binary format" for anything else.
    std::filesystem::path write_installer(const std::string& body, const std::string& version,
                                          InstallerKind& kind) const;

private:
    UpdaterOptions options_;
};

// Checks an address as the feed parser does ("relative URL without a base",
// "empty host").
void parse_update_url(const std::string& url);

}  // namespace qsp
