// The dashboard_state command: every plugin of the catalog with its
// installed state, online or from catalog-cache.json.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/fetch.hpp"
#include "net/http_client.hpp"
#include "base/error.hpp"
#include "state/records.hpp"

namespace qsp {

// The reply of dashboard_state. Throws the catalog error (see
// dashboard_error_json for the rejection text).
DashboardState dashboard_state();

// The rejection text of a failed dashboard_state: the CommandError of area
// "catalog", with catalogUrl and channel from fresh readings of
// settings.json (each left out when that reading fails).
std::string dashboard_error_json(const Error& error);

// One catalog entry's outcome: its view and cache pair, or its failure text
// "{pluginId}: {chain}".
struct ManifestFetchOutcome {
    std::optional<PluginView> view;
    std::optional<CachedCatalogPlugin> cached;
    std::string failure;
};

// The not yet started work of one catalog entry: the channel's copy of the
// entry and the manifest address resolved against the catalog address.
struct ManifestFetch {
    CatalogEntry entry;
    std::string catalog_url;
    std::string manifest_url;
    // Set when the address may not be fetched (a catalog on the web naming a
    // local file); the entry then fails with it.
    std::optional<Error> refused;
};

ManifestFetch make_manifest_fetch(const CatalogEntry& entry, Channel channel, const std::string& catalog_url);

// The steps of one entry once its manifest fetch has ended (`fetched` is the
// manifest or the fetch's error): addresses, package choice, view. A failure
// becomes the outcome's failure text, which the caller reports on stderr as
// "Skipping catalog entry {}". Never throws.
ManifestFetchOutcome fetch_plugin_manifest(const ManifestFetch& fetch, ManifestOutcome&& fetched,
                                           const std::map<std::string, InstallRecord>& installs);

// Every entry's manifest requested at once through the one client (on the
// connections that fetched the index); each entry's steps run as soon as its
// manifest has arrived, while the others are still on their way. The
// outcomes are taken, and the failures reported ("Skipping catalog entry
// {}"), in index order.
std::vector<ManifestFetchOutcome> fetch_plugin_manifests(const std::vector<CatalogEntry>& entries, Channel channel,
                                                         const std::string& catalog_url, const HttpClient& client,
                                                         const std::map<std::string, InstallRecord>& installs);

// The view of one cached plugin, or nothing (reported on stderr as
// "Skipping cached catalog entry {}: {:#}") when it has no package here.
// The cached addresses are used as stored (they were stored resolved).
std::optional<PluginView> cached_plugin_view(const CachedCatalogPlugin& cached, const CatalogCacheFile& cache,
                                             const std::map<std::string, InstallRecord>& installs);

DashboardState build_dashboard_state(const std::string& catalog_url, Channel channel, std::vector<PluginView> views,
                                     bool offline, OptString cached_at);

}  // namespace qsp
