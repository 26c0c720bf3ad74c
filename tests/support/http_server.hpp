// Real HTTP and HTTPS servers on 127.0.0.1 for tests and benchmarks.
//
// HttpServer serves routes by exact path (the query is not part of the
// match); every request is recorded. Unknown paths answer 404. HTTPS uses the
// throw-away CA of tls_ca.hpp: clients must trust test_tls().ca_cert.
//
// RawServer answers every connection with fixed bytes (or never answers), for
// responses that a well-behaved server cannot produce: custom reason
// phrases, broken status lines, a stalled server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qsp::test {

struct RecordedRequest {
    std::string method;
    std::string path;                            // without the query
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    int remote_port = 0;                         // the client's port: one per connection
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Wait this long before answering (on top of the server-wide delay).
    std::chrono::milliseconds delay{0};
    // Send the body chunked, without a Content-Length.
    bool chunked = false;
    // Hold the answer until the server stops (a silent server).
    bool stall = false;
};

class HttpServer {
public:
    enum class Scheme { Http, Https };
    explicit HttpServer(Scheme scheme = Scheme::Http, std::size_t threads = 32);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;
    // base_url() + path (path starts with "/").
    std::string url(std::string_view path) const;

    // Serves a fixed reply at the path (replacing an earlier route).
    void route(const std::string& path, HttpReply reply);
    // Shortcut: 200 with this body.
    void route(const std::string& path, std::string body, std::string content_type = "application/json");
    // Computes the reply per request.
    void route(const std::string& path, std::function<HttpReply(const RecordedRequest&)> handler);
    // Answers with a redirect to `location` (absolute or relative).
    void redirect(const std::string& path, const std::string& location, int status = 302);
    // Every reply waits this long first.
    void set_delay(std::chrono::milliseconds delay);
    // Holds every reply after the first until `n` requests are being
    // answered at once; from then on no reply is held. Shows that a client
    // has `n` requests out side by side however slowly a busy machine sends
    // them, where a delay only shows it while they come in quickly enough.
    // (The first goes at once: a client asks a host it has not seen before
    // once, alone, before it opens more connections.) Never met, the held
    // replies go at the hang limit, and peak_concurrency() tells.
    void hold_until_at_once(std::size_t n);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count(const std::string& path) const;
    // Most connections being answered at the same time so far.
    std::size_t peak_concurrency() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class RawServer {
public:
    // Every connection gets `response` (after the request head) and is then
    // closed; with stall=true it is held open after the response instead
    // (an empty response: a server that never answers; the start of an
    // answer: one that stops in the middle).
    explicit RawServer(std::string response, bool stall = false);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const;
    std::string url(std::string_view path) const;  // http://127.0.0.1:PORT/path
    std::size_t connection_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A plain HTTP server on sockets of its own, for the kinds of servers met in
// the wild that HttpServer does not make: a short listen queue with one
// thread that accepts (as python3 -m http.server has), and answers that
// close their connection. Each accepted connection gets a thread of its own
// that answers its GET requests in turn: a fixed body by exact path (the
// query is not part of the match) or 404, after the delay, in one write with
// a Content-Length.
class PlainServer {
public:
    enum class Reuse {
        KeepAlive,  // HTTP/1.1; the connection stays open for the next request
        Close,      // HTTP/1.1 with "Connection: close", then the server closes
        Http10,     // an HTTP/1.0 answer without keep-alive, then the server closes
    };
    struct Options {
        int listen_backlog = 1024;
        Reuse reuse = Reuse::KeepAlive;
        std::chrono::milliseconds delay{0};
    };
    explicit PlainServer(Options options);
    ~PlainServer();
    PlainServer(const PlainServer&) = delete;
    PlainServer& operator=(const PlainServer&) = delete;

    // Serves `body` at `path` (set the routes before the first request).
    void route(const std::string& path, std::string body);

    int port() const;
    std::string url(std::string_view path) const;  // http://127.0.0.1:PORT/path
    // Connections accepted so far, and the most that were open at once (a
    // connection counts until the client closes it, or until the server
    // sends the answer after which it closes it).
    std::size_t connection_count() const;
    std::size_t peak_connections() const;
    std::size_t request_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
int unused_port();

// False where HttpServer has no HTTPS (the Windows build's server is plain
// HTTP only): tests of HTTPS skip there.
bool https_test_server_available();

}  // namespace qsp::test
