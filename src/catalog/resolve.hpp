// One plugin's release for this machine: the current one, from the catalog
// or, when the catalog cannot be loaded, from catalog-cache.json; or a
// release named by its version, from the catalog only.
#pragma once

#include <filesystem>
#include <string>

#include "catalog/resolved_plugin.hpp"
#include "state/records.hpp"

namespace qsp {

// Reads settings.json (catalog address, then channel) and the data folder,
// then does load_catalog_plugin. Errors: the settings and data-folder
// errors; "Failed to build the HTTP client"; "Failed to load the catalog
// index from {}" over the fetch's chain; "`{}` is not in the catalog"; the
// manifest fetch's own chain; "No package for windows x86_64". Index and
// manifest failures first try the cache (the result then has fromCache).
ResolvedPlugin resolve_catalog_plugin(const std::string& plugin_id);

// The same with the catalog address, the cache file and the channel given.
ResolvedPlugin load_catalog_plugin(const std::string& catalog_url, const std::string& plugin_id,
                                   const std::filesystem::path& cache_file, Channel channel);

// The release `version` of `plugin_id`, read from the entry's manifestUrl
// whatever the channel, never from the catalog cache. Errors: the settings'
// and the HTTP client's; "Failed to load the catalog index from {}";
// "`{}` is not in the catalog"; "Failed to load the manifest from {}";
// "{} is not an available version of {}"; "Failed to load the manifest for
// {} from {}"; "The manifest listed for {} describes {} {} instead";
// "No package for windows x86_64".
ResolvedPlugin resolve_catalog_plugin_version(const std::string& plugin_id, const std::string& version);

// The same against a given catalog address.
ResolvedPlugin load_catalog_plugin_version(const std::string& catalog_url, const std::string& plugin_id,
                                           const std::string& version);

// The index entry of `plugin_id` (the first one); throws "`{}` is not in the
// catalog" when there is none.
const CatalogEntry& find_catalog_entry(const PluginCatalogIndex& index, const std::string& plugin_id);

// The release that `manifest`, read from `manifest_url`, describes for this
// machine: the entry's and the manifest's addresses resolved against
// `catalog_url` and `manifest_url`, the package for this platform chosen
// ("No package for {} {}") and its download address checked against the
// manifest's origin. fromCache is false.
ResolvedPlugin resolved_release(const std::string& catalog_url, const std::string& manifest_url, CatalogEntry entry,
                                PluginManifest manifest);

// The data folder joined with "catalog-cache.json".
std::filesystem::path catalog_cache_path();

}  // namespace qsp
