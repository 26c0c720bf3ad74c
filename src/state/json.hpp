// Strict JSON reading into records, and the two written forms.
//
// Documents (state files, catalog documents) are read by our own strict pull
// reader so that every error carries the exact message and position the
// rest of the program and the page rely on. Values that are only written
// (replies, events, state files) are built as Json (nlohmann ordered_json)
// and printed by to_pretty_json / to_compact_json.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "state/records.hpp"

namespace qsp {

using Json = nlohmann::ordered_json;

// A reading error: "<message> at line L column C". Command-argument errors
// are plain Errors without a position.
class JsonError : public Error {
public:
    JsonError(std::string message, std::size_t line, std::size_t column);
    const std::string& reader_message() const noexcept { return reader_message_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }

private:
    std::string reader_message_;
    std::size_t line_;
    std::size_t column_;
};

// ---- written forms -------------------------------------------------------

// Two-space indent, ": " after names, no final line break.
std::string to_pretty_json(const Json& value);
// No whitespace between tokens.
std::string to_compact_json(const Json& value);

// ---- whole documents (throw JsonError) -----------------------------------

Settings parse_settings(std::string_view text);
ManagedInstallState parse_install_state(std::string_view text);
BundleInstallStamp parse_install_marker(std::string_view text);
ActivityLogFile parse_activity_log(std::string_view text);
CatalogCacheFile parse_catalog_cache(std::string_view text);
PluginCatalogIndex parse_catalog_index(std::string_view text);
PluginManifest parse_plugin_manifest(std::string_view text);

// ---- JSON values of the records (every member, declaration order) --------

void to_json(Json& j, const Settings& v);
void to_json(Json& j, const CatalogEntry& v);
void to_json(Json& j, const PlatformPackage& v);
void to_json(Json& j, const AvailableVersion& v);
void to_json(Json& j, const PluginManifest& v);
void to_json(Json& j, const InstallRecord& v);
void to_json(Json& j, const ManagedInstallState& v);
void to_json(Json& j, const BundleInstallStamp& v);
void to_json(Json& j, const ActivityEntry& v);
void to_json(Json& j, const ActivityLogFile& v);
void to_json(Json& j, const CachedCatalogPlugin& v);
void to_json(Json& j, const CatalogCacheFile& v);
void to_json(Json& j, const Preferences& v);
void to_json(Json& j, const ManagerInfo& v);
void to_json(Json& j, const PluginView& v);
void to_json(Json& j, const DashboardState& v);
void to_json(Json& j, const VersionEntry& v);
void to_json(Json& j, const ActionResult& v);
void to_json(Json& j, const ProgressEvent& v);

// Enumerations are written as their words (never as numbers).
void to_json(Json& j, Channel v);
void to_json(Json& j, Theme v);
void to_json(Json& j, PackageType v);
void to_json(Json& j, ActivityOutcome v);
void to_json(Json& j, PluginState v);
void to_json(Json& j, VersionRelation v);
void to_json(Json& j, ProgressPhase v);

// ---- command arguments (values the shell already parsed; no positions) ----

// The reader's description of a value found where another was expected:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe_json_value(const Json& value);

// Decoders of one argument of a command call. `args` is the call's argument
// object. Each throws Error with the detail text of the failure (for example
// "command set_channel missing required key channel"); the dispatcher wraps
// it into the "invalid args" rejection.
std::string decode_string_arg(const Json& args, std::string_view command, std::string_view key);
OptString decode_optional_string_arg(const Json& args, std::string_view command, std::string_view key);
bool decode_bool_arg(const Json& args, std::string_view command, std::string_view key);
Theme parse_theme_arg(const Json& args, std::string_view command, std::string_view key);
Channel parse_channel_arg(const Json& args, std::string_view command, std::string_view key);

// Word lookups; throw Error("unknown variant `w`, expected ...").
Theme theme_from_name(std::string_view word);
Channel channel_from_name(std::string_view word);

}  // namespace qsp
