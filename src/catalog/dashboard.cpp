/*
 * Builds the dashboard reply. The catalog index is fetched, every manifest is requested at once,
 * and each is turned into a plugin view; when the index fails, or every listed entry fails, the
 * reply comes from catalog-cache.json instead. For each entry, make_manifest_fetch resolves the
 * channel's manifest address and records any refusal. fetch_plugin_manifest turns the fetch's
 * result into a view and cache pair, or into failure text. fetch_plugin_manifests keeps the
 * outcomes in index order. Only a fully successful online load rewrites the cache, and
 * offline_dashboard rebuilds views from that cache without resolving addresses again.
 */
#include "catalog/dashboard.hpp"

#include <utility>

#include "catalog/addresses.hpp"
#include "catalog/catalog_cache.hpp"
#include "catalog/diagnostics.hpp"
#include "catalog/fetch.hpp"
#include "catalog/icons.hpp"
#include "catalog/plugin_status.hpp"
#include "catalog/resolve.hpp"
#include "base/version.hpp"
#include "lib/command_error.hpp"
#include "state/error_context.hpp"
#include "state/install_state.hpp"
#include "state/settings.hpp"
#include "state/time.hpp"

namespace qsp {

ManifestFetch make_manifest_fetch(const CatalogEntry& entry, Channel channel, const std::string& catalog_url) {
    ManifestFetch fetch;
    // The channel copy comes first, so on beta the resolved address is the beta manifest's.
    fetch.entry = entry_for_channel(entry, channel);
    fetch.catalog_url = catalog_url;
    fetch.manifest_url = resolve_url(catalog_url, fetch.entry.manifestUrl);
    try {
        check_reference_origin(catalog_url, fetch.manifest_url);
    } catch (const Error& e) {
        // The refusal is stored rather than thrown, so this one entry fails later with it while
        // the others continue.
        fetch.refused = e;
    }
    return fetch;
}

ManifestFetchOutcome fetch_plugin_manifest(const ManifestFetch& fetch, ManifestOutcome&& fetched,
                                           const std::map<std::string, InstallRecord>& installs) {
    // Copied before the try block so the failure text can still name the plugin.
    const std::string plugin_id = fetch.entry.pluginId;
    ManifestFetchOutcome out;
    try {
        if (auto* err = std::get_if<Error>(&fetched))
            throw Error("Failed to load manifest from " + fetch.manifest_url, *err);
        CatalogEntry entry = fetch.entry;
        PluginManifest manifest = std::move(std::get<PluginManifest>(fetched));
        // Addresses are resolved before the package is chosen, so the origin check below sees the
        // absolute download address.
        resolve_plugin_urls(fetch.catalog_url, fetch.manifest_url, entry, manifest);
        resolve_download_urls(fetch.manifest_url, manifest);
        PlatformPackage package = select_platform_package(manifest.platforms);
        // A download address is judged against the manifest's address, not the catalog's.
        if (package.downloadUrl) check_reference_origin(fetch.manifest_url, *package.downloadUrl);
        out.view = build_plugin_view(entry, manifest, package, installs);
        out.cached = CachedCatalogPlugin{std::move(entry), std::move(manifest)};
    } catch (const Error& e) {
        // Both are cleared so a failed outcome never carries a view; callers tell success from
        // failure by the view alone.
        out.view.reset();
        out.cached.reset();
        out.failure = plugin_id + ": " + e.full();
    }
    return out;
}

std::vector<ManifestFetchOutcome> fetch_plugin_manifests(const std::vector<CatalogEntry>& entries, Channel channel,
                                                         const std::string& catalog_url, const HttpClient& client,
                                                         const std::map<std::string, InstallRecord>& installs) {
    std::vector<ManifestFetch> fetches;
    // Reserved in full so emplace_back never reallocates while `fetch` refers to the new element.
    fetches.reserve(entries.size());
    // Indexed by entry, while addresses holds only entries that were not refused. Example: entries
    // A (refused), B and C give addresses [B, C] and entry_of [1, 2], so callback k=1 fills
    // outcomes[2].
    std::vector<std::optional<ManifestFetchOutcome>> outcomes(entries.size());
    std::vector<std::string> addresses;
    std::vector<std::size_t> entry_of;  // the entry of each address
    for (const CatalogEntry& entry : entries) {
        const ManifestFetch& fetch = fetches.emplace_back(make_manifest_fetch(entry, channel, catalog_url));
        const std::size_t i = fetches.size() - 1;
        if (fetch.refused) {
            outcomes[i] =
                fetch_plugin_manifest(fetch, ManifestOutcome(std::in_place_type<Error>, *fetch.refused), installs);
        } else {
            addresses.push_back(fetch.manifest_url);
            entry_of.push_back(i);
        }
    }
    // All requests together; each entry's steps run as its manifest arrives,
    // and the outcomes are used (and failures reported) in index order.
    fetch_each_manifest(client, addresses, [&](std::size_t k, ManifestOutcome got) {
        const std::size_t i = entry_of[k];
        outcomes[i] = fetch_plugin_manifest(fetches[i], std::move(got), installs);
    });
    std::vector<ManifestFetchOutcome> out;
    out.reserve(entries.size());
    for (std::optional<ManifestFetchOutcome>& outcome : outcomes) {
        // Dereferenced without a check: every slot must have been filled, either by a refusal
        // above or by its address's callback.
        if (!outcome->view) print_diagnostic("Skipping catalog entry " + outcome->failure);
        out.push_back(std::move(*outcome));
    }
    return out;
}

std::optional<PluginView> cached_plugin_view(const CachedCatalogPlugin& cached, const CatalogCacheFile& /*cache*/,
                                             const std::map<std::string, InstallRecord>& installs) {
    // The cache holds the icon and release-notes addresses as they were
    // resolved when it was written; resolving them again against a relative
    // catalog path would stack the catalog's folder onto them twice.
    try {
        // Cached addresses were stored already resolved, so they are used as they are.
        PlatformPackage package = select_platform_package(cached.manifest.platforms);
        return build_plugin_view(cached.entry, cached.manifest, package, installs);
    } catch (const Error& e) {
        print_diagnostic("Skipping cached catalog entry " + cached.entry.pluginId + ": " + e.full());
        return std::nullopt;
    }
}

DashboardState build_dashboard_state(const std::string& catalog_url, Channel channel, std::vector<PluginView> views,
                                     bool offline, OptString cached_at) {
    DashboardState state;
    // Platform and arch are fixed to the only combination that select_platform_package accepts.
    state.manager.appVersion = APP_VERSION;
    state.manager.platform = "windows";
    state.manager.arch = "x86_64";
    state.manager.catalogUrl = catalog_url;
    state.catalogSource = catalog_url;
    state.channel = channel;
    state.plugins = std::move(views);
    state.catalogOffline = offline;
    state.catalogCachedAt = std::move(cached_at);
    return state;
}

namespace {

DashboardState offline_dashboard(const std::string& catalog_url, Channel channel,
                                 const std::filesystem::path& cache_path,
                                 const std::map<std::string, InstallRecord>& installs, const Error& catalog_error) {
    // Throws catalog_error itself when no cache is usable.
    const CatalogCacheFile cache = fallback_catalog_cache(cache_path, catalog_url, channel, catalog_error);
    std::vector<PluginView> views;
    for (const CachedCatalogPlugin& cached : cache.plugins) {
        if (auto view = cached_plugin_view(cached, cache, installs)) views.push_back(std::move(*view));
    }
    // The flag is true only for a catalog that is not on the web.
    inline_plugin_icons(views, !is_web_address(catalog_url));
    // A cache whose plugins all fail here gives the original error, but an empty cache gives an
    // empty offline dashboard.
    if (views.empty() && !cache.plugins.empty()) throw catalog_error;
    return build_dashboard_state(catalog_url, channel, std::move(views), true, cache.cachedAt);
}

}  // namespace

DashboardState dashboard_state() {
    const std::string catalog_url = effective_catalog_url(load_settings());
    const ManagedInstallState install_state = load_install_state();
    const Channel channel = load_settings().channel;
    const std::filesystem::path cache_path = catalog_cache_path();
    const HttpClient client = build_http_client();
    const auto& installs = install_state.installs;

    PluginCatalogIndex index;
    try {
        index = fetch_catalog_index(client, catalog_url);
    } catch (const Error& e) {
        // The index failure is wrapped in the load-catalog context before the cache is tried.
        return offline_dashboard(catalog_url, channel, cache_path, installs,
                                 Error(context_text::load_catalog_index_failed(catalog_url), e));
    }

    std::vector<ManifestFetchOutcome> outcomes =
        fetch_plugin_manifests(index.plugins, channel, catalog_url, client, installs);
    std::vector<PluginView> views;
    std::vector<CachedCatalogPlugin> pairs;
    std::vector<std::string> failures;
    for (ManifestFetchOutcome& o : outcomes) {
        if (o.view) {
            views.push_back(std::move(*o.view));
            pairs.push_back(std::move(*o.cached));
        } else {
            failures.push_back(std::move(o.failure));
        }
    }

    // An empty index gives an empty online dashboard, not a fallback. Example: if 3 entries are
    // listed and all fail, the text is "The catalog listed 3 plugin(s), but none could be loaded:"
    // followed by three failure lines.
    if (views.empty() && !index.plugins.empty()) {
        std::string text =
            "The catalog listed " + std::to_string(index.plugins.size()) + " plugin(s), but none could be loaded:\n";
        for (std::size_t i = 0; i < failures.size(); ++i) {
            if (i > 0) text += "\n";
            text += failures[i];
        }
        return offline_dashboard(catalog_url, channel, cache_path, installs, Error(text));
    }

    // The cache is written only when every entry loaded, so a partial list never replaces a
    // complete cache; a failed write is only reported.
    if (failures.empty()) {
        CatalogCacheFile cache;
        cache.version = 1;
        cache.source = catalog_url;
        cache.channel = channel;
        cache.cachedAt = now_rfc3339_utc();
        cache.plugins = std::move(pairs);
        try {
            write_catalog_cache(cache_path, cache);
        } catch (const Error& e) {
            print_diagnostic("Could not save the catalog cache: " + e.full());
        }
    }
    inline_plugin_icons(views, !is_web_address(catalog_url));
    return build_dashboard_state(catalog_url, channel, std::move(views), false, std::nullopt);
}

std::string dashboard_error_json(const Error& error) {
    CommandError record = command_error_from("catalog", error);
    try {
        // Each reading is caught on its own, so the error reply is still produced, and each field
        // is omitted independently.
        record.catalogUrl = effective_catalog_url(load_settings());
    } catch (...) {}
    try {
        record.channel = load_settings().channel;
    } catch (...) {}
    return command_error_to_json(record);
}

}  // namespace qsp
