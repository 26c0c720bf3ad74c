#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "catalog/fetch.hpp"
#include "catalog_fixtures.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"
#include "support/waits.hpp"

namespace qsp {
namespace {

using test::error_of;

using test::HttpReply;
using test::HttpServer;

// A minimal valid catalog index with one plugin; tests append text to it to check what may follow
// the JSON.
const char* INDEX = R"({"generatedAt":"2026-01-01T00:00:00+00:00","plugins":[
  {"pluginId":"a","displayName":"A","manifestUrl":"a.json"}]})";

class Fetch : public ::testing::Test {
protected:
    HttpClient client = build_http_client();
    // Per-test scratch directory; tests write their local documents here and build missing paths
    // inside it.
    std::filesystem::path dir = test::make_temp_dir("fetch");
};

TEST_F(Fetch, ReadsLocalPathsAndFileAddressesAsGiven) {
    // Trailing newlines, a carriage return, a tab and spaces after the JSON are accepted, unlike
    // the " x" that ParseFailuresNameTheAddress rejects.
    test::write_file(dir / "index.json", std::string(INDEX) + "\n\r\n\t \n");
    std::string path = (dir / "index.json").string();
    EXPECT_EQ(fetch_catalog_index(client, path).plugins.at(0).pluginId, "a");
    EXPECT_EQ(fetch_catalog_index(client, "file://" + path).plugins.at(0).manifestUrl, "a.json");

    // The location is named exactly as given, "file://" included.
    std::string missing = (dir / "missing.json").string();
    EXPECT_EQ(error_of([&] { fetch_catalog_index(client, "file://" + missing); }),
              "Failed to read file://" + missing + ": " + test::os_errors().missing_file);
    EXPECT_EQ(error_of([&] { fetch_catalog_index(client, "file://"); }),
              "Failed to read file://: " + test::os_errors().empty_path);
    // Naming a directory fails at the read, not at parsing.
    EXPECT_EQ(error_of([&] { fetch_catalog_index(client, dir.string()); }),
              "Failed to read " + dir.string() + ": " + test::os_errors().folder_as_file);
    // Capitals and a leading blank make a (missing) local path.
    for (const std::string& odd :
         std::vector<std::string>{"HTTPS://127.0.0.1/index.json", " http://127.0.0.1/index.json", "FILE://" + path}) {
        // rfind(prefix, 0) == 0 checks only that the message starts with the prefix, since the
        // platform's reason that follows differs between systems.
        EXPECT_EQ(error_of([&] { fetch_catalog_index(client, odd); }).rfind("Failed to read " + odd + ": ", 0), 0u)
            << odd;
    }
    // Nothing is percent-decoded.
    test::write_file(dir / "with%20space.json", INDEX);
    // The file is found under its literal "%20" name, so the address reached the file system
    // undecoded.
    EXPECT_EQ(fetch_catalog_index(client, "file://" + (dir / "with%20space.json").string()).plugins.size(), 1u);
}

