/*
 * Exercises the HTTP client against local test servers through its four entry points: a single
 * get, the batch get_many, the streaming get_each and download_to_file. Each test builds a client
 * with build_http_client, optionally from HttpClientOptions, and points it at an HttpServer that
 * routes and records requests or at a RawServer that replays fixed bytes. Results are checked
 * either as bodies or as the exact error text that error_of captures from the thrown error. Tests
 * that touch proxy or CA variables change the environment only through EnvGuard.
 */
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/version.hpp"
#include "net/http_client.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"
#include "support/env_guard.hpp"
#include "support/sandbox.hpp"
#include "support/tls_ca.hpp"
#include "support/test_env.hpp"
#include "support/waits.hpp"

namespace qsp {
namespace {

using test::error_of;

using test::HttpReply;
using test::HttpServer;
using test::RawServer;

// Wraps a bare URL in an HttpRequest whose other fields keep their defaults, so no body limit is
// set here; status and transport failures reach the caller as a thrown HttpError.
HttpResponse get(const HttpClient& c, const std::string& url) {
    HttpRequest r;
    r.url = url;
    return c.get(r);
}

// The query string must reach the server unchanged in the request target, and catalog requests
// must carry the versioned user agent and no-cache.
TEST(HttpClient, SendsUserAgentAndNoCacheOnCatalogRequests) {
    HttpServer server;
    server.route("/index.json", "{\"a\":1}");
    HttpClient client = build_http_client();
    HttpResponse r = get(client, server.url("/index.json?x=1"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"a\":1}");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/index.json?x=1");
    EXPECT_EQ(reqs[0].header("user-agent"), std::string("QuelmSadrinPlugins/") + APP_VERSION);
    EXPECT_EQ(reqs[0].header("cache-control"), "no-cache");
}

TEST(HttpClient, StatusErrorsNameCodeReasonAndFinalUrl) {
    HttpServer server;
    HttpReply unavailable;
    unavailable.status = 503;
    unavailable.body = "down";
    server.route("/down", unavailable);
    server.redirect("/moved", "/missing");
    HttpReply not_modified;
    not_modified.status = 304;
    server.route("/same", not_modified);
    HttpClient client = build_http_client();

    // The error texts name the final URL after redirects: /moved answers with a redirect to
    // /missing, so its 404 message ends with /missing, not /moved.
    std::string base = server.base_url();
    EXPECT_EQ(error_of([&] { get(client, base + "/missing"); }),
              "HTTP status client error (404 Not Found) for url (" + base + "/missing)");
    EXPECT_EQ(error_of([&] { get(client, base + "/down"); }),
              "HTTP status server error (503 Service Unavailable) for url (" + base + "/down)");
    EXPECT_EQ(error_of([&] { get(client, base + "/moved"); }),
              "HTTP status client error (404 Not Found) for url (" + base + "/missing)");
    // Besides the text, the thrown HttpError carries the failure kind and the numeric code, which
    // callers can branch on.
    try {
        get(client, base + "/missing");
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpFailure::Status);
        EXPECT_EQ(e.status, 404);
    }
    EXPECT_EQ(get(client, base + "/same").status, 304);  // accepted; the body is judged later
}

TEST(HttpClient, ServersOwnReasonPhraseWinsAndAMissingOneIsStandard) {
    RawServer custom("HTTP/1.1 404 Gone Fishing\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    RawServer bare("HTTP/1.1 418 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    RawServer odd("HTTP/1.1 599\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    HttpClient client = build_http_client();
    EXPECT_EQ(error_of([&] { get(client, custom.url("/x")); }),
              "HTTP status client error (404 Gone Fishing) for url (" + custom.url("/x") + ")");
    EXPECT_EQ(error_of([&] { get(client, bare.url("/x")); }),
              "HTTP status client error (418 I'm a teapot) for url (" + bare.url("/x") + ")");
    EXPECT_EQ(error_of([&] { get(client, odd.url("/x")); }),
              "HTTP status server error (599 <unknown status code>) for url (" + odd.url("/x") + ")");
}

// The chain is /r0 to /r1 to ... to /r11, which finally answers. Starting at /r1 takes exactly ten
// hops (r1 to r11) and succeeds; starting at /r0 takes eleven and fails. Redirects to non-web
// schemes must be refused.
TEST(HttpClient, FollowsAtMostTenRedirectsAndOnlyToWebAddresses) {
    HttpServer server;
    for (int i = 0; i < 11; ++i) server.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
    server.route("/r11", "end");
    server.redirect("/to-file", "file:///etc/hostname");
    server.redirect("/to-ftp", "ftp://127.0.0.1/x");
    HttpClient client = build_http_client();
    EXPECT_EQ(get(client, server.url("/r1")).body, "end");  // ten redirects
    // The response's url is the address that finally answered, not the one requested.
    EXPECT_EQ(get(client, server.url("/r1")).url, server.url("/r11"));
    std::string too_many = error_of([&] { get(client, server.url("/r0")); });
    EXPECT_EQ(too_many, "error sending request for url (" + server.url("/r0") + "): too many redirects (more than 10)");
    // The Windows build of libcurl knows no file:// at all: the address is
    // refused as one it cannot read.
    std::string to_file = error_of([&] { get(client, server.url("/to-file")); });
    EXPECT_NE(to_file.find(test::ON_WINDOWS ? "URL using bad/illegal format"
                                            : "redirect refused: only http and https addresses are followed"),
              std::string::npos)
        << to_file;
    std::string to_ftp = error_of([&] { get(client, server.url("/to-ftp")); });
    EXPECT_NE(to_ftp.find("redirect refused: only http and https addresses are followed"), std::string::npos) << to_ftp;
}

// unused_port yields a port with nothing listening, so the connect is refused; rfind(prefix, 0) ==
// 0 checks that the text starts with the prefix and leaves the system's own detail free.
TEST(HttpClient, ConnectionFailuresAndBadAddressesReadAsTheClientsErrors) {
    HttpClient client = build_http_client();
    std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/index.json";
    std::string refused = error_of([&] { get(client, url); });
    EXPECT_EQ(refused.rfind("error sending request for url (" + url + "): tcp connect error: ", 0), 0u) << refused;

    // An address with no host is rejected while the request is built, before anything is sent.
    EXPECT_EQ(error_of([&] { get(client, "http://"); }).rfind("builder error for url (http://): ", 0), 0u);
}

// encode_request_url percent-encodes blanks and each UTF-8 byte in the path, query and fragment.
// An existing %20 is left alone rather than encoded twice, and a bare host with no path is
// returned as given. The live request shows the server receiving the encoded target.
TEST(HttpClient, BlanksAndNonAsciiInThePathAreSentPercentEncoded) {
    EXPECT_EQ(encode_request_url("https://h/My Plugin/\xC3\xA9.json?q=a b#f g"),
              "https://h/My%20Plugin/%C3%A9.json?q=a%20b#f%20g");
    EXPECT_EQ(encode_request_url("https://h/a%20b.json"), "https://h/a%20b.json");
    EXPECT_EQ(encode_request_url("https://h"), "https://h");
    HttpServer server;
    server.route("/My Plugin.json", "spaced");
    EXPECT_EQ(get(build_http_client(), server.url("/My Plugin.json")).body, "spaced");
    EXPECT_EQ(server.requests()[0].target, "/My%20Plugin.json");
}

// transport_error_text prefixes the libcurl detail with a category for resolve, connect and TLS
// failures. For a timeout it replaces the detail with a fixed phrase, and an unmapped code such as
// a receive error passes the detail through unchanged.
TEST(HttpClient, TransportErrorTextsCarryTheKeyPhrases) {
    EXPECT_EQ(transport_error_text(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: x"),
              "dns error: Could not resolve host: x");
    EXPECT_EQ(transport_error_text(CURLE_COULDNT_RESOLVE_PROXY, "p"), "dns error: p");
    EXPECT_EQ(transport_error_text(CURLE_COULDNT_CONNECT, "refused"), "tcp connect error: refused");
    EXPECT_EQ(transport_error_text(CURLE_OPERATION_TIMEDOUT, "whatever"), "operation timed out");
    EXPECT_EQ(transport_error_text(CURLE_PEER_FAILED_VERIFICATION, "bad cert"), "tls connect error: bad cert");
    EXPECT_EQ(transport_error_text(CURLE_RECV_ERROR, "reset"), "reset");
}

// The stalled server accepts the connection but never answers. With a one-second stall limit, the
// request must fail as a timeout well inside HANG_LIMIT instead of hanging.
TEST(HttpClient, SilentServerTimesOut) {
    RawServer silent("", /*stall=*/true);
    HttpClientOptions options;
    options.stall_timeout = std::chrono::seconds(1);
    HttpClient client = build_http_client(options);
    auto start = std::chrono::steady_clock::now();
    std::string text = error_of([&] { get(client, silent.url("/index.json")); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text, "error sending request for url (" + silent.url("/index.json") + "): operation timed out");
    EXPECT_LT(took, test::HANG_LIMIT);
}

// The silent server's request fails alone with a timeout, the other request still succeeds, and
// the results stay at their requests' indices.
TEST(HttpClient, ASilentServerAmongManyOnlyFailsItsOwnRequest) {
    RawServer silent("", /*stall=*/true);
    HttpServer server;
    server.route("/ok.json", "fine");
    HttpClientOptions options;
    // The stall limit holds for every request of the batch, and the time
    // before a server's first byte counts: the answering server must get
    // its answer through within it also on a busy machine (under wine, with
    // other programs running, one second is not).
    options.stall_timeout = std::chrono::seconds(5);
    std::vector<HttpRequest> requests(2);
    requests[0].url = silent.url("/m.json");
    requests[1].url = server.url("/ok.json");
    auto results = build_http_client(options).get_many(requests);
    ASSERT_TRUE(std::holds_alternative<HttpError>(results[0]));
    EXPECT_EQ(std::get<HttpError>(results[0]).full(),
              "error sending request for url (" + silent.url("/m.json") + "): operation timed out");
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(results[1])) << std::get<HttpError>(results[1]).full();
    EXPECT_EQ(std::get<HttpResponse>(results[1]).body, "fine");
}

// A 2000-byte body against a 1000-byte limit fails with the Body kind. Raising the limit to
// exactly 2000 succeeds, so a body equal to the limit is accepted.
TEST(HttpClient, BodyAboveTheLimitFails) {
    HttpServer server;
    server.route("/big", std::string(2000, 'x'));
    HttpClient client = build_http_client();
    HttpRequest r;
    r.url = server.url("/big");
    r.max_body_bytes = 1000;
    try {
        client.get(r);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpFailure::Body);
        EXPECT_EQ(e.full(), "error decoding response body for url (" + server.url("/big") +
                                "): the response is larger than 1000 bytes");
    }
    r.max_body_bytes = 2000;
    EXPECT_EQ(client.get(r).body.size(), 2000u);
}

// With the test CA the request succeeds, and with an unrelated CA it fails at the TLS handshake.
// Finally, a client built with no ca_file picks up the CA from QSP_TEST_CA_FILE in the
// environment.
TEST(HttpClient, HttpsChecksTheServerCertificate) {
    if (!test::https_test_server_available()) GTEST_SKIP() << "no HTTPS test server in this build";
    HttpServer server(HttpServer::Scheme::Https);
    server.route("/index.json", "secure");
    HttpClientOptions trusted;
    trusted.ca_file = test::test_tls().ca_cert;
    EXPECT_EQ(get(build_http_client(trusted), server.url("/index.json")).body, "secure");

    HttpClientOptions other;
    other.ca_file = test::test_tls().other_ca_cert;
    std::string text = error_of([&] { get(build_http_client(other), server.url("/index.json")); });
    EXPECT_EQ(text.rfind("error sending request for url (" + server.url("/index.json") + "): tls connect error: ", 0),
              0u)
        << text;

    test::EnvGuard env;
    env.set("QSP_TEST_CA_FILE", test::test_tls().ca_cert.string().c_str());
    EXPECT_EQ(get(build_http_client(), server.url("/index.json")).body, "secure");
}

// Twenty requests, each delayed 150 ms, with path /m7 left unrouted so it yields a 404 status
// error in its own slot. A peak above 1 shows the requests overlapped, and a peak of at most 8
// shows max_host_connections bounded them.
TEST(HttpClient, GetManyRunsConcurrentlyWithinTheConnectionBoundAndKeepsOrder) {
    HttpServer server;
    server.set_delay(std::chrono::milliseconds(150));
    std::vector<HttpRequest> requests;
    for (int i = 0; i < 20; ++i) {
        std::string path = "/m" + std::to_string(i);
        if (i != 7) server.route(path, "body" + std::to_string(i));
        HttpRequest r;
        r.url = server.url(path);
        requests.push_back(r);
    }
    HttpClientOptions options;
    options.max_host_connections = 8;
    auto results = build_http_client(options).get_many(requests);
    ASSERT_EQ(results.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        if (i == 7) {
            ASSERT_TRUE(std::holds_alternative<HttpError>(results[i]));
            EXPECT_EQ(std::get<HttpError>(results[i]).kind(), HttpFailure::Status);
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(results[i])) << i;
            EXPECT_EQ(std::get<HttpResponse>(results[i]).body, "body" + std::to_string(i));
        }
    }
    EXPECT_GT(server.peak_concurrency(), 1u);
    EXPECT_LE(server.peak_concurrency(), 8u);
}

TEST(HttpClient, GetEachHandsOverEachResultAsItsRequestEnds) {
    // The slow answer is held until the quick one has been handed over: a
    // batch that handed its results over only at its end would wait here.
    HttpServer server;
    std::atomic<bool> quick_handed{false};
    std::atomic<bool> slow_saw_it{false};
    server.route("/quick", "quick");
    server.route("/slow", [&](const test::RecordedRequest&) {
        // The slow route blocks in eventually until the handler has seen the quick result, and
        // records whether that happened. slow_saw_it being true therefore proves results are
        // handed over during the batch.
        slow_saw_it = test::eventually([&] { return quick_handed.load(); });
        HttpReply r;
        r.body = "slow";
        return r;
    });
    // The ftp address fails while being built, before any network traffic, so index 2 is handed
    // first; quick follows, and slow last once it is released, giving the order 2, 1, 0.
    std::vector<HttpRequest> requests(3);
    requests[0].url = server.url("/slow");
    requests[1].url = server.url("/quick");
    requests[2].url = "ftp://127.0.0.1/nothing";
    std::vector<std::pair<std::size_t, std::string>> handed;
    build_http_client().get_each(requests, [&](std::size_t i, HttpResult result) {
        if (i == 1) quick_handed = true;
        handed.emplace_back(i, std::holds_alternative<HttpResponse>(result) ? std::get<HttpResponse>(result).body
                                                                            : std::get<HttpError>(result).message());
    });
    EXPECT_TRUE(slow_saw_it);
    const std::vector<std::pair<std::size_t, std::string>> expected = {
        {2, "builder error for url (ftp://127.0.0.1/nothing)"}, {1, "quick"}, {0, "slow"}};
    EXPECT_EQ(handed, expected);
}

// The handler throws on its first call. calls staying at 1 shows that no further results are
// handed to it afterwards, yet all six requests still reach the server. The exception surfaces
// from get_each only after the batch has finished.
TEST(HttpClient, GetEachRethrowsAHandlersExceptionOnceTheBatchHasEnded) {
    HttpServer server;
    std::vector<HttpRequest> requests(6);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        server.route("/m" + std::to_string(i), "body");
        requests[i].url = server.url("/m" + std::to_string(i));
    }
    int calls = 0;
    EXPECT_EQ(error_of([&] {
                  build_http_client().get_each(requests, [&](std::size_t, HttpResult) {
                      ++calls;
                      throw Error("handler failed");
                  });
              }),
              "handler failed");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server.requests().size(), requests.size());
}

// The lower-case variables are cleared so that only the upper-case HTTP_PROXY can apply. The proxy
// receives the absolute URL as its target, which is why its route is keyed by the full address,
// and the Host header names the origin.
TEST(HttpClient, UpperCaseHttpProxyAndNoProxyAreHonoured) {
    HttpServer proxy;
    proxy.route("http://catalog.test/index.json", "via proxy");
    test::EnvGuard env;
    env.set("http_proxy", nullptr);
    env.set("no_proxy", nullptr);
    env.set("NO_PROXY", nullptr);
    env.set("HTTP_PROXY", proxy.base_url().c_str());
    HttpClient client = build_http_client();
    HttpResponse r = get(client, "http://catalog.test/index.json");
    EXPECT_EQ(r.body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].header("host"), "catalog.test");

