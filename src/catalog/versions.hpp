// Plugin version texts: lenient semantic-version reading, the one order of
// versions in the program, and the version list of one plugin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/records.hpp"

namespace qsp {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers (empty: none)
    std::vector<std::string> build;  // build metadata identifiers (empty: none)
};

enum class VersionOrder : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

// Exactly MAJOR.MINOR.PATCH[-pre][+build]; nothing before or after.
std::optional<SemVer> parse_strict_version(std::string_view text);
// The same, throwing Error "invalid semantic version `{}`: {}" naming the fault.
SemVer parse_semver(std::string_view text);
// The standard written form ("1.2.3-rc.1+b5").
std::string semver_text(const SemVer& v);
// Semantic-version order, build metadata breaking ties (none is lower).
int compare_semver(const SemVer& a, const SemVer& b);

// Trims white space, drops leading "v"/"V", pads a short core with ".0"
// pieces; none when the result still is no version ("1.2.3.4", "01.2").
std::optional<SemVer> parse_lenient_version(std::string_view text);

// Semantic order (build metadata breaking ties) when both texts read as
// versions, else the byte order of the texts as given. Not a strict weak
// order across mixed inputs; never use it with std::sort.
VersionOrder compare_versions(std::string_view a, std::string_view b);

// The current release first, then the other listed versions (those whose
// text differs from the current one) newest first, each with its relation
// to the installed version.
std::vector<VersionEntry> build_version_list(const PluginManifest& manifest,
                                             const std::optional<std::string>& installed_version);

}  // namespace qsp
