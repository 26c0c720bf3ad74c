/*
 * Resolves a plugin id to one release and its package for this machine. load_catalog_plugin
 * fetches the index, picks the entry for the channel and fetches its manifest; when the index or
 * manifest step fails, it falls back to the catalog cache. load_catalog_plugin_version skips the
 * cache and can follow availableVersions to another manifest. Both end in resolved_release, which
 * resolves addresses, chooses the platform package and checks its download origin; the resolve_*
 * variants first read the settings.
 */
#include "catalog/resolve.hpp"

#include <optional>
#include <utility>

#include "catalog/addresses.hpp"
#include "catalog/catalog_cache.hpp"
#include "catalog/fetch.hpp"
#include "net/http_client.hpp"
#include "platform/data_dir.hpp"
#include "state/error_context.hpp"
#include "state/settings.hpp"

namespace qsp {

std::filesystem::path catalog_cache_path() { return data_dir() / CATALOG_CACHE_FILE_NAME; }

const CatalogEntry& find_catalog_entry(const PluginCatalogIndex& index, const std::string& plugin_id) {
    const CatalogEntry* found = nullptr;
    // The first entry with the id wins, so later duplicates are never seen.
    for (const CatalogEntry& entry : index.plugins) {
        if (entry.pluginId == plugin_id) {
            found = &entry;
            break;
        }
    }
    if (found == nullptr) throw Error("`" + plugin_id + "` is not in the catalog");
    return *found;
}

ResolvedPlugin resolved_release(const std::string& catalog_url, const std::string& manifest_url, CatalogEntry entry,
                                PluginManifest manifest) {
    // Addresses are resolved before the package is chosen, so the origin check sees the absolute
    // download address.
    resolve_plugin_urls(catalog_url, manifest_url, entry, manifest);
    resolve_download_urls(manifest_url, manifest);

    ResolvedPlugin out;
    out.package = select_platform_package(manifest.platforms);
    if (out.package.downloadUrl) check_reference_origin(manifest_url, *out.package.downloadUrl);
    out.manifest = std::move(manifest);
    out.fromCache = false;
    return out;
}

ResolvedPlugin resolve_catalog_plugin(const std::string& plugin_id) {
    std::string catalog_url = effective_catalog_url(load_settings());
    Channel channel = load_settings().channel;
    std::filesystem::path cache_file = catalog_cache_path();
    return load_catalog_plugin(catalog_url, plugin_id, cache_file, channel);
}

ResolvedPlugin load_catalog_plugin(const std::string& catalog_url, const std::string& plugin_id,
                                   const std::filesystem::path& cache_file, Channel channel) {
    HttpClient client = build_http_client();

    PluginCatalogIndex index;
    try {
        index = fetch_catalog_index(client, catalog_url);
    } catch (const Error& e) {
        // Only an index failure is wrapped in the load-catalog-index context, and the wrapped
        // error is handed to the cache lookup.
        Error wrapped(context_text::load_catalog_index_failed(catalog_url), e);
        return cached_catalog_plugin(cache_file, catalog_url, channel, plugin_id, wrapped);
    }

    // A plugin missing from a successfully fetched index throws here and does not fall back to the
    // cache.
    CatalogEntry entry = entry_for_channel(find_catalog_entry(index, plugin_id), channel);
    std::string manifest_url = resolve_url(catalog_url, entry.manifestUrl);

    PluginManifest manifest;
    // An origin refusal is treated like a failed fetch: it also falls back to the cache, with the
    // error passed on unwrapped.
    try {
        // A catalog on the web may not send the program to local files.
        check_reference_origin(catalog_url, manifest_url);
        manifest = fetch_manifest(client, manifest_url);
    } catch (const Error& e) {
        return cached_catalog_plugin(cache_file, catalog_url, channel, plugin_id, e);
    }

    return resolved_release(catalog_url, manifest_url, std::move(entry), std::move(manifest));
}

ResolvedPlugin resolve_catalog_plugin_version(const std::string& plugin_id, const std::string& version) {
    return load_catalog_plugin_version(effective_catalog_url(load_settings()), plugin_id, version);
}

ResolvedPlugin load_catalog_plugin_version(const std::string& catalog_url, const std::string& plugin_id,
                                           const std::string& version) {
    HttpClient client = build_http_client();

    PluginCatalogIndex index =
        context_load_catalog_index_failed([&] { return fetch_catalog_index(client, catalog_url); }, catalog_url);

    // The release channel plays no part: an explicit version is looked up in
    // the entry's manifestUrl.
    CatalogEntry entry = find_catalog_entry(index, plugin_id);

    const std::string manifest_url = resolve_url(catalog_url, entry.manifestUrl);
    PluginManifest manifest = with_context(
        [&] {
            // A catalog on the web may not send the program to local files.
            check_reference_origin(catalog_url, manifest_url);
            return fetch_manifest(client, manifest_url);
        },
        [&] { return "Failed to load the manifest from " + manifest_url; });

    std::string base_url = manifest_url;
    // When the requested version is the manifest's own, no second fetch is needed.
    if (manifest.version != version) {
        const AvailableVersion* listed = nullptr;
        for (const AvailableVersion& available : manifest.availableVersions) {
            if (available.version == version) {
                listed = &available;
                break;
            }
        }
        if (listed == nullptr) throw Error(version + " is not an available version of " + manifest.displayName);
        // A relative listed address is taken relative to the plugin manifest's address, not the
        // catalog's.
        const std::string version_url = resolve_url(manifest_url, listed->manifestUrl);
        PluginManifest release = context_load_manifest_failed(
            [&] {
                // The version's manifest must pass the origin check against the plugin manifest's
                // address, on top of the manifest's own check against the catalog.
                check_reference_origin(manifest_url, version_url);
                return fetch_manifest(client, version_url);
            },
            version, version_url);
        // A listed manifest that names another plugin or another version is rejected; for example,
        // asking for 1.1.0 and receiving 1.2.0 throws.
        if (release.pluginId != plugin_id || release.version != listed->version)
            throw Error("The manifest listed for " + version + " describes " + release.pluginId + " " +
                        release.version + " instead");
        manifest = std::move(release);
        base_url = version_url;
    }

    // Relative addresses of a release's manifest are its own.
    return resolved_release(catalog_url, base_url, std::move(entry), std::move(manifest));
}

}  // namespace qsp