    HttpServer direct;
    direct.route("/index.json", "direct");
    env.set("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(get(client, direct.url("/index.json")).body, "direct");
    EXPECT_EQ(proxy.requests().size(), 1u);
}

// A 300000-byte payload is served twice, once with a Content-Length and once chunked. For each,
// on_start must fire once, after the file exists. The chunk sizes must sum to the payload size,
// the file must match byte for byte, and the return value is the byte count.
TEST(HttpDownload, StreamsIntoTheFileWithProgress) {
    HttpServer server;
    std::string payload(300000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    server.route("/pkg.zip", payload, "application/zip");
    HttpReply chunked;
    chunked.body = payload;
    chunked.chunked = true;
    server.route("/chunked.zip", chunked);
    HttpClient client = build_http_client();

    for (const char* path : {"/pkg.zip", "/chunked.zip"}) {
        std::filesystem::path file = test::make_temp_dir("dl") / "package.archive";
        // The outer optional tells whether on_start ran at all; the inner one holds the announced
        // total, which is empty for the chunked reply.
        std::optional<std::optional<std::uint64_t>> total;
        std::uint64_t sum = 0;
        int starts = 0;
        HttpClient::DownloadCallbacks cb;
        cb.on_start = [&](std::optional<std::uint64_t> t) {
            ++starts;
            total = t;
            EXPECT_TRUE(std::filesystem::exists(file));  // created before the first event
        };
        cb.on_chunk = [&](std::uint64_t n) { sum += n; };
        EXPECT_EQ(client.download_to_file(server.url(path), file, cb), payload.size());
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(sum, payload.size());
        EXPECT_EQ(test::read_file(file), payload);
        ASSERT_TRUE(total.has_value());
        // Only the reply with a Content-Length announces its size; the chunked one announces none.
        if (std::string(path) == "/pkg.zip")
            EXPECT_EQ(*total, std::optional<std::uint64_t>(payload.size()));
        else
            EXPECT_EQ(*total, std::nullopt);
    }
    // No cache-control on downloads.
    EXPECT_EQ(server.requests().back().header("cache-control"), "");
}

// A 404 throws before on_start runs, and no file is left behind.
TEST(HttpDownload, StatusErrorCreatesNoFileAndCutOffBodyIsAnInterruption) {
    HttpServer server;
    HttpClient client = build_http_client();
    std::filesystem::path file = test::make_temp_dir("dl") / "package.archive";
    bool started = false;
    HttpClient::DownloadCallbacks cb;
    cb.on_start = [&](std::optional<std::uint64_t>) { started = true; };
    try {
        client.download_to_file(server.url("/missing.zip"), file, cb);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpFailure::Status);
        EXPECT_EQ(e.full(), "HTTP status client error (404 Not Found) for url (" + server.url("/missing.zip") + ")");
    }
    EXPECT_FALSE(started);
    EXPECT_FALSE(std::filesystem::exists(file));

    // The raw reply announces 100 bytes but sends 10 and then closes. This is reported as an
    // interruption wrapping the body-decoding error, and on_start has already run because the
    // headers arrived.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
    std::string text = error_of([&] { client.download_to_file(cut.url("/p.zip"), file, cb); });
    EXPECT_EQ(
        text.rfind("The download was interrupted: error decoding response body for url (" + cut.url("/p.zip") + "): ",
                   0),
        0u)
        << text;
    EXPECT_TRUE(started);

    // The parent folder does not exist, so creating the target file fails, and the error quotes
    // the system's missing-folder message; empty callbacks are passed here.
    std::filesystem::path no_folder = test::make_temp_dir("dl") / "missing" / "package.archive";
    HttpServer ok;
    ok.route("/a.zip", "abc");
    std::string create = error_of([&] { client.download_to_file(ok.url("/a.zip"), no_folder, {}); });
    EXPECT_EQ(create, "Failed to create the download file: " + test::os_errors().missing_folder);
}

}  // namespace
}  // namespace qsp
