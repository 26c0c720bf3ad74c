// How the client uses connections: every request of a batch starts at once,
// HTTP/2 carries them all over one connection, HTTP/1.1 takes a bounded
// number of connections per host, and a client's later requests reuse the
// connections of its earlier ones (a dashboard's index and manifests).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/http_client.hpp"
#include "support/h2_front.hpp"
#include "support/http_server.hpp"
#include "support/tls_ca.hpp"

namespace qsp {
namespace {

using test::Http2Front;
using test::HttpServer;

HttpClient trusting_client(HttpClientOptions options = {}) {
    options.ca_file = test::test_tls().ca_cert;
    return build_http_client(std::move(options));
}

std::vector<HttpRequest> requests_for(const std::vector<std::string>& urls) {
    std::vector<HttpRequest> out;
    for (const std::string& u : urls) {
        HttpRequest r;
        r.url = u;
        out.push_back(r);
    }
    return out;
}

// Serves /m0 .. /m{n-1}, each answering its own name after `delay`.
void serve_numbered(HttpServer& server, int n, std::chrono::milliseconds delay) {
    for (int i = 0; i < n; ++i) {
        test::HttpReply reply;
        reply.body = "m" + std::to_string(i);
        reply.delay = delay;
        server.route("/m" + std::to_string(i), reply);
    }
}

// The addresses of /m0 .. /m{n-1} at `server`.
template <class Server>
std::vector<std::string> numbered_urls(const Server& server, int n) {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) urls.push_back(server.url("/m" + std::to_string(i)));
    return urls;
}

void expect_numbered_bodies(const std::vector<std::variant<HttpResponse, HttpError>>& results) {
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(results[i]))
            << i << ": " << std::get<HttpError>(results[i]).full();
        EXPECT_EQ(std::get<HttpResponse>(results[i]).body, "m" + std::to_string(i));
    }
}

std::size_t distinct_connections(const HttpServer& server) {
    std::set<int> ports;
    for (const auto& r : server.requests()) ports.insert(r.remote_port);
    return ports.size();
}

TEST(HttpConnections, Http2CarriesEveryRequestOfABatchOverOneConnection) {
    HttpServer backend(HttpServer::Scheme::Http, 96);
    serve_numbered(backend, 80, std::chrono::milliseconds(300));
    backend.hold_until_at_once(65);
    Http2Front front(backend.port());
    std::vector<std::string> urls = numbered_urls(front, 80);

    HttpClient client = trusting_client();
    expect_numbered_bodies(client.get_many(requests_for(urls)));
    EXPECT_EQ(front.connection_count(80), 1u);
    EXPECT_EQ(client.connections_opened(), 1u);
    EXPECT_GT(backend.peak_concurrency(), 64u);  // more at once than HTTP/1.1 would take
}

TEST(HttpConnections, LaterRequestsOfAClientReuseItsConnection) {
    HttpServer backend(HttpServer::Scheme::Http, 64);
    backend.route("/index.json", "index");
    serve_numbered(backend, 30, std::chrono::milliseconds(50));
    Http2Front front(backend.port());
    std::vector<std::string> urls = numbered_urls(front, 30);

    HttpClient client = trusting_client();
    HttpRequest index;
    index.url = front.url("/index.json");
    EXPECT_EQ(client.get(index).body, "index");
    expect_numbered_bodies(client.get_many(requests_for(urls)));
    HttpClient copy = client;  // copies share the connections
    EXPECT_EQ(copy.get(index).body, "index");
    EXPECT_EQ(front.connection_count(32), 1u);
    EXPECT_EQ(client.connections_opened(), 1u);

    // The same over HTTP/1.1: the batch's first request takes the index's
    // connection instead of opening one more.
    HttpServer plain(HttpServer::Scheme::Http, 64);
    plain.route("/index.json", "index");
    serve_numbered(plain, 10, std::chrono::milliseconds(200));
    HttpClient http1 = build_http_client();
    index.url = plain.url("/index.json");
    EXPECT_EQ(http1.get(index).body, "index");
    std::vector<std::string> plain_urls = numbered_urls(plain, 10);
    expect_numbered_bodies(http1.get_many(requests_for(plain_urls)));
    const std::vector<test::RecordedRequest> seen = plain.requests();
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_GE(std::count_if(seen.begin() + 1, seen.end(),
                            [&](const test::RecordedRequest& r) { return r.remote_port == seen[0].remote_port; }),
              1);
    EXPECT_LE(distinct_connections(plain), 10u);
    EXPECT_EQ(http1.connections_opened(), distinct_connections(plain));
}

TEST(HttpConnections, Http2RequestsBeyondTheServersStreamsWaitOnTheOneConnection) {
    // The server takes 10 requests at a time on a connection. Once the
    // client has seen it answer over HTTP/2 (the index), a batch of 40 runs
    // over that one connection, 10 at a time, instead of opening more.
    HttpServer backend(HttpServer::Scheme::Http, 64);
    backend.route("/index.json", "index");
    serve_numbered(backend, 40, std::chrono::milliseconds(100));
    Http2Front front(backend.port(), /*max_streams=*/10);
    std::vector<std::string> urls = numbered_urls(front, 40);

    HttpClient client = trusting_client();
    HttpRequest index;
    index.url = front.url("/index.json");
    EXPECT_EQ(client.get(index).body, "index");
    expect_numbered_bodies(client.get_many(requests_for(urls)));
    EXPECT_EQ(front.connection_count(41), 1u);
    EXPECT_EQ(client.connections_opened(), 1u);
    EXPECT_LE(backend.peak_concurrency(), 10u);
}

