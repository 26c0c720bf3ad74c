// The plugin_versions and open_release_notes commands.
#pragma once

#include <string>
#include <vector>

#include "catalog/resolved_plugin.hpp"
#include "platform/shell.hpp"
#include "state/records.hpp"

namespace qsp {

// The plugin's releases on the stable channel with their relation to the
// installed copy. Refused with "This version list is paused until the
// catalog loads" when the plugin comes from the cache.
std::vector<VersionEntry> plugin_versions(const std::string& plugin_id);

// The release-notes address of a resolved plugin: its manifest's
// releaseNotesUrl when present and not blank (then untrimmed), else nothing.
OptString release_notes_url(const ResolvedPlugin& plugin);

// Opens the current release's notes (stored channel; the cache is accepted)
// with the shell's URL opener. Only http and https addresses are opened.
void open_release_notes(Shell& shell, const std::string& plugin_id);

}  // namespace qsp
