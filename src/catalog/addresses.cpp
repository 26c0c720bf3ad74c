/*
 * Makes catalog and manifest references absolute against the address of the document that holds
 * them, using POSIX or Windows path rules, and picks the package for this machine.
 * entry_for_channel first makes the channel's copy of a catalog entry, whose manifest address is
 * then resolved. resolve_plugin_urls and resolve_download_urls rewrite a manifest's members in
 * place. check_reference_origin compares a document's address with a reference that has already
 * been resolved.
 */
#include "catalog/addresses.hpp"

#include <optional>

#include "base/error.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"

namespace qsp {

CatalogEntry entry_for_channel(const CatalogEntry& entry, Channel channel) {
    CatalogEntry copy = entry;
    if (channel == Channel::Stable) return copy;
    OptString beta = std::move(copy.betaManifestUrl);
    // Moving out of the optional leaves it engaged, holding a moved-from string, so this reset is
    // what makes the beta copy lack betaManifestUrl on every path.
    copy.betaManifestUrl.reset();
    // A missing or blank beta address keeps the stable manifestUrl.
    if (beta && !is_unicode_blank(*beta)) copy.manifestUrl = *beta;
    return copy;
}

namespace {

namespace posix {

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The path without its last component; none for "" and for "/".
std::optional<std::string> parent(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    // Trailing slashes go first, so "/a/b//" is treated as "/a/b" and gives "/a".
    if (p.empty() || p == "/") return std::nullopt;
    std::size_t slash = p.rfind('/');
    // A bare name such as "a.json" has the empty folder, and join then leaves it off: join("",
    // "x") gives "x".
    if (slash == std::string_view::npos) return std::string();
    std::string_view head = p.substr(0, slash);
    while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
    // For "/a.json" nothing comes before the slash, so the folder is the root "/".
    if (head.empty()) return std::string("/");
    return std::string(head);
}

std::string join(std::string_view base, std::string_view component) {
    // An absolute component replaces the base entirely.
    if (is_absolute(component)) return std::string(component);
    if (base.empty() || base.back() == '/') return std::string(base) + std::string(component);
    return std::string(base) + "/" + std::string(component);
}

}  // namespace posix

bool is_absolute_path(std::string_view p, PathRules rules) {
    if (rules == PathRules::Windows) return winpath::is_absolute(p);
    return posix::is_absolute(p);
}

}  // namespace

std::string resolve_url(std::string_view base, std::string_view reference) {
    return resolve_url(base, reference, native_path_rules());
}

std::string resolve_url(std::string_view base, std::string_view reference, PathRules rules) {
    // Against a web base the Windows test applies on every system, so that a
    // catalog on the web resolves the same everywhere ("/a.json" stays
    // relative to the base there).
    PathRules absolute_rules = is_web_address(base) ? PathRules::Windows : rules;
    // Example: with a web base, "/a.json" is not absolute under Windows rules, so it falls through
    // and is resolved relative to the base.
    if (is_web_address(reference) || reference.starts_with("file://") || is_absolute_path(reference, absolute_rules))
        return std::string(reference);
    if (is_web_address(base)) {
        std::size_t slash = base.rfind('/');
        return std::string(base.substr(0, slash)) + "/" + std::string(reference);
    }
    std::string_view local = local_address_path(base);
    std::optional<std::string> folder = rules == PathRules::Windows ? winpath::parent(local) : posix::parent(local);
    // A base that has no folder (empty, or "/" under POSIX rules) leaves the reference as given.
    if (!folder) return std::string(reference);
    return rules == PathRules::Windows ? winpath::join(*folder, reference) : posix::join(*folder, reference);
}

void resolve_plugin_urls(std::string_view catalog_url, std::string_view manifest_url, CatalogEntry& entry,
                         PluginManifest& manifest) {
    if (entry.iconUrl) entry.iconUrl = resolve_url(catalog_url, *entry.iconUrl);
    if (manifest.iconUrl) manifest.iconUrl = resolve_url(manifest_url, *manifest.iconUrl);
    // A blank release-notes address names no page; it stays blank rather
    // than turning into the manifest's folder address.
    if (manifest.releaseNotesUrl && !is_unicode_blank(*manifest.releaseNotesUrl))
        manifest.releaseNotesUrl = resolve_url(manifest_url, *manifest.releaseNotesUrl);
}

void resolve_download_urls(std::string_view manifest_url, PluginManifest& manifest) {
    for (PlatformPackage& p : manifest.platforms)
        if (p.downloadUrl) p.downloadUrl = resolve_url(manifest_url, *p.downloadUrl);
}

// Order matters: the first windows package with a fitting arch wins, even when a later one also
// fits.
PlatformPackage select_platform_package(const std::vector<PlatformPackage>& platforms) {
    for (const PlatformPackage& p : platforms) {
        if (!equals_ascii_nocase(p.platform, "windows")) continue;
        if (equals_ascii_nocase(p.arch, "any") || equals_ascii_nocase(p.arch, "universal") ||
            equals_ascii_nocase(p.arch, "x86_64"))
            return p;
    }
    throw Error("No package for windows x86_64");
}

bool is_web_address(std::string_view address) {
    return address.starts_with("http://") || address.starts_with("https://");
}

bool is_local_address(std::string_view address) { return !is_web_address(address); }

std::string_view local_address_path(std::string_view address) {
    if (address.starts_with("file://")) address.remove_prefix(7);
    return address;
}

void check_reference_origin(std::string_view document_url, std::string_view resolved_reference) {
    // Only the web-to-local direction is refused; a local document may name both local and web
    // addresses.
    if (is_web_address(document_url) && is_local_address(resolved_reference))
        throw Error(std::string(resolved_reference) + " names a local file, which a catalog on the web may not do");
}

}  // namespace qsp