TEST(HttpConnections, AnHttp2HostKeepsItsOneConnectionWhateverElseIsInTheBatch) {
    // The index came over HTTP/2; the batch holds 40 manifests on that host
    // (10 streams at a time) and one on another host that is plain http://
    // or does not answer at all. The other host takes its own connection
    // and the HTTP/2 host keeps its one.
    HttpServer backend(HttpServer::Scheme::Http, 64);
    backend.route("/index.json", "index");
    serve_numbered(backend, 40, std::chrono::milliseconds(100));
    Http2Front front(backend.port(), /*max_streams=*/10);
    HttpServer plain(HttpServer::Scheme::Http, 8);
    plain.route("/vendor.json", "vendor");
    struct Case {
        const char* name;
        std::string other;
        bool answers;
    };
    std::size_t answered = 0;  // requests the front has answered so far
    for (const Case& c : {Case{"plain http host", plain.url("/vendor.json"), true},
                          Case{"unreachable host",
                               "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/vendor.json", false}}) {
        SCOPED_TRACE(c.name);
        const std::size_t before = front.connection_count(answered);
        answered += 41;
        HttpClient client = trusting_client();
        HttpRequest index;
        index.url = front.url("/index.json");
        EXPECT_EQ(client.get(index).body, "index");
        std::vector<std::string> urls = numbered_urls(front, 40);
        urls.push_back(c.other);
        auto results = client.get_many(requests_for(urls));
        ASSERT_EQ(results.size(), 41u);
        expect_numbered_bodies(std::vector<std::variant<HttpResponse, HttpError>>(results.begin(), results.end() - 1));
        if (c.answers) {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(results[40])) << std::get<HttpError>(results[40]).full();
            EXPECT_EQ(std::get<HttpResponse>(results[40]).body, "vendor");
        } else {
            EXPECT_TRUE(std::holds_alternative<HttpError>(results[40]));
        }
        EXPECT_EQ(front.connection_count(answered) - before, 1u);
    }
}

TEST(HttpConnections, AnHttpsHostNotSeenBeforeIsAskedOnceBeforeMoreConnectionsOpen) {
    // No index came first: the client learns from the first connection
    // which protocol the host speaks before it opens more. HTTP/2 (10
    // streams at a time) keeps the batch on that one connection; HTTP/1.1
    // over TLS gets its connections side by side, at most 64 at once (the
    // first one, which only asked, is closed after its answer).
    if (!test::https_test_server_available()) GTEST_SKIP() << "no HTTPS test server in this build";
    {
        SCOPED_TRACE("HTTP/2");
        HttpServer backend(HttpServer::Scheme::Http, 64);
        serve_numbered(backend, 40, std::chrono::milliseconds(100));
        Http2Front front(backend.port(), /*max_streams=*/10);
        HttpClient client = trusting_client();
        expect_numbered_bodies(client.get_many(requests_for(numbered_urls(front, 40))));
        EXPECT_EQ(front.connection_count(40), 1u);
        EXPECT_EQ(client.connections_opened(), 1u);
    }
    {
        SCOPED_TRACE("HTTP/1.1 over TLS");
        HttpServer server(HttpServer::Scheme::Https, 160);
        // The answers wait for the connections to come up side by side,
        // however slow the TLS handshakes are (a sanitizer build on a busy
        // machine), and then a while longer, so that each connection serves
        // few requests.
        serve_numbered(server, 100, std::chrono::milliseconds(1000));
        server.hold_until_at_once(33);
        HttpClient client = trusting_client();
        expect_numbered_bodies(client.get_many(requests_for(numbered_urls(server, 100))));
        EXPECT_GT(server.peak_concurrency(), 32u);
        EXPECT_LE(server.peak_concurrency(), 64u);
        EXPECT_LE(distinct_connections(server), 65u);
        EXPECT_EQ(client.connections_opened(), distinct_connections(server));
    }
}