TEST_F(Fetch, InvalidUtf8FailsLocallyButIsReplacedOverHttp) {
    // The bytes 0xFF and 0xFE are never valid in UTF-8, so the displayName string is malformed.
    std::string doc =
        R"({"pluginId":"a","displayName":"A)" + std::string("\xFF\xFE") + R"(","version":"1.0","platforms":[]})";
    test::write_file(dir / "m.json", doc);
    std::string path = (dir / "m.json").string();
    EXPECT_EQ(error_of([&] { fetch_manifest(client, path); }),
              "Failed to read " + path + ": stream did not contain valid UTF-8");

    HttpServer server;
    server.route("/m.json", doc);
    PluginManifest m = fetch_manifest(client, server.url("/m.json"));
    // Over HTTP each bad byte becomes U+FFFD, encoded as EF BF BD, so the two bytes give two
    // replacement characters.
    EXPECT_EQ(m.displayName, "A\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(Fetch, ParseFailuresNameTheAddress) {
    HttpServer server;
    server.route("/trailing.json", std::string(INDEX) + " x");
    server.route("/no-plugins.json", R"({"generatedAt":null})");
    HttpReply not_modified;
    not_modified.status = 304;
    // A 304 reply carries no body, and the empty body goes to the parser like any other.
    server.route("/304.json", not_modified);

    std::string trailing = error_of([&] { fetch_catalog_index(client, server.url("/trailing.json")); });
    EXPECT_EQ(trailing.rfind("Failed to parse JSON from " + server.url("/trailing.json") + ": trailing characters", 0),
              0u)
        << trailing;
    std::string missing = error_of([&] { fetch_catalog_index(client, server.url("/no-plugins.json")); });
    EXPECT_EQ(
        missing.rfind("Failed to parse JSON from " + server.url("/no-plugins.json") + ": missing field `plugins`", 0),
        0u)
        << missing;
    std::string empty = error_of([&] { fetch_catalog_index(client, server.url("/304.json")); });
    // Only the prefix is pinned because the parser's wording for empty input is not part of this
    // contract.
    EXPECT_EQ(empty.rfind("Failed to parse JSON from " + server.url("/304.json") + ": ", 0), 0u) << empty;
}

TEST_F(Fetch, HttpErrorsPassThroughUnchanged) {
    HttpServer server;
    // The HTTP client's own message is returned without a "Failed to read" or "Failed to parse"
    // wrapper.
    EXPECT_EQ(error_of([&] { fetch_manifest(client, server.url("/nope.json")); }),
              "HTTP status client error (404 Not Found) for url (" + server.url("/nope.json") + ")");
}

TEST_F(Fetch, DocumentsAboveTheSizeLimitFail) {
    // One byte over the limit; the messages below give the limit as 33554432 bytes, which is 32 ×
    // 1024 × 1024.
    std::string big(MAX_CATALOG_DOCUMENT_BYTES + 1, ' ');
    test::write_file(dir / "big.json", big);
    std::string path = (dir / "big.json").string();
    EXPECT_EQ(error_of([&] { fetch_manifest(client, path); }),
              "Failed to read " + path + ": the file is larger than 33554432 bytes");
    HttpServer server;
    server.route("/big.json", big);
    EXPECT_EQ(error_of([&] { fetch_manifest(client, server.url("/big.json")); }),
              "error decoding response body for url (" + server.url("/big.json") +
                  "): the response is larger than 33554432 bytes");
}

TEST_F(Fetch, ManyManifestsComeBackOnceEachWithTheirOwnErrors) {
    HttpServer server;
    std::vector<std::string> addresses;
    for (int i = 0; i < 6; ++i) {
        PluginManifest m = test::make_manifest("p" + std::to_string(i), "1.0." + std::to_string(i), {});
        server.route("/p" + std::to_string(i) + ".json", test::manifest_json(m));
        addresses.push_back(server.url("/p" + std::to_string(i) + ".json"));
    }
    // The third address points at an unrouted path, so that slot must come back as a 404 Error
    // while its neighbours still succeed.
    addresses[2] = server.url("/gone.json");
    test::write_file(dir / "local.json", test::manifest_json(test::make_manifest("local", "2.0", {})));
    addresses.push_back((dir / "local.json").string());
    // A local path that does not exist, mixed with the successes.
    addresses.push_back((dir / "nothing.json").string());

    // One empty slot per address, so a missing callback or a second callback for the same position
    // is caught.
    std::vector<std::optional<ManifestOutcome>> out(addresses.size());
    fetch_each_manifest(client, addresses, [&](std::size_t i, ManifestOutcome got) {
        // Fails if an index is handed over twice.
        EXPECT_FALSE(out[i].has_value()) << i;
        out[i] = std::move(got);
    });
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(out[i].has_value()) << i;
    for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(std::get<PluginManifest>(*out[i]).pluginId, "p" + std::to_string(i));
    EXPECT_EQ(std::get<Error>(*out[2]).full(),
              "HTTP status client error (404 Not Found) for url (" + server.url("/gone.json") + ")");
    EXPECT_EQ(std::get<PluginManifest>(*out[6]).pluginId, "local");
    EXPECT_EQ(std::get<Error>(*out[7]).full().rfind("Failed to read ", 0), 0u);
}

// The callback index is the address's position in the list, not the order in which outcomes
// arrive.
TEST_F(Fetch, EachManifestIsHandedOverParsedAsItsAnswerArrives) {
    // The slow answer is held until the quick manifest has been handed over
    // parsed; local files come after the web answers.
    HttpServer server;
    std::atomic<bool> quick_handed{false};
    std::atomic<bool> slow_saw_it{false};
    server.route("/quick.json", test::manifest_json(test::make_manifest("quick", "1.0", {})));
    const std::string slow = test::manifest_json(test::make_manifest("slow", "1.0", {}));
    server.route("/slow.json", [&](const test::RecordedRequest&) {
        // The slow handler polls until the quick manifest has reached the callback, proving
        // callbacks run while other requests are still outstanding; slow_saw_it records whether
        // that happened before the wait ran out.
        slow_saw_it = test::eventually([&] { return quick_handed.load(); });
        HttpReply r;
        r.body = slow;
        return r;
    });
    test::write_file(dir / "local.json", test::manifest_json(test::make_manifest("local", "2.0", {})));
    const std::vector<std::string> addresses = {(dir / "local.json").string(), server.url("/slow.json"),
                                                server.url("/quick.json")};
    std::vector<std::pair<std::size_t, std::string>> handed;
    fetch_each_manifest(client, addresses, [&](std::size_t i, ManifestOutcome outcome) {
        const std::string id = std::get<PluginManifest>(outcome).pluginId;
        if (id == "quick") quick_handed = true;
        handed.emplace_back(i, id);
    });
    EXPECT_TRUE(slow_saw_it);
    // Quick (index 2) arrives first and slow (index 1) after it, while local (index 0) is handed
    // over last even though it is listed first.
    const std::vector<std::pair<std::size_t, std::string>> expected = {{2, "quick"}, {1, "slow"}, {0, "local"}};
    EXPECT_EQ(handed, expected);
}

}  // namespace
}  // namespace qsp
