// Every record that crosses a file, the network or the page.
// JSON forms and reading rules live in json.hpp / records_json.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/theme.hpp"

namespace qsp {

using OptString = std::optional<std::string>;

// ---- shared enumerations -------------------------------------------------

enum class Channel : std::uint8_t { Stable, Beta };
// The values 0, 1 and 2 index PACKAGE_TYPE_WORDS, so to_word(PackageType::TarGz) is "tar.gz". The
// enumerators must keep the order of their word table.
enum class PackageType : std::uint8_t { Zip, TarGz, BundleDir };
enum class ActivityOutcome : std::uint8_t { Succeeded, Failed };
// Five states, indexed 0 to 4 into PLUGIN_STATE_WORDS. Its NotInstalled and VersionRelation's
// NotInstalled are distinct enumerators that share the word "notInstalled".
enum class PluginState : std::uint8_t { NotInstalled, UpToDate, UpdateAvailable, Unmanaged, CatalogBehind };
enum class VersionRelation : std::uint8_t { NotInstalled, Newer, Installed, Older };
// Declaration order is the word order: Preparing is 0 and "preparing", and Removing is 6 and
// "removing". A new phase needs its word at the same index in PROGRESS_PHASE_WORDS.
enum class ProgressPhase : std::uint8_t {
    Preparing,
    Downloading,
    Verifying,
    Extracting,
    WaitingForAdmin,
    Installing,
    Removing
};
// What apply_plugin_action is asked to do.
enum class PluginAction : std::uint8_t { Install, Update, Reinstall, Downgrade, Adopt, Uninstall };

// The words of the enumerations, in declaration order: the one table that
// both writing (to_word) and reading use. (The theme's are beside it, in
// platform/theme.hpp.)
inline constexpr const char* CHANNEL_WORDS[] = {"stable", "beta"};
// The tables are indexed by enumerator value, not searched by name. An inserted or reordered word
// silently shifts the word of every later enumerator, so each table needs exactly one word per
// enumerator, in order.
inline constexpr const char* PACKAGE_TYPE_WORDS[] = {"zip", "tar.gz", "bundleDir"};
inline constexpr const char* ACTIVITY_OUTCOME_WORDS[] = {"succeeded", "failed"};
inline constexpr const char* PLUGIN_STATE_WORDS[] = {"notInstalled", "upToDate", "updateAvailable", "unmanaged",
                                                     "catalogBehind"};
inline constexpr const char* VERSION_RELATION_WORDS[] = {"notInstalled", "newer", "installed", "older"};
inline constexpr const char* PROGRESS_PHASE_WORDS[] = {"preparing",       "downloading", "verifying", "extracting",
                                                       "waitingForAdmin", "installing",  "removing"};
// parse_plugin_action turns the index of a match back into the enum, so "adopt" at index 4 yields
// PluginAction::Adopt.
inline constexpr const char* PLUGIN_ACTION_WORDS[] = {"install",   "update", "reinstall",
                                                      "downgrade", "adopt",  "uninstall"};

// Each overload returns a pointer into its static table, so the text lasts for the whole program
// and needs no freeing. A value outside the table maps to the table's first word.
const char* to_word(Channel);
const char* to_word(PackageType);
const char* to_word(ActivityOutcome);
const char* to_word(PluginState);
const char* to_word(VersionRelation);
const char* to_word(ProgressPhase);
const char* to_word(PluginAction);

// The action an action word names, matched byte for byte (no trimming, no
// case folding); none for any other text.
std::optional<PluginAction> parse_plugin_action(std::string_view word);

// ---- settings.json -------------------------------------------------------

struct Settings {
    // Optional, so a missing catalog URL stays distinct from every string value, including an
    // empty one.
    OptString catalogUrl;
    Channel channel = Channel::Stable;
    Theme theme = Theme::System;
    bool developerMode = false;
    // Defaulted equality compares every member in declaration order, so a field added later joins
    // the comparison with no further change.
    bool operator==(const Settings&) const = default;
};

// ---- catalog documents ---------------------------------------------------

struct CatalogEntry {
    std::string pluginId;
    std::string displayName;
    std::string manifestUrl;
    OptString betaManifestUrl;
    OptString iconUrl;
    OptString summary;
    bool operator==(const CatalogEntry&) const = default;
};

struct PluginCatalogIndex {
    OptString generatedAt;
    std::vector<CatalogEntry> plugins;
    bool operator==(const PluginCatalogIndex&) const = default;
};

struct PlatformPackage {
    std::string platform;
    std::string arch;
    OptString downloadUrl;
    std::string sha256;
    // Defaults to the first enumerator, value 0, whose word is "zip".
    PackageType packageType = PackageType::Zip;
    std::string bundleName;
    std::string bundleIdentifier;
    std::string installPath;
    OptString minManagerVersion;
    std::vector<std::string> hostProcesses;
    bool operator==(const PlatformPackage&) const = default;
};

struct AvailableVersion {
    std::string version;
    OptString releaseDate;
    std::string manifestUrl;
    std::vector<std::string> releaseNotes;
    bool operator==(const AvailableVersion&) const = default;
};

struct PluginManifest {
    std::string pluginId;
    std::string displayName;
    std::string version;
    OptString releaseDate;
    OptString releaseNotesUrl;
    std::vector<std::string> releaseNotes;
    OptString summary;
    OptString iconUrl;
    std::vector<PlatformPackage> platforms;
    // Each listed version carries its own manifestUrl, separate from the one in the catalog entry.
    std::vector<AvailableVersion> availableVersions;
    bool operator==(const PluginManifest&) const = default;
};

// ---- install-state.json and the install marker ---------------------------

struct InstallRecord {
    std::string pluginId;
    std::string bundlePath;
    std::string installedVersion;
    std::string bundleIdentifier;
    std::string installedAt;
    bool operator==(const InstallRecord&) const = default;
};

struct ManagedInstallState {
    // Ordered by the keys' UTF-8 bytes (std::string compares bytewise).
    std::map<std::string, InstallRecord> installs;
    // Equality compares the whole map, keys and records alike. A map holds at most one record per
    // key.
    bool operator==(const ManagedInstallState&) const = default;
};

struct BundleInstallStamp {
    std::string pluginId;
    std::string installedVersion;
    std::string bundleIdentifier;
    std::string installedAt;
    bool operator==(const BundleInstallStamp&) const = default;
};

// ---- activity-log.json ---------------------------------------------------

struct ActivityEntry {
    std::string at;
    std::string pluginId;
    // A free string rather than a PluginAction, so an entry keeps whatever action text it was
    // given. parse_plugin_action returns none for any word outside PLUGIN_ACTION_WORDS.
    std::string action;
    ActivityOutcome outcome = ActivityOutcome::Succeeded;
    OptString version;
    std::string summary;
    OptString details;
    bool operator==(const ActivityEntry&) const = default;
};

struct ActivityLogFile {
    std::vector<ActivityEntry> entries;
    bool operator==(const ActivityLogFile&) const = default;
};

// ---- catalog-cache.json --------------------------------------------------

struct CachedCatalogPlugin {
    // Holds the catalog entry and its manifest by value, so two cached plugins compare equal only
    // when both parts match.
    CatalogEntry entry;
    PluginManifest manifest;
    bool operator==(const CachedCatalogPlugin&) const = default;
};

struct CatalogCacheFile {
    // Starts at 1 and has the same type that Reader::read_u32 returns.
    std::uint32_t version = 1;
    std::string source;
    Channel channel = Channel::Stable;
    std::string cachedAt;
    std::vector<CachedCatalogPlugin> plugins;
    bool operator==(const CatalogCacheFile&) const = default;
};

// ---- replies and events (written only, compact) --------------------------

struct Preferences {
    Theme theme = Theme::System;
    bool developerMode = false;
    bool developerModeLocked = false;
};

struct ManagerInfo {
    std::string appVersion;
    std::string platform;
    std::string arch;
    std::string catalogUrl;
};

struct PluginView {
    std::string pluginId;
    std::string displayName;
    OptString summary;
    OptString iconUrl;
    std::string availableVersion;
    OptString installedVersion;
    OptString releaseNotesUrl;
    std::vector<std::string> releaseNotes;
    bool installed = false;
    bool managed = false;
    bool needsUpdate = false;
    // Defaults to NotInstalled, value 0, whose word is "notInstalled".
    PluginState state = PluginState::NotInstalled;
    std::string installPath;
    std::string bundleName;
};

struct DashboardState {
    ManagerInfo manager;
    std::string catalogSource;
    Channel channel = Channel::Stable;
    std::vector<PluginView> plugins;
    bool catalogOffline = false;
    OptString catalogCachedAt;
};

struct VersionEntry {
    std::string version;
    OptString releaseDate;
    std::vector<std::string> releaseNotes;
    bool isCurrent = false;
    VersionRelation relation = VersionRelation::NotInstalled;
};

struct ActionResult {
    std::string pluginId;
    // A plain string like ActivityEntry::action. to_word(PluginAction) gives exactly the words
    // that parse_plugin_action accepts back.
    std::string action;
    std::string version;
    std::string message;
};

struct ProgressEvent {
    std::string pluginId;
    ProgressPhase phase = ProgressPhase::Preparing;
    // Optional counts, where std::nullopt stays distinct from a count of 0. They are 64-bit, so
    // sizes past 4 GiB fit.
    std::optional<std::uint64_t> bytesReceived;
    std::optional<std::uint64_t> bytesTotal;
};

}  // namespace qsp
