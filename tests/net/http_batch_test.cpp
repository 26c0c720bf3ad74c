// How a batch (get_many) uses connections and memory against plain HTTP
// servers of the kinds met in the wild; connections are counted at the
// server. (HTTP/2 and HTTPS cases: tests/catalog/http_connections_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "net/http_client.hpp"
#include "support/http_server.hpp"

namespace qsp {
namespace {

using test::HttpReply;
using test::HttpServer;
using test::PlainServer;

std::vector<HttpRequest> requests_for(const std::vector<std::string>& urls, std::size_t max_body_bytes) {
    std::vector<HttpRequest> out;
    for (const std::string& u : urls) {
        HttpRequest r;
        r.url = u;
        r.max_body_bytes = max_body_bytes;
        out.push_back(r);
    }
    return out;
}

TEST(HttpBatch, ServersThatCloseEveryConnectionGetTheBatchInParallel) {
    // Every answer ends its connection, so each request needs a connection
    // of its own: they are opened side by side (at most 64 at once), not
    // one after another. Connections are opened in steps as the server
    // accepts them, so how many are open at the peak depends on how fast
    // this machine connects: the answers are slow enough for the steps to
    // reach well past a handful even on a busy machine or under Wine.
    struct Case {
        const char* name;
        PlainServer::Reuse reuse;
    };
    for (const Case& c :
         {Case{"Connection: close", PlainServer::Reuse::Close}, Case{"HTTP/1.0", PlainServer::Reuse::Http10}}) {
        SCOPED_TRACE(c.name);
        PlainServer server({.reuse = c.reuse, .delay = std::chrono::milliseconds(600)});
        std::vector<std::string> urls;
        for (int i = 0; i < 100; ++i) {
            server.route("/m" + std::to_string(i), "m" + std::to_string(i));
            urls.push_back(server.url("/m" + std::to_string(i)));
        }
        HttpClient client = build_http_client();
        auto results = client.get_many(requests_for(urls, MAX_CATALOG_DOCUMENT_BYTES));
        ASSERT_EQ(results.size(), urls.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(results[i]))
                << i << ": " << std::get<HttpError>(results[i]).full();
            EXPECT_EQ(std::get<HttpResponse>(results[i]).body, "m" + std::to_string(i));
        }
        EXPECT_EQ(server.connection_count(), 100u);
        EXPECT_GE(server.peak_connections(), 16u);
        EXPECT_LE(server.peak_connections(), 64u);
        EXPECT_EQ(client.connections_opened(), 100u);
    }
}

TEST(HttpBatch, DocumentsAboveTheLimitFailAloneAndLargeOnesBelowItComeBackWhole) {
    // A batch of documents of every size around a 3 MB limit, served with
    // and without a Content-Length: those above it fail with the size
    // error, every other one comes back byte for byte and in its place,
    // however many large ones run at the same time.
    const std::size_t limit = 3u << 20;
    HttpServer server(HttpServer::Scheme::Http, 64);
    struct Doc {
        std::size_t size;
        bool chunked;
    };
    std::vector<Doc> docs;
    for (bool chunked : {false, true}) {
        for (std::size_t size :
             {std::size_t{10}, std::size_t{300u << 10}, std::size_t{2u << 20}, limit, limit + 1, std::size_t{8u << 20}})
            for (int copies = 0; copies < 3; ++copies) docs.push_back({size, chunked});
    }
    std::vector<std::string> urls;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        std::string body(docs[i].size, '\0');
        for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + (k * 7 + i) % 26);
        HttpReply reply;
        reply.body = body;
        reply.chunked = docs[i].chunked;
        reply.content_type = "application/octet-stream";
        server.route("/d" + std::to_string(i), reply);
        urls.push_back(server.url("/d" + std::to_string(i)));
        bodies.push_back(std::move(body));
    }
    auto results = build_http_client().get_many(requests_for(urls, limit));
    ASSERT_EQ(results.size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(std::to_string(docs[i].size) + (docs[i].chunked ? " bytes, chunked" : " bytes"));
        if (docs[i].size > limit) {
            ASSERT_TRUE(std::holds_alternative<HttpError>(results[i]));
            EXPECT_EQ(std::get<HttpError>(results[i]).kind(), HttpFailure::Body);
            EXPECT_EQ(std::get<HttpError>(results[i]).full(), "error decoding response body for url (" + urls[i] +
                                                                  "): the response is larger than " +
                                                                  std::to_string(limit) + " bytes");
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(results[i])) << std::get<HttpError>(results[i]).full();
            EXPECT_TRUE(std::get<HttpResponse>(results[i]).body == bodies[i]);
        }
    }
}

}  // namespace
}  // namespace qsp