TEST(HttpConnections, LargeBodiesTakeTheirTurnsOverHttp2) {
    // Bodies beyond what a batch holds at once wait for their turn and are
    // asked for again, each coming back whole; those over the limit fail.
    const std::size_t limit = 3u << 20;
    HttpServer backend(HttpServer::Scheme::Http, 16);
    // The six after the first come together, so that the large ones meet
    // however busy the machine is.
    backend.hold_until_at_once(6);
    std::vector<std::string> bodies;
    std::vector<std::string> urls;
    Http2Front front(backend.port());
    for (std::size_t size : {std::size_t{2u << 20}, limit + 1, std::size_t{2u << 20}, std::size_t{1000},
                             std::size_t{2u << 20}, limit + 1, std::size_t{2u << 20}}) {
        const std::string path = "/d" + std::to_string(urls.size());
        std::string body(size, static_cast<char>('a' + urls.size()));
        test::HttpReply reply;
        reply.body = body;
        reply.chunked = true;
        backend.route(path, reply);
        urls.push_back(front.url(path));
        bodies.push_back(std::move(body));
    }
    std::vector<HttpRequest> requests = requests_for(urls);
    for (HttpRequest& r : requests) r.max_body_bytes = limit;
    HttpClient client = trusting_client();
    auto results = client.get_many(requests);
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        if (bodies[i].size() > limit) {
            ASSERT_TRUE(std::holds_alternative<HttpError>(results[i]));
            EXPECT_EQ(std::get<HttpError>(results[i]).kind(), HttpFailure::Body);
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(results[i])) << std::get<HttpError>(results[i]).full();
            EXPECT_TRUE(std::get<HttpResponse>(results[i]).body == bodies[i]);
        }
    }
    EXPECT_GT(backend.requests().size(), urls.size());  // some were asked for again
}

TEST(HttpConnections, Http1BoundsConnectionsPerHostNotRequests) {
    // Two hosts with 40 requests each and a bound of 32 connections per host:
    // 64 requests run at once, 32 at each host.
    HttpServer a(HttpServer::Scheme::Http, 64), b(HttpServer::Scheme::Http, 64);
    serve_numbered(a, 40, std::chrono::milliseconds(300));
    serve_numbered(b, 40, std::chrono::milliseconds(300));
    a.hold_until_at_once(17);
    b.hold_until_at_once(17);
    std::vector<std::string> urls = numbered_urls(a, 40);
    for (int i = 0; i < 40; ++i) urls.push_back(b.url("/m" + std::to_string(i)));
    HttpClientOptions options;
    options.max_host_connections = 32;
    HttpClient client = build_http_client(options);
    auto results = client.get_many(requests_for(urls));
    ASSERT_EQ(results.size(), 80u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(results[i])) << i;
        EXPECT_EQ(std::get<HttpResponse>(results[i]).body, "m" + std::to_string(i % 40));
    }
    EXPECT_LE(a.peak_concurrency(), 32u);
    EXPECT_LE(b.peak_concurrency(), 32u);
    EXPECT_GT(a.peak_concurrency() + b.peak_concurrency(), 32u);  // the bound is per host
    EXPECT_LE(distinct_connections(a), 32u);
    EXPECT_LE(distinct_connections(b), 32u);
}

TEST(HttpConnections, Http1TakesAtMostSixtyFourConnectionsPerHostByDefault) {
    // Plain http:// is HTTP/1.1: 100 requests on at most 64 connections,
    // every request answered.
    HttpServer backend(HttpServer::Scheme::Http, 160);
    serve_numbered(backend, 100, std::chrono::milliseconds(300));
    backend.hold_until_at_once(33);
    HttpClient client = build_http_client();
    std::vector<std::string> urls = numbered_urls(backend, 100);
    expect_numbered_bodies(client.get_many(requests_for(urls)));
    EXPECT_LE(backend.peak_concurrency(), 64u);
    EXPECT_GT(backend.peak_concurrency(), 32u);
    EXPECT_LE(distinct_connections(backend), 64u);
    EXPECT_EQ(client.connections_opened(), distinct_connections(backend));
}

TEST(HttpConnections, WaitingForAFreeConnectionIsNoTimeOut) {
    // One connection per host: the last request waits longer than either
    // time-out before it is sent, and still succeeds.
    HttpServer server(HttpServer::Scheme::Http, 8);
    serve_numbered(server, 5, std::chrono::milliseconds(700));
    HttpClientOptions options;
    options.max_host_connections = 1;
    options.connect_timeout = std::chrono::milliseconds(300);
    options.stall_timeout = std::chrono::seconds(2);
    HttpClient client = build_http_client(options);
    std::vector<std::string> urls = numbered_urls(server, 5);
    expect_numbered_bodies(client.get_many(requests_for(urls)));
    EXPECT_EQ(server.peak_concurrency(), 1u);
    EXPECT_EQ(distinct_connections(server), 1u);
}

TEST(HttpConnections, OneClientUsedFromSeveralThreadsAtOnce) {
    HttpServer backend(HttpServer::Scheme::Http, 64);
    serve_numbered(backend, 20, std::chrono::milliseconds(100));
    Http2Front front(backend.port());
    std::vector<std::string> urls = numbered_urls(front, 20);
    HttpClient client = trusting_client();
    std::vector<std::thread> threads;
    std::vector<std::vector<std::variant<HttpResponse, HttpError>>> results(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { results[static_cast<std::size_t>(t)] = client.get_many(requests_for(urls)); });
    for (auto& th : threads) th.join();
    for (const auto& r : results) expect_numbered_bodies(r);
    EXPECT_GE(client.connections_opened(), 1u);
    EXPECT_LE(client.connections_opened(), 4u);  // one per batch that ran at the same time
}

}  // namespace
}  // namespace qsp
