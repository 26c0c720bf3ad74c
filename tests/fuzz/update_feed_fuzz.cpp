// The release feed's answer: the JSON text read as a feed document, the
// offer chosen for a Windows and for a Linux build, and the replies the page
// gets. Checks, besides no crash, no undefined behaviour and no leak:
//   - a refused document gives an Error with one of the reader's messages,
//     in UTF-8;
//   - an offer is newer than the running version, its version text reads
//     again as the same version, its notes are the document's, and its
//     download comes from the first platform key present (or the top level);
//   - every reply (available or unavailable) is written as JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_update/update_commands.hpp"
#include "app_update/update_feed.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace qsp;

using fuzz::fail;

bool known_message(const std::string& m) {
    return fuzz::one_of(m,
                        {
                            "the `url` field was not set on the updater response",
                            "the `signature` field was not set on the updater response",
                            "missing field `version`",
                            "invalid value for `url`: relative URL without a base",
                        },
                        {
                            "invalid type: ",
                            "missing field `url` in platform `",
                            "missing field `signature` in platform `",
                            "invalid value for `pub_date`: ",
                            "invalid semantic version `",
                            "None of the fallback platforms `[",
                        });
}

void check_refusal(const Error& e, std::string_view input) {
    fuzz::check_refusal_message(e.message(), known_message(e.message()), input);
    AppUpdateStatus reply{AppUpdateStatus::Kind::Unavailable, {}, std::nullopt, e.message()};
    try {
        (void)to_compact_json(Json(reply));
    } catch (const std::exception& x) {
        fail("the unavailable reply is not JSON", input, x.what());
    }
}

const PlatformRelease* entry(const UpdateFeed& feed, const std::string& key) {
    for (const auto& [name, release] : *feed.platforms) {
        if (name == key) return &release;
    }
    return nullptr;
}

void check_offer(const UpdateFeed& feed, const Json& document, const std::vector<std::string>& keys,
                 std::string_view input) {
    static const SemVer current = parse_semver("0.5.0");
    std::optional<UpdateOffer> offer;
    try {
        offer = select_update(feed, current, keys);
    } catch (const Error& e) {
        if (!feed.platforms || !e.message().starts_with("None of the fallback platforms `["))
            fail("unexpected refusal of a read document", input, e.message());
        check_refusal(e, input);
        return;
    }
    if (!offer) {
        if (compare_semver(feed.version, current) > 0) fail("a newer release was not offered", input, "");
        return;
    }
    SemVer offered = parse_semver(offer->version);
    if (compare_semver(offered, feed.version) != 0 || semver_text(offered) != offer->version)
        fail("the offered version does not read back", input, offer->version);
    if (compare_semver(offered, current) <= 0) fail("an older release was offered", input, offer->version);
    if (offer->notes != feed.notes) fail("the notes changed", input, "");
    if (auto it = document.find("notes");
        it != document.end() && it->is_string() && offer->notes != it->get<std::string>())
        fail("the notes are not the document's", input, "");
    if (feed.platforms) {
        const PlatformRelease* expected = nullptr;
        for (const std::string& k : keys) {
            if ((expected = entry(feed, k)) != nullptr) break;
        }
        if (expected == nullptr || expected->url != offer->download_url || expected->signature != offer->signature)
            fail("the download is not the first platform key's", input, offer->download_url);
    } else if (offer->download_url != *feed.url || offer->signature != *feed.signature) {
        fail("the download is not the top level's", input, offer->download_url);
    }
    AppUpdateStatus reply{AppUpdateStatus::Kind::Available, offer->version, offer->notes, {}};
    try {
        (void)to_compact_json(Json(reply));
    } catch (const std::exception& x) {
        fail("the available reply is not JSON", input, x.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Json document;
    try {
        document = Json::parse(input);
    } catch (const Json::exception&) {
        return 0;  // "error decoding response body": not the feed reader's
    }
    UpdateFeed feed;
    try {
        feed = parse_update_feed(document);
    } catch (const Error& e) {
        check_refusal(e, input);
        return 0;
    }
    check_offer(feed, document, platform_keys("windows", "x86_64", "nsis"), input);
    check_offer(feed, document, platform_keys("linux", "x86_64", ""), input);
    return 0;
}
