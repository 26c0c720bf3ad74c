// The release feed of the manager itself (latest.json): reading the document,
// the semantic-version rule and the choice of the download.
//
// A feed document is one JSON object:
//   version    string, required (also spelled `name`); leading "v"s removed,
//              the rest must be a semantic version
//   notes      string, optional, handed on unchanged
//   pub_date   string, optional, RFC 3339
//   platforms  object, optional: platform key -> {url, signature}
//   url, signature   strings, required only without `platforms`
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/versions.hpp"
#include "base/error.hpp"
#include "state/json.hpp"

namespace qsp {

// The text with every leading "v" removed.
std::string_view strip_leading_v(std::string_view text);

struct PlatformRelease {
    std::string url;
    std::string signature;
};

struct UpdateFeed {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as published, after it parsed
    // (key, entry) in document order; empty when the document has none.
    std::optional<std::vector<std::pair<std::string, PlatformRelease>>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Reads a parsed document; throws Error with the reader's message.
UpdateFeed parse_update_feed(const Json& document);

// Checks an RFC 3339 time text; throws Error with the parser's message.
void check_rfc3339(std::string_view text);

// What a check gives for a newer release.
struct UpdateOffer {
    std::string version;  // standard form, no leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string download_url;
    std::string signature;
};

// The platform keys a build tries, in order: "{os}-{arch}-{kind}" (when the
// build records an installer kind), then "{os}-{arch}".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view kind);
// The keys of this build (windows-x86_64-nsis, windows-x86_64 on Windows;
// linux-x86_64 here).
std::vector<std::string> native_platform_keys();

// The offer of a feed newer than `current`, or none. Throws Error
// ("None of the fallback platforms ...") when no platform entry fits.
std::optional<UpdateOffer> select_update(const UpdateFeed& feed, const SemVer& current,
                                         const std::vector<std::string>& keys);

}  // namespace qsp
