// Refusing a change to a plugin while one of its host applications runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode.hpp"  // trim_unicode_space

namespace qsp {

// Throws "Close the running host applications before continuing: {}" with
// the configured names (as configured, each once, joined by ", ") whose
// normalized form matches a running process. An empty list succeeds without
// reading the process list.
void ensure_hosts_closed(const std::vector<std::string>& host_processes);

// The same check against a given list of process names (in snapshot order).
void ensure_hosts_closed_among(const std::vector<std::string>& host_processes,
                               const std::vector<std::string>& running_names);

// The form in which process names are compared: the last part of the text
// read as a path ("\" and "/"), every trailing ".exe" then every trailing
// ".app" removed (case-sensitive), Unicode white space trimmed at both ends,
// then lower-cased (full Unicode lower-casing).
std::string normalize_host_name(std::string_view name);

}  // namespace qsp
