// One plugin's current release for this machine.
#pragma once

#include "state/records.hpp"

namespace qsp {

struct ResolvedPlugin {
    // Icon, release-notes and (online) download addresses resolved against
    // the manifest's address.
    PluginManifest manifest;
    // The package select_platform_package chose.
    PlatformPackage package;
    // Built from catalog-cache.json rather than the catalog just fetched.
    bool fromCache = false;
};

}  // namespace qsp
