/*
 * Maps a failed command's Error to a CommandError and writes that record as JSON for the page.
 * command_error_from keeps the full message chain as details, then picks code and summary in three
 * steps: the area "activity" on its own, then the first PHRASE_ROWS match in the lower-cased
 * chain, then a fallback by area. command_error_to_json writes the record and falls back to the
 * bare summary when writing throws.
 */
#include "lib/command_error.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace qsp {

namespace {

// One classification: any of its phrases found in the details gives this row's code and summary.
struct PhraseRow {
    std::array<std::string_view, 3> phrases;  // unused slots are empty
    std::string_view code;
    std::string_view summary;
};

// Searched in this order; the first row with a phrase in the lower-cased
// details wins. A phrase may also match inside a longer word ("connect" in
// "connection refused").
constexpr PhraseRow PHRASE_ROWS[] = {
    {{"checksum mismatch"},
     "checksum_mismatch",
     "The downloaded package did not match its expected checksum, so it was not installed."},
    {{"close the running"}, "host_running", "Close DaVinci Resolve before installing or updating this plugin."},
    {{"administrator prompt was cancelled"},
     "elevation_cancelled",
     "The administrator prompt was cancelled. Nothing was changed."},
    {{"could not open the release notes"}, "release_notes", "Could not open the release notes."},
    {{"has no release notes"}, "release_notes", "This version has no release notes link."},
    {{"already managed by this app"}, "already_managed", "This plugin is already managed by this app."},
    {{"paused until the catalog loads"},
     "catalog_offline",
     "Install and update are paused until the catalog loads again. Remove and adopt still work."},
    {{"no package", "unsupported platform"},
     "unsupported_platform",
     "This plugin does not offer a build for your operating system and processor."},
    {{"dns", "connect", "timed out"},
     "network_unavailable",
     "Could not reach the plugin catalog. Check your internet connection."},
};

}  // namespace

CommandError command_error_from(std::string_view area, const Error& error) {
    CommandError result;
    result.details = error.full();
    // Checked before the phrases, so an activity failure whose text mentions a timeout still reads
    // as activity_log.
    if (area == "activity") {
        result.code = "activity_log";
        result.summary = "Could not read the activity log.";
        return result;
    }
    // Matching is done on lower case. "Connection Refused" becomes "connection refused", whose
    // "connect" selects network_unavailable unless an earlier row matched.
    const std::string lowered = unicode_lowercase(result.details);
    for (const PhraseRow& row : PHRASE_ROWS) {
        for (std::string_view phrase : row.phrases) {
            // An empty slot is skipped because find with an empty phrase returns 0, which would
            // match every text.
            if (!phrase.empty() && lowered.find(phrase) != std::string::npos) {
                result.code = row.code;
                result.summary = row.summary;
                return result;
            }
        }
    }
    // No phrase matched, so only the area word decides now.
    if (area == "catalog") {
        result.code = "catalog_failed";
        result.summary = "Could not load the plugin catalog.";
    } else {
        result.code = "unknown";
        result.summary = "Something went wrong.";
    }
    return result;
}

namespace {

// Adds the member "channel" with the channel's word.
void write_error_channel(nlohmann::ordered_json& object, Channel channel) { object["channel"] = to_word(channel); }

}  // namespace

std::string command_error_to_json(const CommandError& error) {
    try {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        object["code"] = error.code;
        object["summary"] = error.summary;
        object["details"] = error.details;
        // An absent optional adds no member, so the page sees the key only when it is set.
        if (error.catalogUrl) object["catalogUrl"] = *error.catalogUrl;
        if (error.channel) write_error_channel(object, *error.channel);
        // Compact form; texts that are not UTF-8 make the writer throw.
        return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (...) {
        // Any failure while building or dumping ends here, and the answer is then plain text, not
        // JSON.
        return error.summary;
    }
}

}  // namespace qsp
