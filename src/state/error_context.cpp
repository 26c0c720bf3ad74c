/*
 * Builds the message texts that the context wrappers use when they rewrap a failed operation's
 * error. Each text is a fixed head followed by either a path or a location. Paths go through
 * path_display, while address texts are appended exactly as given.
 */
#include "state/error_context.hpp"

#include "platform/paths.hpp"

namespace qsp::context_text {

namespace {
// The path enters in its display form from path_display, not its native form.
std::string with_path(const char* head, const std::filesystem::path& p) { return head + path_display(p); }
// The text is appended verbatim. An empty text leaves the head alone, for example "Failed to read
// ".
std::string with_text(const char* head, std::string_view t) { return std::string(head).append(t); }
}  // namespace

std::string read_settings_failed(const std::filesystem::path& file) {
    return with_path("Failed to read settings from ", file);
}
std::string write_settings_failed(const std::filesystem::path& file) {
    return with_path("Failed to write settings to ", file);
}
std::string read_install_state_failed(const std::filesystem::path& file) {
    return with_path("Failed to read install state from ", file);
}
std::string write_install_state_failed(const std::filesystem::path& file) {
    return with_path("Failed to write install state to ", file);
}
std::string write_activity_log_failed(const std::filesystem::path& file) {
    return with_path("Failed to write the activity log to ", file);
}
std::string create_failed(const std::filesystem::path& folder) { return with_path("Failed to create ", folder); }
std::string read_failed(const std::filesystem::path& file) { return with_path("Failed to read ", file); }
// This overload is for locations that are not filesystem paths. No display conversion is applied
// to them.
std::string read_failed(std::string_view location) { return with_text("Failed to read ", location); }
std::string parse_json_failed(std::string_view location) { return with_text("Failed to parse JSON from ", location); }
std::string write_failed(const std::filesystem::path& file) { return with_path("Failed to write ", file); }
std::string load_catalog_index_failed(std::string_view catalog_url) {
    return with_text("Failed to load the catalog index from ", catalog_url);
}
std::string load_manifest_failed(std::string_view version, std::string_view manifest_url) {
    // Two values are joined: version "1.2" and address U give "Failed to load the manifest for 1.2
    // from U".
    return std::string("Failed to load the manifest for ").append(version).append(" from ").append(manifest_url);
}
std::string download_failed(std::string_view download_url) { return with_text("Download failed for ", download_url); }

}  // namespace qsp::context_text
