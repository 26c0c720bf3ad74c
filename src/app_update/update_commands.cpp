/*
 * Carries out the page's two self-update commands and turns their outcomes into JSON replies. Both
 * start a background sweep of stale update folders and stop early when no endpoint has text. Both
 * then run check_app_update, which builds a fresh AppUpdater and turns any exception into message
 * text. install_app_update goes on to download and start the offer, and returns no reply once the
 * installer has started.
 */
#include "app_update/update_commands.hpp"

#include "platform/unicode.hpp"

namespace qsp {

namespace {

bool feed_configured(const UpdaterOptions& options) {
    for (const std::string& endpoint : options.endpoints) {
        // An empty list, or endpoints holding only whitespace, count as no feed.
        if (!trim_unicode_space(endpoint).empty()) return true;
    }
    return false;
}

// The folders of earlier self-updates whose program and installer have
// ended are removed beside each self-update command: the page asks for the
// status at every start, after an installer's relaunch among others.
void start_update_folder_sweep() noexcept { start_stale_temp_dir_sweep(system_temp_dir(), {UPDATE_FOLDER}); }

}  // namespace

void to_json(Json& j, const AppUpdateStatus& v) {
    j = Json::object();
    // Only Available adds "version" and "notes", with null for no notes; only Unavailable adds
    // "message".
    switch (v.status) {
        case AppUpdateStatus::Kind::NotConfigured: j["status"] = "notConfigured"; break;
        case AppUpdateStatus::Kind::UpToDate: j["status"] = "upToDate"; break;
        case AppUpdateStatus::Kind::Available:
            j["status"] = "available";
            j["version"] = v.version;
            j["notes"] = v.notes ? Json(*v.notes) : Json(nullptr);
            break;
        case AppUpdateStatus::Kind::Unavailable:
            j["status"] = "unavailable";
            j["message"] = v.message;
            break;
    }
}

void to_json(Json& j, const InstallAppUpdateResult& v) {
    j = Json::object();
    j["installed"] = v.installed;
    j["message"] = v.message;
}

UpdateCheck check_app_update(const UpdaterOptions& options) {
    try {
        // The constructor runs inside the try too, so a missing or non-https endpoint becomes
        // message text.
        std::optional<UpdateOffer> offer = AppUpdater(options).check();
        if (!offer) return NoNewerRelease{};
        return std::move(*offer);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

AppUpdateStatus app_update_status(const UpdaterOptions& options) {
    start_update_folder_sweep();
    AppUpdateStatus reply;
    // A default reply has the status NotConfigured.
    if (!feed_configured(options)) return reply;
    UpdateCheck check = check_app_update(options);
    if (auto* text = std::get_if<std::string>(&check)) {
        reply.status = AppUpdateStatus::Kind::Unavailable;
        reply.message = *text;
    } else if (auto* offer = std::get_if<UpdateOffer>(&check)) {
        reply.status = AppUpdateStatus::Kind::Available;
        reply.version = offer->version;
        reply.notes = offer->notes;
    } else {
        reply.status = AppUpdateStatus::Kind::UpToDate;
    }
    return reply;
}

std::optional<InstallAppUpdateResult> install_app_update(Shell& shell, const UpdaterOptions& options) {
    start_update_folder_sweep();
    if (!feed_configured(options)) return InstallAppUpdateResult{false, "No update feed is configured."};
    UpdateCheck check = check_app_update(options);
    if (auto* text = std::get_if<std::string>(&check)) return InstallAppUpdateResult{false, *text};
    // Having ruled out the error text and the no-release case, the variant holds the offer, which
    // std::get takes below.
    if (std::holds_alternative<NoNewerRelease>(check)) {
        return InstallAppUpdateResult{false, "This version is already current."};
    }
    try {
        AppUpdater(options).download_and_install(
            std::get<UpdateOffer>(check), DownloadHooks{[](std::uint64_t, std::optional<std::uint64_t>) {}, [] {}},
            shell);
    } catch (const Error& e) {
        return InstallAppUpdateResult{false, e.message()};
    } catch (const std::exception& e) {
        return InstallAppUpdateResult{false, e.what()};
    }
    // The process ends once the installer is started; should it go on, the
    // program still does not answer.
    return std::nullopt;
}

AppUpdateStatus app_update_status(const Shell& app) {
    std::optional<UpdaterSettings> settings = app.updater();
    // Without the add-on, neither the folder sweep nor any feed check is started.
    if (!settings) return AppUpdateStatus{AppUpdateStatus::Kind::Unavailable, {}, std::nullopt, NO_UPDATER_TEXT};
    return app_update_status(updater_options(*settings));
}

std::optional<InstallAppUpdateResult> install_app_update(Shell& app) {
    std::optional<UpdaterSettings> settings = app.updater();
    if (!settings) return InstallAppUpdateResult{false, NO_UPDATER_TEXT};
    return install_app_update(app, updater_options(*settings));
}

}  // namespace qsp
