// The self-update commands of the page: app_update_status tells whether a
// newer version of the manager is published; install_app_update downloads,
// verifies and starts it. Neither ever rejects: every failure is text in the
// reply. Each call builds its own updater; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "app_update/app_updater.hpp"
#include "platform/shell.hpp"
#include "state/json.hpp"

namespace qsp {

// The release feed of the manager. Compiled in; no setting changes it.
inline constexpr const char* UPDATE_FEED_URL = "https://downloads.quelmsadrin.com/updates/latest.json";

// The update-signing public key compiled in (the base64 of the whole
// minisign public-key file).
const std::string& builtin_update_public_key();

// The updater settings of the program: the given feed address, the
// compiled-in key, version "0.5.0". Tests call the commands with their own.
UpdaterOptions default_updater_options(const std::string& feed_url = UPDATE_FEED_URL);

// Reply of app_update_status, compact JSON tagged by "status":
//   {"status":"notConfigured"} {"status":"upToDate"}
//   {"status":"available","version":"0.6.0","notes":"..."|null}
//   {"status":"unavailable","message":"..."}
struct AppUpdateStatus {
    enum class Kind { NotConfigured, UpToDate, Available, Unavailable };
    Kind status = Kind::NotConfigured;
    std::string version;
    std::optional<std::string> notes;
    std::string message;
};
void to_json(Json& j, const AppUpdateStatus& v);

// Reply of install_app_update: {"installed":false,"message":"..."}.
struct InstallAppUpdateResult {
    bool installed = false;
    std::string message;
};
void to_json(Json& j, const InstallAppUpdateResult& v);

// What a check finds: the text of the error that ended it, no newer release,
// or the offer.
struct NoNewerRelease {};
using UpdateCheck = std::variant<std::string, NoNewerRelease, UpdateOffer>;

UpdateCheck check_app_update(const UpdaterOptions& options);

AppUpdateStatus app_update_status(const UpdaterOptions& options = default_updater_options());

// Returns no reply when the installer was started: the process then ends
// through shell.exit_process(0).
std::optional<InstallAppUpdateResult> install_app_update(Shell& shell,
                                                         const UpdaterOptions& options = default_updater_options());

}  // namespace qsp
