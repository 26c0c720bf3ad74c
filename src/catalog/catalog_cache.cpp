#include "catalog/catalog_cache.hpp"

#include <cstdio>
#include <memory>
#include <system_error>

#include "catalog/addresses.hpp"
#include "catalog/diagnostics.hpp"
#include "catalog/fetch.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "state/error_context.hpp"
#include "state/json.hpp"
#include "state/state_file.hpp"

namespace qsp {

namespace fs = std::filesystem;

std::optional<CatalogCacheFile> read_catalog_cache(const fs::path& path, const std::string& catalog_url,
                                                   Channel channel) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);  // follows links
    if (ec || !fs::exists(st)) return std::nullopt;

    std::string text;
    try {
        text = read_utf8_file(path);
    } catch (const Error& e) {
        throw Error("Failed to read the catalog cache from " + path_display(path), e);
    }
    CatalogCacheFile cache;
    try {
        cache = parse_catalog_cache(text);
    } catch (const Error& e) {
        print_diagnostic("Ignoring unreadable catalog cache at " + path_display(path) + ": " + e.message());
        return std::nullopt;
    }
    if (cache.version != 1 || cache.source != catalog_url || cache.channel != channel) return std::nullopt;
    return cache;
}

void write_catalog_cache(const fs::path& path, const CatalogCacheFile& cache) {
    fs::path folder = path.parent_path();
    if (!folder.empty()) context_create_failed([&] { create_folder_all(folder); }, folder);
    std::string text = to_pretty_json(Json(cache));
    // Through a temporary file and one rename: two dashboards finishing at
    // once, or a crash mid-write, never leave a mixed or partial cache. Not
    // waited for on the disk: a cache lost to a power cut only costs the
    // offline list until the next complete load (and a damaged one reads as
    // no cache).
    try {
        write_state_file(path, text, files::Flush::Later);
    } catch (const Error& e) {
        throw Error("Failed to write the catalog cache to " + path_display(path), e);
    }
}

CatalogCacheFile fallback_catalog_cache(const fs::path& path, const std::string& catalog_url, Channel channel,
                                        const Error& first_error) {
    std::optional<CatalogCacheFile> cache;
    try {
        cache = read_catalog_cache(path, catalog_url, channel);
    } catch (const Error& e) {
        print_diagnostic("Could not read the catalog cache: " + e.full());
        throw first_error;
    }
    if (!cache) throw first_error;
    return std::move(*cache);
}

ResolvedPlugin cached_catalog_plugin(const fs::path& path, const std::string& catalog_url, Channel channel,
                                     const std::string& plugin_id, const Error& first_error) {
    const CatalogCacheFile cache = fallback_catalog_cache(path, catalog_url, channel, first_error);
    for (const CachedCatalogPlugin& cached : cache.plugins) {
        if (cached.entry.pluginId != plugin_id) continue;
        // Stored already resolved (icon, release notes and downloads alike):
        // used as they are.
        PluginManifest manifest = cached.manifest;
        ResolvedPlugin out;
        out.package = select_platform_package(manifest.platforms);
        out.manifest = std::move(manifest);
        out.fromCache = true;
        return out;
    }
    throw first_error;
}

}  // namespace qsp
