/*
 * Parses the release feed's JSON into an UpdateFeed and picks from it the offer for this platform.
 * Each field is checked for presence and type, with a message naming it. A feed gives either a
 * "platforms" object of per-platform url and signature pairs, or a single top-level url and
 * signature. "pub_date" must be RFC 3339. select_update offers only a strictly newer version and
 * takes the first of the caller's platform keys that the feed lists.
 */
#include "app_update/update_feed.hpp"

#include <cctype>

#include "platform/update_installer.hpp"

namespace qsp {

namespace {

const Json* member(const Json& object, const char* name) {
    auto it = object.find(name);
    // Null means the member is absent. A JSON null is still returned, so callers that allow null
    // test for it themselves; elsewhere string_member rejects it as "invalid type: null".
    return it == object.end() ? nullptr : &*it;
}

std::string string_member(const Json& value, const char* name) {
    if (!value.is_string()) {
        throw Error(std::string("invalid type: ") + value.type_name() + ", expected a string for `" + name + "`");
    }
    return value.get<std::string>();
}

// An absolute address: a scheme ("letter, then letters, digits, + - .")
// followed by ":".
std::string absolute_url(std::string text) {
    std::size_t colon = text.find(':');
    bool ok = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
    for (std::size_t i = 1; ok && i < colon; ++i) {
        char c = text[i];
        ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (!ok) throw Error("invalid value for `url`: relative URL without a base");
    return text;
}

PlatformRelease platform_release(const std::string& key, const Json& value) {
    if (!value.is_object()) {
        throw Error(std::string("invalid type: ") + value.type_name() + ", expected an object for platform `" + key +
                    "`");
    }
    PlatformRelease r;
    const Json* url = member(value, "url");
    // A missing member and a member of the wrong type give different messages.
    if (url == nullptr) throw Error("missing field `url` in platform `" + key + "`");
    r.url = absolute_url(string_member(*url, "url"));
    const Json* sig = member(value, "signature");
    if (sig == nullptr) throw Error("missing field `signature` in platform `" + key + "`");
    r.signature = string_member(*sig, "signature");
    return r;
}

bool digits_at(std::string_view s, std::size_t at, std::size_t n, int& value) {
    // The bound is checked first, so a short string fails instead of reading past its end. "2024"
    // at 0 with n = 4 yields 2024.
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string_view strip_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

void check_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, oh = 0, om = 0;
    if (!digits_at(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits_at(s, 5, 2, month) || s.size() < 8 ||
        s[7] != '-' || !digits_at(s, 8, 2, day)) {
        throw Error("input is not a full RFC 3339 date");
    }
    // The date and time may be separated by "T", "t" or a space.
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) throw Error("input is missing the time");
    if (!digits_at(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits_at(s, 14, 2, minute) || s.size() < 17 ||
        s[16] != ':' || !digits_at(s, 17, 2, second)) {
        throw Error("input has an invalid time");
    }
    // February allows 29 here, and the leap rule then rejects the 29th in other years: a year
    // divisible by 4 and not by 100, or by 400, so 2000 is a leap year and 1900 is not.
    static const int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 60) {
        throw Error("input is out of range");
    }
    // Index 19 is just past the seconds. A fraction needs at least one digit but has no upper
    // limit on digits.
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == start) throw Error("input has an invalid fraction of a second");
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        if (!digits_at(s, i + 1, 2, oh) || s.size() < i + 4 || s[i + 3] != ':' || !digits_at(s, i + 4, 2, om) ||
            oh > 23 || om > 59) {
            throw Error("input has an invalid offset");
        }
        // An offset takes six characters: the sign, two digits, ":" and two digits.
        i += 6;
    } else {
        throw Error("input is missing the offset");
    }
    // Nothing may follow the offset.
    if (i != s.size()) throw Error("trailing input");
}

UpdateFeed parse_update_feed(const Json& document) {
    if (!document.is_object()) {
        throw Error(std::string("invalid type: ") + document.type_name() + ", expected the release object");
    }
    UpdateFeed feed;
    const Json* version = member(document, "version");
    // "name" is read only when "version" is absent. A "version" that is present but null fails as
    // a non-string.
    if (version == nullptr) version = member(document, "name");
    if (version == nullptr) throw Error("missing field `version`");
    feed.version = parse_semver(strip_leading_v(string_member(*version, "version")));

    if (const Json* notes = member(document, "notes"); notes != nullptr && !notes->is_null()) {
        feed.notes = string_member(*notes, "notes");
    }
    if (const Json* date = member(document, "pub_date"); date != nullptr && !date->is_null()) {
        std::string text = string_member(*date, "pub_date");
        try {
            check_rfc3339(text);
        } catch (const Error& e) {
            throw Error("invalid value for `pub_date`: " + e.message());
        }
        feed.pub_date = std::move(text);
    }
    // A non-null "platforms" wins outright: the top-level url and signature are then not read,
    // even if they are present.
    if (const Json* platforms = member(document, "platforms"); platforms != nullptr && !platforms->is_null()) {
        if (!platforms->is_object()) {
            throw Error(std::string("invalid type: ") + platforms->type_name() +
                        ", expected an object for `platforms`");
        }
        // An empty object still sets platforms, so select_update then finds no key and throws.
        feed.platforms.emplace();
        for (auto it = platforms->begin(); it != platforms->end(); ++it) {
            feed.platforms->emplace_back(it.key(), platform_release(it.key(), it.value()));
        }
        return feed;
    }
    const Json* url = member(document, "url");
    // Without platforms, url and signature become required, and null counts as unset.
    if (url == nullptr || url->is_null()) throw Error("the `url` field was not set on the updater response");
    feed.url = absolute_url(string_member(*url, "url"));
    const Json* sig = member(document, "signature");
    if (sig == nullptr || sig->is_null()) throw Error("the `signature` field was not set on the updater response");
    feed.signature = string_member(*sig, "signature");
    return feed;
}

// os "linux", arch "x86_64" and kind "appimage" give ["linux-x86_64-appimage", "linux-x86_64"]. An
// empty kind gives only the second key.
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view kind) {
    std::string base = std::string(os) + "-" + std::string(arch);
    std::vector<std::string> keys;
    if (!kind.empty()) keys.push_back(base + "-" + std::string(kind));
    keys.push_back(base);
    return keys;
}

std::vector<std::string> native_platform_keys() {
    UpdateTarget target = update_target();
    return platform_keys(target.os, target.arch, target.kind);
}

std::optional<UpdateOffer> select_update(const UpdateFeed& feed, const SemVer& current,
                                         const std::vector<std::string>& keys) {
    // An equal or older feed version yields no offer.
    if (compare_semver(feed.version, current) <= 0) return std::nullopt;
    UpdateOffer offer;
    offer.version = semver_text(feed.version);
    offer.notes = feed.notes;
    offer.pub_date = feed.pub_date;
    if (!feed.platforms) {
        // parse_update_feed sets url and signature whenever platforms is absent.
        offer.download_url = *feed.url;
        offer.signature = *feed.signature;
        return offer;
    }
    // The caller's key order decides, not the feed's, so a kind-specific entry beats the plain
    // os-arch one.
    for (const std::string& key : keys) {
        for (const auto& [name, release] : *feed.platforms) {
            if (name == key) {
                offer.download_url = release.url;
                offer.signature = release.signature;
                return offer;
            }
        }
    }
    // The keys are listed quoted in the error, for example ["linux-x86_64-appimage",
    // "linux-x86_64"].
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) list += (i == 0 ? "\"" : ", \"") + keys[i] + "\"";
    list += "]";
    throw Error("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace qsp
