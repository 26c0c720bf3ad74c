// The channel's manifest address, relative catalog addresses made absolute,
// and the choice of this machine's package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "state/records.hpp"

namespace qsp {

// A copy of the entry for the channel: on "beta" a non-blank
// betaManifestUrl (kept untrimmed) replaces manifestUrl, and the copy never
// has a betaManifestUrl; on "stable" the copy is unchanged.
CatalogEntry entry_for_channel(const CatalogEntry& entry, Channel channel);

// Local addresses follow PathRules (platform/paths.hpp): native_path_rules()
// unless a caller names other rules.

// A reference made absolute against the address of the document that holds
// it. Web, file:// and absolute references come back unchanged; against a
// web base the reference replaces everything after the base's last "/";
// against a local base (file:// dropped) it is joined to the base's folder.
// Never fails.
std::string resolve_url(std::string_view base, std::string_view reference);
std::string resolve_url(std::string_view base, std::string_view reference, PathRules rules);

// Entry iconUrl against the catalog address; manifest iconUrl and
// releaseNotesUrl against the manifest address. Absent members stay absent;
// a blank releaseNotesUrl stays as it is.
void resolve_plugin_urls(std::string_view catalog_url, std::string_view manifest_url, CatalogEntry& entry,
                         PluginManifest& manifest);

// Every present downloadUrl of the manifest's packages against its address.
void resolve_download_urls(std::string_view manifest_url, PluginManifest& manifest);

// The first package for windows and any/universal/x86_64 (ASCII case
// ignored); throws Error("No package for windows x86_64") when none fits.
PlatformPackage select_platform_package(const std::vector<PlatformPackage>& platforms);

// An http:// or https:// address (exact, case-sensitive prefixes).
bool is_web_address(std::string_view address);

// True for an address that reads local files or network shares (a local
// path, a file:// address, a UNC path): anything that is not http(s).
bool is_local_address(std::string_view address);

// The path that a local address names: the text after "file://" (those 7
// bytes, nothing decoded) when it begins so, else the address as it is.
std::string_view local_address_path(std::string_view address);

// A document loaded over http(s) must not point the program at local files:
// throws Error("{} names a local file, which a catalog on the web may not
// do") when the document's own address is a web address and the resolved
// reference is local. Local catalogs keep their local references.
void check_reference_origin(std::string_view document_url, std::string_view resolved_reference);

}  // namespace qsp
