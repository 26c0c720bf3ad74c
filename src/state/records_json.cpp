// How each record is read: one table of members per record, read by the
// binder of json_reader.hpp, and the document readers built on them.
#include "state/json.hpp"
#include "state/json_reader.hpp"

namespace qsp {

using jsonr::Member;
using jsonr::Reader;
using jsonr::Record;

namespace {

Channel read_channel(Reader& r) { return static_cast<Channel>(r.read_enum(CHANNEL_WORDS)); }
Theme read_theme(Reader& r) { return static_cast<Theme>(r.read_enum(THEME_WORDS)); }
PackageType read_package_type(Reader& r) { return static_cast<PackageType>(r.read_enum(PACKAGE_TYPE_WORDS)); }
ActivityOutcome read_outcome(Reader& r) { return static_cast<ActivityOutcome>(r.read_enum(ACTIVITY_OUTCOME_WORDS)); }

// Member kinds, as the tables below use them:
//   required text              {name, true,  false, ...}
//   optional text / list, with a default also in the array form
//                              {name, false, true,  ...}
//   optional in the object form only (needs an element in the array form)
//                              {name, false, false, ...}

// ---- settings.json ----

const Member<Settings> SETTINGS_MEMBERS[] = {
    {"catalogUrl", false, true, [](Reader& r, Settings& v) { v.catalogUrl = r.read_opt_string(); }},
    {"channel", false, true, [](Reader& r, Settings& v) { v.channel = read_channel(r); }},
    {"theme", false, true, [](Reader& r, Settings& v) { v.theme = read_theme(r); }},
    {"developerMode", false, true, [](Reader& r, Settings& v) { v.developerMode = r.read_bool(); }},
};
const Record<Settings> SETTINGS{"Settings", SETTINGS_MEMBERS};

// ---- catalog documents ----

const Member<CatalogEntry> CATALOG_ENTRY_MEMBERS[] = {
    {"pluginId", true, false, [](Reader& r, CatalogEntry& v) { v.pluginId = r.read_string(); }},
    {"displayName", true, false, [](Reader& r, CatalogEntry& v) { v.displayName = r.read_string(); }},
    {"manifestUrl", true, false, [](Reader& r, CatalogEntry& v) { v.manifestUrl = r.read_string(); }},
    {"betaManifestUrl", false, true, [](Reader& r, CatalogEntry& v) { v.betaManifestUrl = r.read_opt_string(); }},
    {"iconUrl", false, true, [](Reader& r, CatalogEntry& v) { v.iconUrl = r.read_opt_string(); }},
    {"summary", false, true, [](Reader& r, CatalogEntry& v) { v.summary = r.read_opt_string(); }},
};
const Record<CatalogEntry> CATALOG_ENTRY{"CatalogEntry", CATALOG_ENTRY_MEMBERS};

const Member<PluginCatalogIndex> CATALOG_INDEX_MEMBERS[] = {
    {"generatedAt", false, true, [](Reader& r, PluginCatalogIndex& v) { v.generatedAt = r.read_opt_string(); }},
    {"plugins", true, false, [](Reader& r, PluginCatalogIndex& v) { v.plugins = r.read_record_list(CATALOG_ENTRY); }},
};
const Record<PluginCatalogIndex> CATALOG_INDEX{"PluginCatalogIndex", CATALOG_INDEX_MEMBERS};

const Member<PlatformPackage> PACKAGE_MEMBERS[] = {
    {"platform", true, false, [](Reader& r, PlatformPackage& v) { v.platform = r.read_string(); }},
    {"arch", true, false, [](Reader& r, PlatformPackage& v) { v.arch = r.read_string(); }},
    {"downloadUrl", false, true, [](Reader& r, PlatformPackage& v) { v.downloadUrl = r.read_opt_string(); }},
    {"sha256", true, false, [](Reader& r, PlatformPackage& v) { v.sha256 = r.read_string(); }},
    {"packageType", true, false, [](Reader& r, PlatformPackage& v) { v.packageType = read_package_type(r); }},
    {"bundleName", true, false, [](Reader& r, PlatformPackage& v) { v.bundleName = r.read_string(); }},
    {"bundleIdentifier", true, false, [](Reader& r, PlatformPackage& v) { v.bundleIdentifier = r.read_string(); }},
    {"installPath", true, false, [](Reader& r, PlatformPackage& v) { v.installPath = r.read_string(); }},
    {"minManagerVersion", false, true,
     [](Reader& r, PlatformPackage& v) { v.minManagerVersion = r.read_opt_string(); }},
    {"hostProcesses", false, true, [](Reader& r, PlatformPackage& v) { v.hostProcesses = r.read_string_list(); }},
};
const Record<PlatformPackage> PACKAGE{"PlatformPackage", PACKAGE_MEMBERS};

const Member<AvailableVersion> AVAILABLE_VERSION_MEMBERS[] = {
    {"version", true, false, [](Reader& r, AvailableVersion& v) { v.version = r.read_string(); }},
    {"releaseDate", false, true, [](Reader& r, AvailableVersion& v) { v.releaseDate = r.read_opt_string(); }},
    {"manifestUrl", true, false, [](Reader& r, AvailableVersion& v) { v.manifestUrl = r.read_string(); }},
    {"releaseNotes", false, true, [](Reader& r, AvailableVersion& v) { v.releaseNotes = r.read_string_list(); }},
};
const Record<AvailableVersion> AVAILABLE_VERSION{"AvailableVersion", AVAILABLE_VERSION_MEMBERS};

const Member<PluginManifest> MANIFEST_MEMBERS[] = {
    {"pluginId", true, false, [](Reader& r, PluginManifest& v) { v.pluginId = r.read_string(); }},
    {"displayName", true, false, [](Reader& r, PluginManifest& v) { v.displayName = r.read_string(); }},
    {"version", true, false, [](Reader& r, PluginManifest& v) { v.version = r.read_string(); }},
    {"releaseDate", false, true, [](Reader& r, PluginManifest& v) { v.releaseDate = r.read_opt_string(); }},
    {"releaseNotesUrl", false, true, [](Reader& r, PluginManifest& v) { v.releaseNotesUrl = r.read_opt_string(); }},
    {"releaseNotes", false, true, [](Reader& r, PluginManifest& v) { v.releaseNotes = r.read_string_list(); }},
    {"summary", false, true, [](Reader& r, PluginManifest& v) { v.summary = r.read_opt_string(); }},
    {"iconUrl", false, true, [](Reader& r, PluginManifest& v) { v.iconUrl = r.read_opt_string(); }},
    {"platforms", true, false, [](Reader& r, PluginManifest& v) { v.platforms = r.read_record_list(PACKAGE); }},
    {"availableVersions", false, true,
     [](Reader& r, PluginManifest& v) { v.availableVersions = r.read_record_list(AVAILABLE_VERSION); }},
};
const Record<PluginManifest> MANIFEST{"PluginManifest", MANIFEST_MEMBERS};

// ---- install-state.json and the install marker ----

const Member<InstallRecord> INSTALL_RECORD_MEMBERS[] = {
    {"pluginId", true, false, [](Reader& r, InstallRecord& v) { v.pluginId = r.read_string(); }},
    {"bundlePath", true, false, [](Reader& r, InstallRecord& v) { v.bundlePath = r.read_string(); }},
    {"installedVersion", true, false, [](Reader& r, InstallRecord& v) { v.installedVersion = r.read_string(); }},
    {"bundleIdentifier", true, false, [](Reader& r, InstallRecord& v) { v.bundleIdentifier = r.read_string(); }},
    {"installedAt", true, false, [](Reader& r, InstallRecord& v) { v.installedAt = r.read_string(); }},
};
const Record<InstallRecord> INSTALL_RECORD{"InstallRecord", INSTALL_RECORD_MEMBERS};

const Member<ManagedInstallState> INSTALL_STATE_MEMBERS[] = {
    {"installs", false, true,
     [](Reader& r, ManagedInstallState& v) {
         // A key given twice keeps the later record.
         r.read_map([&](std::string key) {
             InstallRecord rec{};
             r.read_record(INSTALL_RECORD, rec);
             v.installs.insert_or_assign(std::move(key), std::move(rec));
         });
     }},
};
const Record<ManagedInstallState> INSTALL_STATE{"ManagedInstallState", INSTALL_STATE_MEMBERS};

const Member<BundleInstallStamp> STAMP_MEMBERS[] = {
    {"pluginId", true, false, [](Reader& r, BundleInstallStamp& v) { v.pluginId = r.read_string(); }},
    {"installedVersion", true, false, [](Reader& r, BundleInstallStamp& v) { v.installedVersion = r.read_string(); }},
    {"bundleIdentifier", true, false, [](Reader& r, BundleInstallStamp& v) { v.bundleIdentifier = r.read_string(); }},
    {"installedAt", true, false, [](Reader& r, BundleInstallStamp& v) { v.installedAt = r.read_string(); }},
};
const Record<BundleInstallStamp> STAMP{"BundleInstallStamp", STAMP_MEMBERS};

// ---- activity-log.json ----

// version and details may be missing from the object, but the array form
// needs an element (a string or null) for each.
const Member<ActivityEntry> ACTIVITY_ENTRY_MEMBERS[] = {
    {"at", true, false, [](Reader& r, ActivityEntry& v) { v.at = r.read_string(); }},
    {"pluginId", true, false, [](Reader& r, ActivityEntry& v) { v.pluginId = r.read_string(); }},
    {"action", true, false, [](Reader& r, ActivityEntry& v) { v.action = r.read_string(); }},
    {"outcome", true, false, [](Reader& r, ActivityEntry& v) { v.outcome = read_outcome(r); }},
    {"version", false, false, [](Reader& r, ActivityEntry& v) { v.version = r.read_opt_string(); }},
    {"summary", true, false, [](Reader& r, ActivityEntry& v) { v.summary = r.read_string(); }},
    {"details", false, false, [](Reader& r, ActivityEntry& v) { v.details = r.read_opt_string(); }},
};
const Record<ActivityEntry> ACTIVITY_ENTRY{"ActivityEntry", ACTIVITY_ENTRY_MEMBERS};

const Member<ActivityLogFile> ACTIVITY_LOG_MEMBERS[] = {
    {"entries", false, true, [](Reader& r, ActivityLogFile& v) { v.entries = r.read_record_list(ACTIVITY_ENTRY); }},
};
const Record<ActivityLogFile> ACTIVITY_LOG{"ActivityLogFile", ACTIVITY_LOG_MEMBERS};

// ---- catalog-cache.json ----

const Member<CachedCatalogPlugin> CACHED_PLUGIN_MEMBERS[] = {
    {"entry", true, false, [](Reader& r, CachedCatalogPlugin& v) { r.read_record(CATALOG_ENTRY, v.entry); }},
    {"manifest", true, false, [](Reader& r, CachedCatalogPlugin& v) { r.read_record(MANIFEST, v.manifest); }},
};
const Record<CachedCatalogPlugin> CACHED_PLUGIN{"CachedCatalogPlugin", CACHED_PLUGIN_MEMBERS};

// channel may be missing from the object ("stable"); the array form holds
// every member.
const Member<CatalogCacheFile> CACHE_MEMBERS[] = {
    {"version", true, false, [](Reader& r, CatalogCacheFile& v) { v.version = r.read_u32(); }},
    {"source", true, false, [](Reader& r, CatalogCacheFile& v) { v.source = r.read_string(); }},
    {"channel", false, false, [](Reader& r, CatalogCacheFile& v) { v.channel = read_channel(r); }},
    {"cachedAt", true, false, [](Reader& r, CatalogCacheFile& v) { v.cachedAt = r.read_string(); }},
    {"plugins", true, false, [](Reader& r, CatalogCacheFile& v) { v.plugins = r.read_record_list(CACHED_PLUGIN); }},
};
const Record<CatalogCacheFile> CACHE{"CatalogCacheFile", CACHE_MEMBERS};

// One whole text as one record; only whitespace may follow it.
template <class T>
T parse_document(std::string_view text, const Record<T>& rec) {
    Reader reader(text);
    try {
        T out{};
        reader.read_record(rec, out);
        reader.end();
        return out;
    } catch (jsonr::ReadError& e) {
        reader.fix_position(e);
        throw JsonError(std::move(e.message), e.line, e.column);
    }
}

}  // namespace

Settings parse_settings(std::string_view text) { return parse_document(text, SETTINGS); }
ManagedInstallState parse_install_state(std::string_view text) { return parse_document(text, INSTALL_STATE); }
BundleInstallStamp parse_install_marker(std::string_view text) { return parse_document(text, STAMP); }
ActivityLogFile parse_activity_log(std::string_view text) { return parse_document(text, ACTIVITY_LOG); }
CatalogCacheFile parse_catalog_cache(std::string_view text) { return parse_document(text, CACHE); }
PluginCatalogIndex parse_catalog_index(std::string_view text) { return parse_document(text, CATALOG_INDEX); }
PluginManifest parse_plugin_manifest(std::string_view text) { return parse_document(text, MANIFEST); }

}  // namespace qsp
