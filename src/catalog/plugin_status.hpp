// Whether a plugin's bundle is in place, whether this program manages it,
// which version is installed, and the PluginView the page shows.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "state/records.hpp"

namespace qsp {

struct InstalledStatus {
    OptString installedVersion;  // the install record's, else the marker's
    bool installed = false;      // something exists at the bundle path
    bool managed = false;        // an install record or an install marker exists
};

// Bundle path = installPath joined with bundleName (this system's rules).
// Never fails: every error on the way counts as absence.
InstalledStatus installed_status(std::string_view plugin_id, const PlatformPackage& package,
                                 const std::map<std::string, InstallRecord>& installs);

// The view of one plugin (entry and manifest already resolved, package
// already chosen). Never fails.
PluginView build_plugin_view(const CatalogEntry& entry, const PluginManifest& manifest, const PlatformPackage& package,
                             const std::map<std::string, InstallRecord>& installs);

}  // namespace qsp
