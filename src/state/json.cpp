/*
 * Turns records into nlohmann ordered_json values and text, and decodes command arguments from an
 * argument object that is already parsed. Each to_json overload fills an object one member at a
 * time. ordered_json keeps insertion order, so the order of the assignments here is the order of
 * the keys in the output. Absent optionals become null, vectors become arrays and enumerations
 * become their words through to_word. The argument decoders find a key, check its JSON type and
 * throw Error with wording built from describe_json_value and the jsonr helpers, so argument
 * errors read like the strict reader's errors but carry no position.
 */
#include "state/json.hpp"

#include "state/json_reader.hpp"

namespace qsp {

JsonError::JsonError(std::string message, std::size_t line, std::size_t column)
    : Error(message + " at line " + std::to_string(line) + " column " + std::to_string(column)),
      reader_message_(std::move(message)),
      line_(line),
      column_(column) {}

// ---- written forms -------------------------------------------------------
//
// The library's printer escapes exactly ", \, \b, \f, \n, \r, \t and the other
// controls as \u00xx (lower-case hex), leaves "/", U+007F and non-ASCII as
// they are, writes "{}" and "[]" for empty containers and adds no final line
// break. Bytes that are not UTF-8 (a path with odd bytes) become U+FFFD.

std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// An indent of -1 selects the single-line form; the replace handler is the same as in the pretty
// form.
std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- record values -------------------------------------------------------

namespace {

// An absent value is written as null, so the key is present either way.
Json opt(const OptString& v) { return v ? Json(*v) : Json(nullptr); }

Json strings(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// Calls this file's to_json overload for each element directly and keeps the vector's order.
template <class T>
Json records(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& item : v) {
        Json j;
        to_json(j, item);
        a.push_back(std::move(j));
    }
    return a;
}

template <class T>
Json value_of(const T& v) {
    Json j;
    to_json(j, v);
    return j;
}

}  // namespace

void to_json(Json& j, Channel v) { j = to_word(v); }
void to_json(Json& j, Theme v) { j = to_word(v); }
void to_json(Json& j, PackageType v) { j = to_word(v); }
void to_json(Json& j, ActivityOutcome v) { j = to_word(v); }
void to_json(Json& j, PluginState v) { j = to_word(v); }
void to_json(Json& j, VersionRelation v) { j = to_word(v); }
void to_json(Json& j, ProgressPhase v) { j = to_word(v); }

// All four keys are written even when catalogUrl is absent.
void to_json(Json& j, const Settings& v) {
    j = Json::object();
    j["catalogUrl"] = opt(v.catalogUrl);
    j["channel"] = to_word(v.channel);
    j["theme"] = to_word(v.theme);
    j["developerMode"] = v.developerMode;
}

void to_json(Json& j, const CatalogEntry& v) {
    j = Json::object();
    j["pluginId"] = v.pluginId;
    j["displayName"] = v.displayName;
    j["manifestUrl"] = v.manifestUrl;
    j["betaManifestUrl"] = opt(v.betaManifestUrl);
    j["iconUrl"] = opt(v.iconUrl);
    j["summary"] = opt(v.summary);
}

void to_json(Json& j, const PlatformPackage& v) {
    j = Json::object();
    j["platform"] = v.platform;
    j["arch"] = v.arch;
    j["downloadUrl"] = opt(v.downloadUrl);
    j["sha256"] = v.sha256;
    j["packageType"] = to_word(v.packageType);
    j["bundleName"] = v.bundleName;
    j["bundleIdentifier"] = v.bundleIdentifier;
    j["installPath"] = v.installPath;
    j["minManagerVersion"] = opt(v.minManagerVersion);
    j["hostProcesses"] = strings(v.hostProcesses);
}

void to_json(Json& j, const AvailableVersion& v) {
    j = Json::object();
    j["version"] = v.version;
    j["releaseDate"] = opt(v.releaseDate);
    j["manifestUrl"] = v.manifestUrl;
    j["releaseNotes"] = strings(v.releaseNotes);
}

void to_json(Json& j, const PluginManifest& v) {
    j = Json::object();
    j["pluginId"] = v.pluginId;
    j["displayName"] = v.displayName;
    j["version"] = v.version;
    j["releaseDate"] = opt(v.releaseDate);
    j["releaseNotesUrl"] = opt(v.releaseNotesUrl);
    j["releaseNotes"] = strings(v.releaseNotes);
    j["summary"] = opt(v.summary);
    j["iconUrl"] = opt(v.iconUrl);
    j["platforms"] = records(v.platforms);
    j["availableVersions"] = records(v.availableVersions);
}

void to_json(Json& j, const InstallRecord& v) {
    j = Json::object();
    j["pluginId"] = v.pluginId;
    j["bundlePath"] = v.bundlePath;
    j["installedVersion"] = v.installedVersion;
    j["bundleIdentifier"] = v.bundleIdentifier;
    j["installedAt"] = v.installedAt;
}

// Each install is keyed by its map key and inserted in the iteration order of v.installs, which
// ordered_json keeps in the printed text. An empty map prints compactly as {"installs":{}}.
void to_json(Json& j, const ManagedInstallState& v) {
    Json installs = Json::object();
    for (const auto& [key, record] : v.installs) installs[key] = value_of(record);
    j = Json::object();
    j["installs"] = std::move(installs);
}

void to_json(Json& j, const BundleInstallStamp& v) {
    j = Json::object();
    j["pluginId"] = v.pluginId;
    j["installedVersion"] = v.installedVersion;
    j["bundleIdentifier"] = v.bundleIdentifier;
    j["installedAt"] = v.installedAt;
}

void to_json(Json& j, const ActivityEntry& v) {
    j = Json::object();
    j["at"] = v.at;
    j["pluginId"] = v.pluginId;
    j["action"] = v.action;
    j["outcome"] = to_word(v.outcome);
    j["version"] = opt(v.version);
    j["summary"] = v.summary;
    j["details"] = opt(v.details);
}

void to_json(Json& j, const ActivityLogFile& v) {
    j = Json::object();
    j["entries"] = records(v.entries);
}

void to_json(Json& j, const CachedCatalogPlugin& v) {
    j = Json::object();
    j["entry"] = value_of(v.entry);
    j["manifest"] = value_of(v.manifest);
}

void to_json(Json& j, const CatalogCacheFile& v) {
    j = Json::object();
    j["version"] = v.version;
    j["source"] = v.source;
    j["channel"] = to_word(v.channel);
    j["cachedAt"] = v.cachedAt;
    j["plugins"] = records(v.plugins);
}

void to_json(Json& j, const Preferences& v) {
    j = Json::object();
    j["theme"] = to_word(v.theme);
    j["developerMode"] = v.developerMode;
    j["developerModeLocked"] = v.developerModeLocked;
}

void to_json(Json& j, const ManagerInfo& v) {
    j = Json::object();
    j["appVersion"] = v.appVersion;
    j["platform"] = v.platform;
    j["arch"] = v.arch;
    j["catalogUrl"] = v.catalogUrl;
}

void to_json(Json& j, const PluginView& v) {
    j = Json::object();
    j["pluginId"] = v.pluginId;
    j["displayName"] = v.displayName;
    j["summary"] = opt(v.summary);
    j["iconUrl"] = opt(v.iconUrl);
    j["availableVersion"] = v.availableVersion;
    j["installedVersion"] = opt(v.installedVersion);
    j["releaseNotesUrl"] = opt(v.releaseNotesUrl);
    j["releaseNotes"] = strings(v.releaseNotes);
    j["installed"] = v.installed;
    j["managed"] = v.managed;
    j["needsUpdate"] = v.needsUpdate;
    j["state"] = to_word(v.state);
    j["installPath"] = v.installPath;
    j["bundleName"] = v.bundleName;
}

void to_json(Json& j, const DashboardState& v) {
    j = Json::object();
    j["manager"] = value_of(v.manager);
    j["catalogSource"] = v.catalogSource;
    j["channel"] = to_word(v.channel);
    j["plugins"] = records(v.plugins);
    j["catalogOffline"] = v.catalogOffline;
    j["catalogCachedAt"] = opt(v.catalogCachedAt);
}

void to_json(Json& j, const VersionEntry& v) {
    j = Json::object();
    j["version"] = v.version;
    j["releaseDate"] = opt(v.releaseDate);
    j["releaseNotes"] = strings(v.releaseNotes);
    j["isCurrent"] = v.isCurrent;
    j["relation"] = to_word(v.relation);
}

void to_json(Json& j, const ActionResult& v) {
    j = Json::object();
    j["pluginId"] = v.pluginId;
    j["action"] = v.action;
    j["version"] = v.version;
    j["message"] = v.message;
}

void to_json(Json& j, const ProgressEvent& v) {
    j = Json::object();
    j["pluginId"] = v.pluginId;
    j["phase"] = to_word(v.phase);
    // Byte counts that are not known are written as null, not as 0.
    j["bytesReceived"] = v.bytesReceived ? Json(*v.bytesReceived) : Json(nullptr);
    j["bytesTotal"] = v.bytesTotal ? Json(*v.bytesTotal) : Json(nullptr);
}

// ---- command arguments ---------------------------------------------------

std::string describe_json_value(const Json& value) {
    // Maps each JSON kind to the phrase the strict reader uses, so a wrong value is described the
    // same way from either path. 5 gives integer `5`, -2 gives integer `-2`, 1.5 gives floating
    // point `1.5` and the string x gives string "x".
    switch (value.type()) {
        case Json::value_t::null:
        // A discarded value is described as null.
        case Json::value_t::discarded: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return jsonr::describe_unsigned(value.get<std::uint64_t>());
        case Json::value_t::number_integer: return jsonr::describe_signed(value.get<std::int64_t>());
        case Json::value_t::number_float: return jsonr::describe_float(value.get<double>());
        case Json::value_t::string: return jsonr::describe_string(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
    }
    // Reached only if type() returns a value outside the cases above.
    return "null";
}

namespace {

// The member `key` of the call's arguments; nullptr when it is absent (also
// when the arguments are not an object).
const Json* find_arg(const Json& args, std::string_view key) {
    // An argument value that is not an object, null included, behaves as if every key were absent.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// A key that is present with the value null counts as present here; only a missing key gives the
// missing-required-key text.
const Json& required_arg(const Json& args, std::string_view command, std::string_view key) {
    const Json* v = find_arg(args, key);
    if (v == nullptr) throw Error("command " + std::string(command) + " missing required key " + std::string(key));
    return *v;
}

// Builds the error without throwing it. For the integer 5 where a string was wanted, the text is
// "invalid type: integer `5`, expected a string".
Error invalid_type(const Json& found, std::string_view expected) {
    return Error("invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

// The result is the word's position in words, and callers cast it straight to the enumeration, so
// each words array must list its words in the enumeration's order. Matching is exact and
// case-sensitive.
std::size_t word_index(std::string_view word, std::span<const char* const> words) {
    for (std::size_t k = 0; k < words.size(); ++k)
        if (word == words[k]) return k;
    // The allowed words come from unknown_variant_message, e.g. "unknown variant `x`, expected `a`
    // or `b`".
    throw Error(jsonr::unknown_variant_message(word, words));
}

// An enumeration given as its word or as {"word": null}.
std::size_t enum_arg(const Json& v, std::span<const char* const> words) {
    if (v.is_string()) return word_index(v.get_ref<const std::string&>(), words);
    if (v.is_object()) {
        // An empty object, or one with two or more keys, fails here before any word is checked.
        if (v.size() != 1) throw Error("invalid value: map, expected map with a single key");
        auto it = v.begin();
        std::size_t k = word_index(it.key(), words);
        // The single member's value must be null. {"w": 1} for a known word w gives "invalid type:
        // integer `1`, expected unit".
        if (!it.value().is_null()) throw invalid_type(it.value(), "unit");
        return k;
    }
    // Numbers, booleans, arrays and null fail with the value described, e.g. "invalid type: null,
    // expected string or map".
    throw invalid_type(v, "string or map");
}

}  // namespace

std::string decode_string_arg(const Json& args, std::string_view command, std::string_view key) {
    const Json& v = required_arg(args, command, key);
    // A key given as null is present but is not a string, so it fails with "invalid type: null,
    // expected a string".
    if (!v.is_string()) throw invalid_type(v, "a string");
    return v.get<std::string>();
}

// command is unused because a missing optional argument is not an error.
OptString decode_optional_string_arg(const Json& args, std::string_view command, std::string_view key) {
    (void)command;
    const Json* v = find_arg(args, key);
    // A missing key and null both give nullopt; any other value that is not a string is an error.
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw invalid_type(*v, "a string");
    return v->get<std::string>();
}

bool decode_bool_arg(const Json& args, std::string_view command, std::string_view key) {
    const Json& v = required_arg(args, command, key);
    if (!v.is_boolean()) throw invalid_type(v, "a boolean");
    return v.get<bool>();
}

Theme parse_theme_arg(const Json& args, std::string_view command, std::string_view key) {
    // The enumeration is accepted as its word or as a one-member object whose value is null,
    // matching the strict reader's read_enum.
    return static_cast<Theme>(enum_arg(required_arg(args, command, key), THEME_WORDS));
}

Channel parse_channel_arg(const Json& args, std::string_view command, std::string_view key) {
    return static_cast<Channel>(enum_arg(required_arg(args, command, key), CHANNEL_WORDS));
}

// Only the bare word is accepted here; there is no object form.
Theme theme_from_name(std::string_view word) { return static_cast<Theme>(word_index(word, THEME_WORDS)); }

Channel channel_from_name(std::string_view word) { return static_cast<Channel>(word_index(word, CHANNEL_WORDS)); }

}  // namespace qsp
