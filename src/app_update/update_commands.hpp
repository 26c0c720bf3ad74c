// The self-update commands of the page: app_update_status tells whether a
// newer version of the manager is published; install_app_update downloads,
// verifies and starts it. Neither ever rejects: every failure is text in the
// reply. Each call builds its own updater from the application handle's
// updater add-on; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "app_update/app_updater.hpp"
#include "platform/shell.hpp"
#include "state/json.hpp"

namespace qsp {

// The release feed of the manager. Compiled in; no setting changes it. The
// start-up code hands it to the shell's updater add-on.
inline constexpr const char* UPDATE_FEED_URL = "https://downloads.quelmsadrin.com/updates/latest.json";

// The check's text when the shell was built without the updater add-on.
inline constexpr const char* NO_UPDATER_TEXT = "The application has no updater.";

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

// The bodies of the two commands: the updater is built from the updater
// add-on of `app` (its key, name, version and feed address).
AppUpdateStatus app_update_status(const Shell& app);
// Returns no reply when the installer was started: the program then ends
// through app.exit_process(0), which never comes back.
std::optional<InstallAppUpdateResult> install_app_update(Shell& app);

// The same over updater options of the caller's own.
UpdateCheck check_app_update(const UpdaterOptions& options);
AppUpdateStatus app_update_status(const UpdaterOptions& options);
std::optional<InstallAppUpdateResult> install_app_update(Shell& shell, const UpdaterOptions& options);

}  // namespace qsp
