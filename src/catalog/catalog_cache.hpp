// catalog-cache.json: the last catalog that loaded completely, used when the
// catalog cannot be loaded (offline mode).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/resolved_plugin.hpp"
#include "base/error.hpp"
#include "state/records.hpp"

namespace qsp {

inline constexpr const char* CATALOG_CACHE_FILE_NAME = "catalog-cache.json";

// The cache when it exists, parses and was written for this catalog address
// and channel with version 1; nothing otherwise (an unparsable file is
// reported on stderr as "Ignoring unreadable catalog cache at {}: {}").
// Throws "Failed to read the catalog cache from {}" when the file exists but
// cannot be read as UTF-8 text.
std::optional<CatalogCacheFile> read_catalog_cache(const std::filesystem::path& path, const std::string& catalog_url,
                                                   Channel channel);

// Writes the cache whole (pretty JSON) after creating its folder. Throws
// "Failed to create {}" or "Failed to write the catalog cache to {}".
void write_catalog_cache(const std::filesystem::path& path, const CatalogCacheFile& cache);

// The cache as the fallback after `first_error`: read_catalog_cache's result,
// or `first_error` thrown when there is none or it cannot be read (that
// failure is reported on stderr as "Could not read the catalog cache: {:#}").
CatalogCacheFile fallback_catalog_cache(const std::filesystem::path& path, const std::string& catalog_url,
                                        Channel channel, const Error& first_error);

// One plugin from the cache, as the fallback after `first_error`: the
// cached plugin with fromCache true, or `first_error` itself when the cache
// cannot serve it, or "No package for windows x86_64" when the cached plugin
// has no package for this machine. A cache that cannot be read is reported
// on stderr as "Could not read the catalog cache: {:#}".
ResolvedPlugin cached_catalog_plugin(const std::filesystem::path& path, const std::string& catalog_url, Channel channel,
                                     const std::string& plugin_id, const Error& first_error);

}  // namespace qsp
