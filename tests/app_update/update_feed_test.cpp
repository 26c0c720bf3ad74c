/*
 * Tests the self-update path. parse_update_feed turns a JSON release document into an UpdateFeed,
 * and select_update picks an offer from it for the keys made by platform_keys, comparing versions
 * with parse_semver and compare_semver. verify_update_signature then checks the download against a
 * base64 minisign public key and a base64 signature file. The signatures come from
 * test::MinisignKey: the pre-hashed form by default, and the plain form when its third argument is
 * true. Failures are seen through Error and its message, compared in full, so these tests also fix
 * the wording of every message they name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app_update/minisign.hpp"
#include "app_update/update_commands.hpp"
#include "app_update/update_feed.hpp"
#include "minisign_keys.hpp"
#include "platform/paths.hpp"

namespace qsp {
namespace {

// Turns the Error that parse_update_feed throws into its message, so that table rows can compare
// strings. Only Error is caught, so an exception of any other type ends the test.
std::string feed_error(const std::string& text) {
    try {
        parse_update_feed(Json::parse(text));
    } catch (const Error& e) {
        return e.message();
    }
    // Reached only when parsing threw nothing; the parsed feed is thrown away.
    return "";
}

// One row of the table below: name labels a failing row, and document is the raw JSON text.
struct FeedCase {
    const char* name;
    const char* document;
    const char* error;  // "" when the document is valid
};

// Accepted: "name" in place of "version", a repeated leading "v", fractional seconds with an
// offset, and a platforms object standing in for the top-level url. The "no url nor signature" row
// gets the url message, so url is checked before signature.
TEST(UpdateFeed, ReadsOrRefusesDocuments) {
    const FeedCase cases[] = {
        {"url form", R"({"version":"0.6.0","url":"https://h/x.exe","signature":"s"})", ""},
        {"name spelling", R"({"name":"0.6.0","url":"https://h/x.exe","signature":"s"})", ""},
        {"leading v", R"({"version":"vv0.6.0","url":"https://h/x.exe","signature":"s"})", ""},
        {"good pub_date",
         R"({"version":"0.6.0","pub_date":"2026-01-02T03:04:05.5+01:00","url":"https://h/x","signature":"s"})", ""},
        {"platforms without url",
         R"({"version":"0.6.0","platforms":{"windows-x86_64":{"url":"https://h/x","signature":"s"}}})", ""},
        {"missing version", R"({"url":"https://h/x.exe","signature":"s"})", "missing field `version`"},
        {"bad version", R"({"version":"0.6","url":"https://h/x","signature":"s"})",
         "invalid semantic version `0.6`: expected major.minor.patch"},
        {"bad pub_date", R"({"version":"0.6.0","pub_date":"yesterday","url":"https://h/x","signature":"s"})",
         "invalid value for `pub_date`: input is not a full RFC 3339 date"},
        {"pub_date without offset",
         R"({"version":"0.6.0","pub_date":"2026-01-02T03:04:05","url":"https://h/x","signature":"s"})",
         "invalid value for `pub_date`: input is missing the offset"},
        {"no url", R"({"version":"0.6.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {"no url nor signature", R"({"version":"0.6.0"})", "the `url` field was not set on the updater response"},
        {"no signature", R"({"version":"0.6.0","url":"https://h/x"})",
         "the `signature` field was not set on the updater response"},
        {"relative url", R"({"version":"0.6.0","url":"x.exe","signature":"s"})",
         "invalid value for `url`: relative URL without a base"},
        {"platform entry without signature",
         R"({"version":"0.6.0","platforms":{"windows-x86_64":{"url":"https://h/x"}}})",
         "missing field `signature` in platform `windows-x86_64`"},
        {"not an object", R"([1])", "invalid type: array, expected the release object"},
    };
    // Streaming c.name makes a failing row identify itself in the output.
    for (const FeedCase& c : cases) {
        EXPECT_EQ(feed_error(c.document), c.error) << c.name;
    }
}

TEST(UpdateFeed, KeepsNotesAndIgnoresTopLevelWithPlatforms) {
    UpdateFeed feed = parse_update_feed(
        Json::parse(R"({"version":"v0.6.0","notes":"Fixes\n\u00e9","url":"https://top/x","signature":"top",)"
                    R"("platforms":{"windows-x86_64":{"url":"https://plat/x","signature":"plat"}}})"));
    // Only the fallback key "windows-x86_64" is present, so select_update uses it after missing
    // "windows-x86_64-nsis".
    std::optional<UpdateOffer> offer =
        select_update(feed, parse_semver("0.5.0"), platform_keys("windows", "x86_64", "nsis"));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "0.6.0");
    EXPECT_EQ(offer->notes, "Fixes\n\xC3\xA9");
    EXPECT_EQ(offer->download_url, "https://plat/x");
    EXPECT_EQ(offer->signature, "plat");
}

// platform_keys puts the installer-specific key before the generic one and drops it when the
// installer is empty. select_update takes the first key of that list that the platforms object
// has, not the first entry in the document.
TEST(UpdateFeed, ChoosesThePlatformEntryInKeyOrder) {
    const auto keys = platform_keys("windows", "x86_64", "nsis");
    ASSERT_EQ(keys, (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
    EXPECT_EQ(platform_keys("windows", "x86_64", ""), (std::vector<std::string>{"windows-x86_64"}));
    // Builds a feed that has only a platforms object. The optional is dereferenced unchecked
    // because 0.6.0 is newer than 0.5.0: select_update either returns an offer here or throws.
    auto pick = [&](const std::string& platforms) {
        UpdateFeed feed = parse_update_feed(Json::parse(R"({"version":"0.6.0","platforms":)" + platforms + "}"));
        return select_update(feed, parse_semver("0.5.0"), keys)->download_url;
    };
    EXPECT_EQ(pick(R"({"windows-x86_64":{"url":"https://a/1","signature":"s"}})"), "https://a/1");
    EXPECT_EQ(pick(R"({"windows-x86_64-nsis":{"url":"https://a/2","signature":"s"}})"), "https://a/2");
    // Both keys are present and the nsis key wins, though it is written second in the JSON.
    EXPECT_EQ(pick(R"({"windows-x86_64":{"url":"https://a/1","signature":"s"},)"
                   R"("windows-x86_64-nsis":{"url":"https://a/2","signature":"s"}})"),
              "https://a/2");
    // When no key matches, select_update throws instead of returning an empty optional. The
    // message lists the keys in lookup order, and FAIL is reached only if nothing was thrown.
    try {
        pick(R"({"linux-x86_64":{"url":"https://a/3","signature":"s"}})");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(),
                  "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in "
                  "the response `platforms` object");
    }
}

// Fixes the precedence rules. A pre-release sorts below its release. Numeric identifiers compare
// as numbers (beta.2 < beta.11). A longer identifier list sorts above its prefix (alpha <
// alpha.1). Alphanumeric identifiers sort above numeric ones (alpha.1 < alpha.beta). Build
// metadata also orders versions here: 0.5.0 < 0.5.0+build.1 < 0.5.0+build.2.
TEST(SemVer, OrdersVersions) {
    // Each is lower than the next.
    const char* ordered[] = {
        "0.4.9", "0.5.0-alpha",   "0.5.0-alpha.1", "0.5.0-alpha.beta", "0.5.0-beta.2", "0.5.0-beta.11", "0.5.0-rc.1",
        "0.5.0", "0.5.0+build.1", "0.5.0+build.2", "0.5.1-rc.1",       "0.5.1",        "0.10.0",        "1.0.0"};
    // Writing i + 1 < size keeps the bound from underflowing. Each neighbouring pair is checked in
    // both directions, so compare_semver must be antisymmetric on them.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(compare_semver(parse_semver(ordered[i]), parse_semver(ordered[i + 1])), 0)
            << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare_semver(parse_semver(ordered[i + 1]), parse_semver(ordered[i])), 0);
    }
    // Printing a parsed version keeps both the pre-release and the build part.
    EXPECT_EQ(semver_text(parse_semver("1.2.3-rc.1+b.5")), "1.2.3-rc.1+b.5");
    // Refused: two or four parts, a leading zero in a core number or in a numeric pre-release
    // identifier, an empty pre-release, a non-numeric part, the empty string, and an empty build
    // identifier.
    for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "", "1.2.3+a..b"}) {
        EXPECT_THROW(parse_semver(bad), Error) << bad;
    }
}

// A release is offered only when it is strictly above 0.5.0. The same version, with or without
// "v", is not offered. Neither is its pre-release, which sorts below it. Build metadata counts as
// newer, which matches the order above. The feed has no platforms object, so the top-level url is
// used and the key "k" is never looked for.
TEST(UpdateFeed, OffersOnlyNewerReleases) {
    auto offered = [](const char* version) {
        UpdateFeed feed = parse_update_feed(Json{{"version", version}, {"url", "https://h/x"}, {"signature", "s"}});
        return select_update(feed, parse_semver("0.5.0"), {"k"}).has_value();
    };
    EXPECT_FALSE(offered("0.5.0"));
    EXPECT_FALSE(offered("v0.5.0"));
    EXPECT_FALSE(offered("0.4.2"));
    EXPECT_FALSE(offered("0.5.0-rc.1"));
    EXPECT_TRUE(offered("0.5.0+build.1"));
    EXPECT_TRUE(offered("0.5.1-rc.1"));
    EXPECT_TRUE(offered("0.6.0"));
}

// What verifying `signed_data` (bytes in memory, or a SignedFile) throws; ""
// when it verifies.
template <class Signed>
std::string verify_error(const Signed& signed_data, const std::string& key, const std::string& sig,
                         const std::string& version = "0.6.0") {
    try {
        // The same call takes bytes in memory or a SignedFile; the type of Signed decides which
        // overload runs.
        verify_update_signature(signed_data, key, sig, version);
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

// The version in the trusted comment must equal the announced version once a leading "v" is
// removed. A signature from another key gets the key-id message, not the failed-verification
// message, so the key ids are compared before the signature is checked.
TEST(UpdateSignature, AcceptsOnlyTheSignedFileUnderTheTrustedKey) {
    test::MinisignKey key;
    test::MinisignKey other;
    const std::string data = "#!/bin/sh\necho installer\n";
    const std::string sig = key.sign(data, "timestamp:1\tfile:setup\tversion:0.6.0");

    EXPECT_EQ(verify_error(data, key.public_key_b64(), sig), "");
    EXPECT_EQ(verify_error(data, key.public_key_b64(), sig, "v0.6.0"), "");
    EXPECT_EQ(verify_error(data + "x", key.public_key_b64(), sig), "The signature verification failed");
    EXPECT_EQ(verify_error(data, other.public_key_b64(), sig),
              "The signature was created with a different key than the one provided");
    EXPECT_EQ(verify_error(data, key.public_key_b64(), sig, "0.7.0"),
              "The update was signed for version 0.6.0 but the update endpoint announced version 0.7.0. The "
              "endpoint response may have been tampered with to force installing a different release.");
    // The older plain form is accepted as well, and checked the same way.
    const std::string legacy = key.sign(data, "version:0.6.0", true);
    EXPECT_EQ(verify_error(data, key.public_key_b64(), legacy), "");
    EXPECT_EQ(verify_error(data + "x", key.public_key_b64(), legacy), "The signature verification failed");
    // "Ed" (plain) and "ED" (pre-hashed) open the signature line as "RW" and "RU".
    EXPECT_NE(test::unbase64(legacy).find("\nRW"), std::string::npos);
    EXPECT_NE(test::unbase64(sig).find("\nRU"), std::string::npos);
    // No version field in the trusted comment: accepted.
    EXPECT_EQ(verify_error(data, key.public_key_b64(), key.sign(data, "timestamp:1\tfile:setup"), "9.9.9"), "");
}

// Files made by the minisign tool itself (a key, and its signatures of
// "payload" in both forms): the test key above signs the same way.
TEST(UpdateSignature, VerifiesFilesOfTheMinisignTool) {
    // These fixed files are base64-encoded here because verify_update_signature takes the base64
    // of a whole file, not its text. The plain file's trusted comment says "v0.6.0" and still
    // matches the default 0.6.0.
    const std::string key = test::base64(
        "untrusted comment: minisign public key 6C1708494311E928\n"
        "RWQo6RFDSQgXbLg3czyK2S+HNg+ZAM2XQU0+cSFFVMYZaQvNDwxpuDFS\n");
    const std::string prehashed = test::base64(
        "untrusted comment: signature from minisign secret key\n"
        "RUQo6RFDSQgXbGjT6t01x3heQmS5MACSg1RtEcxaGbutdwuJMfLKPTaO77GDTT/M2VXfZRuHyejh3TCTvGehZCTRfxwmZc4GCw8=\n"
        "trusted comment: timestamp:1\tfile:data\tversion:0.6.0\n"
        "Yl5d7sJEIgnTEMi6ezmQ7knBADHRW1HG0rJkmNFcUBNG5lFALK6xR8LCBRmiavkbplmWnLqRE0qH7o7fmCVKAg==\n");
    const std::string plain = test::base64(
        "untrusted comment: signature from minisign secret key\n"
        "RWQo6RFDSQgXbEZpUi6FuySVz5WKW68B8jBUo0x6lnDxDmPkLN+NmVolRM55HrBb4Vphnm0n2nk5LP9MGbDNb9t1JQk6MOjrmQs=\n"
        "trusted comment: version:v0.6.0\n"
        "Zx7ZqXOQLkS4K+FIDS6xjckwftRghRvv+VIDTINYXwXZDhZBtQ+Gy7oL6wVknyTE6QTDKKjLdIpCcTMe3oYuAw==\n");
    // Each form must accept "payload" and refuse it with one byte added.
    for (const std::string& sig : {prehashed, plain}) {
        EXPECT_EQ(verify_error("payload", key, sig), "");
        EXPECT_EQ(verify_error("payload!", key, sig), "The signature verification failed");
    }
    // The key id in the signature line equals the public key's, and prehashed() follows the
    // algorithm marker of that line.
    EXPECT_EQ(read_minisign_public_key(key).key_id, read_minisign_signature(prehashed).key_id);
    EXPECT_TRUE(read_minisign_signature(prehashed).prehashed());
    EXPECT_FALSE(read_minisign_signature(plain).prehashed());
}

TEST(UpdateSignature, RefusesAChangedTrustedComment) {
    test::MinisignKey key;
    const std::string data = "payload";
    // Rewrite the signed version in the trusted comment: the global signature no longer holds.
    const std::string sig = key.sign(data, "version:0.6.0");
    std::string file = test::unbase64(sig);
    // 13 is the length of "version:0.6.0". The trusted comment is covered by the global signature,
    // so editing it fails verification even though the announced version now matches the edited
    // one.
    file.replace(file.find("version:0.6.0"), 13, "version:0.7.0");
    EXPECT_EQ(verify_error(data, key.public_key_b64(), test::base64(file), "0.7.0"),
              "The signature verification failed");
}

TEST(UpdateSignature, RefusesMalformedKeysAndSignatures) {
    test::MinisignKey key;
    const std::string data = "payload";
    const std::string sig = key.sign(data, "c");
    // This text is valid base64 and valid UTF-8 but not a signature file, so it gets the generic
    // encoding message.
    EXPECT_EQ(verify_error(data, key.public_key_b64(), test::base64("untrusted comment: x\nnot a signature\n")),
              "Invalid encoding in minisign data");
    EXPECT_EQ(verify_error(data, test::base64("hello"), sig), "Invalid encoding in minisign data");
    // "***" is not base64. Only the presence of some error is checked here, not its wording.
    EXPECT_NE(verify_error(data, key.public_key_b64(), "***"), "");
    // FF FE decodes from base64 but is not UTF-8, so the message asks for the base64 text of the
    // file.
    std::string not_text = verify_error(data, key.public_key_b64(), test::base64("\xFF\xFE"));
    EXPECT_NE(not_text.find("it must be the base64 text of the signature file"), std::string::npos) << not_text;
}

// Decoded bytes that are not text are quoted in the message up to 200
// characters (ill-formed bytes shown as U+FFFD), then "…", however large.
TEST(UpdateSignature, QuotesABoundedPartOfASignatureThatIsNotText) {
    test::MinisignKey key;
    const std::string e_acute = "\xC3\xA9";
    const std::string replacement = "\xEF\xBF\xBD";
    const auto repeat = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string decoded;
        std::string quoted;
    };
    // The limit counts characters, not bytes. 199 é plus FF makes 200 characters, so nothing is
    // cut. 200 é plus FF makes 201, so the quote stops after 200 and adds "…". An ill-formed byte
    // counts as one character (U+FFFD), so 199 four-byte characters follow it. The 23 MiB row
    // shows the quote stays bounded however large the input is.
    const Case cases[] = {
        {"short", "\xFF\xFE", replacement + replacement},
        {"200 characters", repeat(e_acute, 199) + "\xFF", repeat(e_acute, 199) + replacement},
        {"201 characters", repeat(e_acute, 200) + "\xFF", repeat(e_acute, 200) + "\xE2\x80\xA6"},
        {"four-byte characters", repeat("\xF0\x9F\x98\x80", 300) + "\xFF",
         repeat("\xF0\x9F\x98\x80", 200) + "\xE2\x80\xA6"},
        // A character cut by the end of what is looked at is not cut in the quote.
        {"ill-formed at the start", "\xFF" + repeat("\xF0\x9F\x98\x80", 250),
         replacement + repeat("\xF0\x9F\x98\x80", 199) + "\xE2\x80\xA6"},
        {"23 MiB", std::string(1, '\xFF') + std::string(23u << 20, 'a'),
         replacement + std::string(199, 'a') + "\xE2\x80\xA6"},
    };
    for (const Case& c : cases) {
        // The whole message is compared, so the noun "signature" and the closing advice are fixed
        // as well.
        EXPECT_EQ(verify_error("payload", key.public_key_b64(), test::base64(c.decoded)),
                  "failed to decode the base64 signature `" + c.quoted +
                      "`: it is not UTF-8 text; it must be the base64 text of the signature file")
            << c.name;
    }
    // The key's text is quoted the same way.
    EXPECT_EQ(verify_error("payload", test::base64(std::string(1000, '\xFF')), key.sign("payload", "c")),
              "failed to decode the base64 public key `" + repeat(replacement, 200) +
                  "\xE2\x80\xA6`: it is not UTF-8 text; it must be the base64 text of the public key file");
}

TEST(UpdateFeed, BuiltInAddressIsTheReleaseFeed) {
    // UPDATE_FEED_URL is built in. rfind with position 0 works as a starts-with test for the https
    // scheme, and the length and path ending are fixed values the build must keep.
    const std::string url = UPDATE_FEED_URL;
    EXPECT_EQ(url.size(), 53u);
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_TRUE(url.ends_with("/updates/latest.json"));
}

// A file on disk: the pre-hashed form is checked against the digest fed
// chunk by chunk, without reading the file; the older plain form against the
// file's own content.
TEST(UpdateSignature, VerifiesAFileOnDisk) {
    test::MinisignKey key;
    std::string data;
    for (int i = 0; i < 5000; ++i) data += "line " + std::to_string(i) + "\n";
    const std::filesystem::path path = test::make_temp_dir("signed") / "setup";
    test::write_text(path, data);
    MinisignHasher hasher;
    // Hashes in 4096-byte chunks; substr clamps the last chunk to what remains. The digest must
    // equal the one key.sign takes over the whole data, so hashing in chunks gives the same digest
    // as hashing in one pass.
    for (std::size_t at = 0; at < data.size(); at += 4096) hasher.update(std::string_view(data).substr(at, 4096));
    // SignedFile pairs the path with the digest taken now. The pre-hashed form checks only that
    // digest, while the plain form reads the path again.
    const SignedFile file{path, hasher.finish()};
    const std::string prehashed = key.sign(data, "version:0.6.0");
    const std::string plain = key.sign(data, "version:0.6.0", true);
    EXPECT_EQ(verify_error(file, key.public_key_b64(), prehashed), "");
    EXPECT_EQ(verify_error(file, key.public_key_b64(), plain), "");

    // The file changed after it was hashed: each form sees its own input.
    test::write_text(path, data + "x");
    // The pre-hashed form still passes after the file changed, because it never reads the file.
    EXPECT_EQ(verify_error(file, key.public_key_b64(), prehashed), "");
    EXPECT_EQ(verify_error(file, key.public_key_b64(), plain), "The signature verification failed");
    // Gone: only the plain form looks for it, and fails with the system's error.
    std::filesystem::remove(path);
    EXPECT_EQ(verify_error(file, key.public_key_b64(), prehashed), "");
    const std::string missing = verify_error(file, key.public_key_b64(), plain);
    // Only the end of the message is fixed, as the system's error text in front of it can vary.
    EXPECT_TRUE(missing.ends_with("(os error 2)")) << missing;

    MinisignHasher other;
    other.update("something else");
    // A digest of other content fails the pre-hashed form, though the path no longer exists.
    EXPECT_EQ(verify_error(SignedFile{path, other.finish()}, key.public_key_b64(), prehashed),
              "The signature verification failed");
}

// A file of any size verifies in both forms: here 129 MiB, the plain form
// checked against the file mapped read-only, to its last byte.
TEST(UpdateSignature, VerifiesALargeFileInBothForms) {
    test::MinisignKey key;
    std::string data = "#!/bin/sh\nexit 0\n";
    // Pads the data with newlines to 129 MiB (129 << 20 bytes).
    data.resize(129u << 20, '\n');
    const std::filesystem::path path = test::make_temp_dir("large") / "setup";
    test::write_text(path, data);
    MinisignHasher hasher;
    hasher.update(data);
    const SignedFile file{path, hasher.finish()};
    const std::string plain = key.sign(data, "version:0.6.0", true);
    EXPECT_EQ(verify_error(file, key.public_key_b64(), key.sign(data, "version:0.6.0")), "");
    EXPECT_EQ(verify_error(file, key.public_key_b64(), plain), "");

    {
        // Opening with both in and out keeps the file from being truncated, so only its last byte
        // is overwritten.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(data.size() - 1));
        out.put('x');
    }
    // The size is unchanged, so the plain form can fail only by reading the content up to its
    // final byte.
    EXPECT_EQ(std::filesystem::file_size(path), data.size());
    EXPECT_EQ(verify_error(file, key.public_key_b64(), plain), "The signature verification failed");
}

// A signature file is read line by line: "\n" or "\r\n" ends a line, and
// empty lines at its end are no lines, however many there are; any other
// count of lines is not a signature file.
TEST(UpdateSignature, ReadsTheLinesOfASignatureFile) {
    test::MinisignKey key;
    const std::string data = "payload";
    const std::string file = test::unbase64(key.sign(data, "version:0.6.0"));
    const auto crlf = [](std::string text) {
        // After inserting '\r' at `at`, the '\n' sits at at + 1, so the search resumes at at + 2;
        // otherwise the same '\n' would be found again forever.
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
            text.insert(at, 1, '\r');
        }
        return text;
    };
    // Drops the final '\n' of the four-line file.
    const std::string body = file.substr(0, file.size() - 1);  // without its last line end
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // Rows refused: a blank line between the first and second lines, only the first three lines
    // (rfind from size - 2 skips the final '\n'), and input that is only line ends, which has no
    // lines left.
    const Case cases[] = {
        {"as written", file, ""},
        {"without its last line end", body, ""},
        {"CR LF line ends", crlf(file), ""},
        {"a million empty lines after it", file + std::string(1u << 20, '\n'), ""},
        {"empty CR LF lines after it", file + crlf(std::string(1000, '\n')), ""},
        {"a fifth line", file + "x\n", "Invalid encoding in minisign data"},
        {"a fifth line after empty ones", file + std::string(1000, '\n') + "x", "Invalid encoding in minisign data"},
        {"an empty line inside", file.substr(0, file.find('\n') + 1) + "\n" + file.substr(file.find('\n') + 1),
         "Invalid encoding in minisign data"},
        {"three lines", file.substr(0, file.rfind('\n', file.size() - 2) + 1), "Invalid encoding in minisign data"},
        {"nothing but line ends", std::string(1u << 20, '\n'), "Invalid encoding in minisign data"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify_error(data, key.public_key_b64(), test::base64(c.text)), c.error) << c.name;
    }
}

// Names beyond ASCII, byte for byte and in the C locale: in the trusted
// comment (a file name, a signed version that the message quotes), and in
// the folders that hold the signed file, which both forms verify.
TEST(UpdateSignature, KeepsNamesBeyondAscii) {
    test::MinisignKey key;
    const std::string data = "#!/bin/sh\nexit 0\n";
    // Names are written as UTF-8 bytes and must come back unchanged, with no normalization and no
    // locale conversion.
    const std::string names[] = {"Обновление", "更新", "\xF0\x9F\x8E\xAC", "Zoe\xCC\x88"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(verify_error(data, key.public_key_b64(), key.sign(data, "file:" + name + ".exe\tversion:0.6.0")), "");
        // The mismatch message quotes the signed version's bytes exactly as they stand in the
        // trusted comment.
        EXPECT_EQ(verify_error(data, key.public_key_b64(), key.sign(data, "version:0.6.0-" + name)),
                  "The update was signed for version 0.6.0-" + name +
                      " but the update endpoint announced version 0.6.0. The endpoint response may have been "
                      "tampered with to force installing a different release.");

        // path_from_utf8 builds the folder and file names from UTF-8 bytes. The plain form then
        // opens the file through them, while the pre-hashed form uses the stored digest.
        const std::filesystem::path folder = test::make_temp_dir("names") / path_from_utf8(name);
        std::filesystem::create_directory(folder);
        const std::filesystem::path path = folder / path_from_utf8(name + ".exe");
        test::write_text(path, data);
        MinisignHasher hasher;
        hasher.update(data);
        const SignedFile file{path, hasher.finish()};
        EXPECT_EQ(verify_error(file, key.public_key_b64(), key.sign(data, "version:0.6.0")), "");
        EXPECT_EQ(verify_error(file, key.public_key_b64(), key.sign(data, "version:0.6.0", true)), "");
    }
}

TEST(UpdateSignature, ReadsKeysAndSignatures) {
    test::MinisignKey key;
    const std::string key_file = test::unbase64(key.public_key_b64());
    MinisignPublicKey pk = read_minisign_public_key(key.public_key_b64());
    // The key id is written in the key file's comment, most significant byte
    // first (the minisign tool leaves out leading zeros).
    char digits[17];
    // Prints key_id from index 7 down to 0, two hex digits per byte. Index 7 is therefore printed
    // first, as the most significant byte. Each snprintf call writes two digits and a terminator,
    // and the last terminator ends the 16 digits.
    for (int i = 0; i < 8; ++i) std::snprintf(digits + 2 * i, 3, "%02X", pk.key_id[7 - i]);
    std::string id = digits;
    // Strips leading zeros but keeps at least one digit. An all-zero id makes find_first_not_of
    // return npos, and the min with size - 1 leaves the last "0".
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_NE(key_file.find("minisign public key " + id + "\n"), std::string::npos) << key_file;

    MinisignSignature sig = read_minisign_signature(key.sign("x", "timestamp:1\tfile:a b"));
    EXPECT_TRUE(sig.prehashed());
    EXPECT_EQ(sig.key_id, pk.key_id);
    // The trusted comment is returned exactly, tab and space included, with no line end.
    EXPECT_EQ(sig.trusted_comment, "timestamp:1\tfile:a b");
    EXPECT_FALSE(read_minisign_signature(key.sign("x", "c", true)).prehashed());

    // Line ends written as CR LF read the same.
    std::string crlf;
    // Puts '\r' before each '\n' of the decoded signature file.
    for (char c : test::unbase64(key.sign("x", "c"))) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(read_minisign_signature(test::base64(crlf)).trusted_comment, "c");
}

}  // namespace
}  // namespace qsp
