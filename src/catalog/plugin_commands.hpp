// The plugin_versions and open_release_notes commands.
#pragma once

#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "state/records.hpp"

namespace qsp {

// The plugin's releases on the stable channel with their relation to the
// installed copy. Refused with "This version list is paused until the
// catalog loads" when the plugin comes from the cache.
std::vector<VersionEntry> plugin_versions(const std::string& plugin_id);

// Opens the current release's notes (stored channel; the cache is accepted)
// with the shell's URL opener. Only http and https addresses are opened.
void open_release_notes(Shell& shell, const std::string& plugin_id);

}  // namespace qsp
