// An HTTP/2 server with TLS on 127.0.0.1 for tests and benchmarks: nghttpx
// (Debian's nghttp2-proxy, installed by scripts/install-deps.sh) in front of
// a plain HttpServer, with the throw-away CA's server certificate (clients
// trust test_tls().ca_cert). It also speaks HTTP/1.1 to clients that ask for
// it. Every request is logged with the client's port, so the connections a
// client opened can be counted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qsp::test {

// The nghttpx program, or an empty path when it is not installed.
std::filesystem::path nghttpx_program();

class Http2Front {
public:
    // Forwards to http://127.0.0.1:backend_port. `max_streams` is the number
    // of requests one client connection may carry at once. The proxy stops
    // when the thread that made it ends (make it on a thread that outlives
    // it, such as the test's own). Throws
    // std::runtime_error (naming the package to install) when nghttpx is
    // missing or does not start.
    explicit Http2Front(int backend_port, int max_streams = 100);
    ~Http2Front();
    Http2Front(const Http2Front&) = delete;
    Http2Front& operator=(const Http2Front&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:PORT" + path.
    std::string url(std::string_view path) const;

    // Requests answered so far (waits up to 2 s for at least `at_least`), and
    // the client connections they came on.
    std::size_t request_count(std::size_t at_least = 0) const;
    std::size_t connection_count(std::size_t requests_at_least = 0) const;

private:
    std::filesystem::path dir_;
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace qsp::test
