/*
 * Provides three loopback test servers for client tests, along with unused_port and a check for
 * HTTPS support. HttpServer wraps cpp-httplib: its GET handler records each request and answers
 * from routes set at any time. Replies can be delayed, stalled until shutdown, or held until
 * several are under way at once. RawServer sends one fixed byte string on every connection after
 * reading the request head, optionally keeping the socket open. PlainServer speaks minimal
 * HTTP/1.x with keep-alive, close or HTTP/1.0 reuse and counts open and peak connections. Every
 * server's threads poll or wait with short timeouts, so the destructor's stop flag ends them
 * before they are joined.
 */
#include "support/http_server.hpp"

#include <httplib.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/tls_ca.hpp"
#include "support/waits.hpp"

namespace qsp::test {

// ---- HttpServer -------------------------------------------------------------

namespace {

// cpp-httplib listens with a backlog of 5, which drops connection attempts
// when many clients connect at once (they then retry after a second). Its
// single header (the Windows build's) takes a larger one from the build
// (CPPHTTPLIB_LISTEN_BACKLOG); Debian's build of it is a shared library with
// 5 built in. Linux lets a listening socket's backlog be raised by calling
// listen() again; the socket is found among this process's descriptors by
// its port.
void raise_listen_backlog([[maybe_unused]] int port) {
#ifdef __linux__
    // Entries that are not numbers, such as "." and "..", parse as 0 and are skipped with stdin,
    // stdout and stderr.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (dirent* d = ::readdir(dir)) {
        int fd = std::atoi(d->d_name);
        if (fd <= 2) continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        // getsockname fails for descriptors that are not sockets; only IPv4 sockets are
        // considered.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
        if (ntohs(addr.sin_port) != port) continue;
        int listening = 0;
        socklen_t ol = sizeof listening;
        // Connections accepted on the port share its local port number, so SO_ACCEPTCONN singles
        // out the listening socket; calling listen again only raises its backlog, to 1024.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ol) == 0 && listening) ::listen(fd, 1024);
    }
    ::closedir(dir);
#endif
}

}  // namespace

// mutex guards every field below it; server, thread and port are set once in the constructor.
struct HttpServer::Impl {
    Scheme scheme;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::map<std::string, std::function<HttpReply(const RecordedRequest&)>> routes;
    std::vector<RecordedRequest> requests;
    std::chrono::milliseconds delay{0};
    // active counts requests between entering handle and finishing their wait, and peak is the
    // highest active seen.
    std::size_t active = 0;
    std::size_t peak = 0;
    // Replies are held until this many are being answered at once (0: none
    // is held).
    std::size_t meet_at = 0;
    // Requests that came since replies were first held.
    std::size_t since_hold = 0;
    std::condition_variable met_cv;

    // Waits for `d`, or until the server stops; false when it stops.
    bool wait(std::chrono::milliseconds d, bool forever) {
        std::unique_lock lock(mutex);
        if (forever) {
            stop_cv.wait(lock, [&] { return stopping; });
            return false;
        }
        return !stop_cv.wait_for(lock, d, [&] { return stopping; });
    }

    // Held until `meet_at` replies are under way together (or the server
    // stops, or the hang limit has passed).
    void wait_for_the_meeting() {
        std::unique_lock lock(mutex);
        // The first request after hold_until_at_once passes at once but stays counted in active.
        // For example, with n = 3 the second request waits at active 2, and the third sees active
        // 3, clears meet_at and releases the others.
        if (meet_at == 0 || ++since_hold == 1) return;
        if (active >= meet_at) {
            meet_at = 0;
            met_cv.notify_all();
            return;
        }
        // A meeting that never fills releases its waiters after HANG_LIMIT.
        met_cv.wait_for(lock, test::HANG_LIMIT, [&] { return meet_at == 0 || stopping; });
    }

    // Header names are lowercased so that tests look them up in one form; a repeated header keeps
    // its last value.
    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        rec.remote_port = req.remote_port;
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            rec.headers[lower] = value;
        }
        std::function<HttpReply(const RecordedRequest&)> handler;
        std::chrono::milliseconds server_delay;
        {
            // The handler is copied under the lock, so route() may replace it while this request
            // runs it unlocked.
            std::lock_guard lock(mutex);
            requests.push_back(rec);
            auto it = routes.find(req.path);
            if (it != routes.end()) handler = it->second;
            server_delay = delay;
            // active is raised before the meeting, so requests waiting there count toward it.
            ++active;
            peak = std::max(peak, active);
        }
        wait_for_the_meeting();
        HttpReply reply;
        if (handler) {
            // Without a route, the reply is a plain-text 404 "not found".
            reply = handler(rec);
        } else {
            reply.status = 404;
            reply.body = "not found";
            reply.content_type = "text/plain";
        }
        bool go_on = true;
        // The server-wide and per-reply delays add up, and either wait ends early when the server
        // stops; a stopped wait skips the stall.
        if (server_delay.count() > 0 || reply.delay.count() > 0) go_on = wait(server_delay + reply.delay, false);
        // A stalled reply is written only once the destructor sets stopping.
        if (go_on && reply.stall) go_on = wait({}, true);
        {
            std::lock_guard lock(mutex);
            // active drops before the response is written, so peak reflects requests inside the
            // handler and its waits.
            --active;
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.chunked) {
            // The provider lambda holds its own shared copy of the body, which outlives this call,
            // and hands it out in pieces of at most 4096 bytes until done() ends the chunked
            // stream.
            auto body = std::make_shared<std::string>(reply.body);
            res.set_chunked_content_provider(reply.content_type, [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body->size()) {
                    size_t n = std::min<size_t>(body->size() - offset, 4096);
                    sink.write(body->data() + offset, n);
                } else {
                    sink.done();
                }
                return true;
            });
        } else if (!reply.body.empty() || reply.status != 204) {
            res.set_content(reply.body, reply.content_type);
        }
    }
};

HttpServer::HttpServer(Scheme scheme, std::size_t threads) : impl_(std::make_unique<Impl>()) {
    impl_->scheme = scheme;
    // HTTPS exists only in builds with cpp-httplib's OpenSSL support, and otherwise construction
    // throws.
    if (scheme == Scheme::Https) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        const TestTls& tls = test_tls();
        impl_->server = std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(), tls.server_key.c_str());
#else
        throw std::runtime_error("this build has no HTTPS test server");
#endif
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    if (!impl_->server->is_valid()) throw std::runtime_error("test HTTP server is not valid");
    // cpp-httplib runs each connection on a pool thread, so at most `threads` connections are
    // served at once.
    impl_->server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // How long a connection waits for its next request, and also for its
    // first: a client on a busy machine (many large answers read on one
    // thread, under wine) may send its request more than a second after it
    // connected, and a server that hangs up before that gives it an empty
    // reply. So the library's own wait, not a shorter one; a server stopped
    // while a client keeps an idle connection waits as long for it.
    impl_->server->set_keep_alive_timeout(5);
    impl_->server->set_tcp_nodelay(true);
    Impl* impl = impl_.get();
    // The regex matches every GET path, so routing and 404s happen in handle; Impl outlives the
    // server thread, which is joined in the destructor.
    impl_->server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
    // Port 0 semantics let the system pick a free loopback port; a non-positive result means
    // binding failed.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("test HTTP server cannot bind");
    // Done after binding and before the listen thread starts accepting.
    raise_listen_backlog(impl_->port);
    impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stopping is set and both condition variables are woken before server->stop(), so handlers
// blocked in a delay, a stall or a meeting return and let the pool wind down before the join.
HttpServer::~HttpServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->met_cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
    return std::string(impl_->scheme == Scheme::Https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

// Every request to the path gets a copy of the same reply.
void HttpServer::route(const std::string& path, HttpReply reply) {
    route(path, std::function<HttpReply(const RecordedRequest&)>([reply](const RecordedRequest&) { return reply; }));
}

void HttpServer::route(const std::string& path, std::string body, std::string content_type) {
    HttpReply reply;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    route(path, std::move(reply));
}

// Matching is exact on the request path without its query, and a second call for a path replaces
// the first.
void HttpServer::route(const std::string& path, std::function<HttpReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::move(handler);
}

void HttpServer::redirect(const std::string& path, const std::string& location, int status) {
    HttpReply reply;
    reply.status = status;
    reply.body = "";
    reply.content_type = "text/plain";
    reply.headers.emplace_back("Location", location);
    route(path, std::move(reply));
}

void HttpServer::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->delay = delay;
}

// since_hold restarts, so the next request again passes at once; n = 0 holds none from then on.
void HttpServer::hold_until_at_once(std::size_t n) {
    std::lock_guard lock(impl_->mutex);
    impl_->meet_at = n;
    impl_->since_hold = 0;
}

// Returned as a copy taken under the lock, in arrival order.
std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t HttpServer::request_count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; }));
}

std::size_t HttpServer::peak_concurrency() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peak;
}

// ---- RawServer --------------------------------------------------------------

namespace {

// Plain sockets, the few calls that differ between Winsock and POSIX. (On
// Windows, cpp-httplib's header starts Winsock for the whole program.)
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
constexpr int SEND_FLAGS = 0;
constexpr int SHUT_SEND = SD_SEND;
// The socket handle is not inherited by child processes, like SOCK_CLOEXEC in the POSIX branch.
Socket new_socket() {
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
Socket accept_socket(Socket s) {
    Socket conn = ::accept(s, nullptr, nullptr);
    if (conn != NO_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(conn), HANDLE_FLAG_INHERIT, 0);
    return conn;
}
void close_socket(Socket s) { ::closesocket(s); }
// True when the socket has something to read (or was closed) within `ms`.
bool readable(Socket s, int ms) {
    WSAPOLLFD p{s, POLLIN, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
}
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_SEND = SHUT_WR;
Socket new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
Socket accept_socket(Socket s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
void close_socket(Socket s) { ::close(s); }
bool readable(Socket s, int ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}
#endif

// Binds loopback port 0 so the system picks the port, reads it back through getsockname, and
// leaves listen to the caller.
Socket listen_loopback(int* port_out) {
    Socket fd = new_socket();
    if (fd == NO_SOCKET) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close_socket(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port_out = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// The acceptor starts one worker per connection; workers is locked because only the destructor
// joins them, and connections is atomic for readers on other threads.
struct RawServer::Impl {
    std::string response;
    bool stall = false;
    Socket fd = NO_SOCKET;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> connections{0};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> workers;

    // Reads until the blank line that ends a request head, ignoring its content, then sends the
    // fixed response unchanged. Without stall it shuts down sending and drains for at most 20 × 50
    // ms = 1 s, or until the client closes.
    void serve(Socket conn) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && !stopping) {
            // The 50 ms poll lets the loop notice stopping while the client sends nothing.
            if (!readable(conn, 50)) continue;
            auto n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        size_t off = 0;
        while (off < response.size() && !stopping) {
            auto n = ::send(conn, response.data() + off, static_cast<int>(response.size() - off), SEND_FLAGS);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        if (stall) {
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (!stopping) {
            ::shutdown(conn, SHUT_SEND);
            // Let the client read everything before the socket goes away.
            for (int i = 0; i < 20 && !stopping; ++i) {
                // recv returning 0 or less means the client closed or failed, so draining ends.
                if (readable(conn, 50) && ::recv(conn, buf, sizeof buf, 0) <= 0) break;
            }
        }
        close_socket(conn);
    }
};

RawServer::RawServer(std::string response, bool stall) : impl_(std::make_unique<Impl>()) {
    impl_->response = std::move(response);
    impl_->stall = stall;
    impl_->fd = listen_loopback(&impl_->port);
    // A backlog of 64 pending connections.
    if (::listen(impl_->fd, 64) != 0) throw std::runtime_error("listen failed");
    Impl* impl = impl_.get();
    impl_->acceptor = std::thread([impl] {
        while (!impl->stopping) {
            if (!readable(impl->fd, 50)) continue;
            Socket conn = accept_socket(impl->fd);
            if (conn == NO_SOCKET) continue;
            // Counted at accept, before any byte is read.
            ++impl->connections;
            std::lock_guard lock(impl->mutex);
            impl->workers.emplace_back([impl, conn] { impl->serve(conn); });
        }
    });
}

// The acceptor and workers each poll at 50 ms steps, so they leave soon after stopping is set; the
// listening socket is closed only after they are joined.
RawServer::~RawServer() {
    impl_->stopping = true;
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    for (auto& t : impl_->workers)
        if (t.joinable()) t.join();
    close_socket(impl_->fd);
}

int RawServer::port() const { return impl_->port; }

std::string RawServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::size_t RawServer::connection_count() const { return impl_->connections; }

// ---- PlainServer -------------------------------------------------------------

namespace {

// Sends all of `bytes`; false when the connection broke.
bool send_all(Socket conn, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        auto n = ::send(conn, bytes.data() + off, static_cast<int>(bytes.size() - off), SEND_FLAGS);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

struct PlainServer::Impl {
    Options options;
    Socket fd = NO_SOCKET;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    std::map<std::string, std::string> routes;
    // connections counts all accepted, open those not yet ended, peak the largest open, and
    // requests the heads answered.
    std::size_t connections = 0;
    std::size_t open = 0;
    std::size_t peak = 0;
    std::size_t requests = 0;
    // Connection threads, and those that ended (joined by the acceptor).
    std::map<std::size_t, std::thread> workers;
    std::vector<std::size_t> ended;

    // Waits for `d` unless the server stops first; false when it stops.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return !stop_cv.wait_for(lock, d, [&] { return stopping.load(); });
    }

    // The answer to one request head, and whether the connection stays open.
    std::pair<std::string, bool> answer(const std::string& head) {
        std::size_t sp1 = head.find(' ');
        std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
        std::string target = sp2 == std::string::npos ? std::string() : head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string path = target.substr(0, target.find('?'));
        std::string body;
        bool found = false;
        {
            std::lock_guard lock(mutex);
            ++requests;
            auto it = routes.find(path);
            if (it != routes.end()) {
                body = it->second;
                found = true;
            }
        }
        const bool keep = options.reuse == Reuse::KeepAlive;
        std::string out =
            std::string(options.reuse == Reuse::Http10 ? "HTTP/1.0 " : "HTTP/1.1 ") +
            (found ? "200 OK" : "404 Not Found") + "\r\nContent-Type: " + (found ? "application/json" : "text/plain") +
            "\r\nContent-Length: " + std::to_string(found ? body.size() : 9) + "\r\n" +
            (options.reuse == Reuse::Close ? "Connection: close\r\n" : "") + "\r\n" + (found ? body : "not found");
        // Only KeepAlive keeps the connection; Close says so in a header, and HTTP/1.0 answers
        // without keep-alive.
        return {out, keep};
    }

    // Takes a connection off the count of open ones, once.
    void closed(bool& counted) {
        if (!counted) return;
        counted = false;
        std::lock_guard lock(mutex);
        --open;
    }

    // pending may hold several pipelined heads, which are answered one by one; only heads are
    // parsed.
    void serve(Socket conn) {
        bool counted = true;
        std::string pending;
        char buf[4096];
        bool open_conn = true;
        while (open_conn && !stopping) {
            std::size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (!readable(conn, 50)) continue;
                auto n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0) break;
                pending.append(buf, static_cast<size_t>(n));
                continue;
            }
            std::string head = pending.substr(0, end);
            // Drops the head together with its four-byte blank line.
            pending.erase(0, end + 4);
            // The delay runs before each answer and ends the connection if the server stops
            // meanwhile.
            if (options.delay.count() > 0 && !wait(options.delay)) break;
            auto [bytes, keep] = answer(head);
            // The last answer on a connection ends it for the count, before
            // the client can see it and open the next one.
            if (!keep) closed(counted);
            if (!send_all(conn, bytes)) break;
            open_conn = keep;
        }
        // Covers connections that end without a closing answer, when the client hangs up or the
        // server stops.
        closed(counted);
        // open_conn is false only after a closing answer was fully sent.
        if (!open_conn) {
            // Let the client read the answer before the socket goes away.
            ::shutdown(conn, SHUT_SEND);
            for (int i = 0; i < 20 && !stopping; ++i) {
                if (readable(conn, 50) && ::recv(conn, buf, sizeof buf, 0) <= 0) break;
            }
        }
        close_socket(conn);
    }

    // Threads are moved out under the lock and joined after it is released, so no join happens
    // while the mutex is held.
    void join_ended() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mutex);
            for (std::size_t id : ended) {
                done.push_back(std::move(workers[id]));
                workers.erase(id);
            }
            ended.clear();
        }
        for (auto& t : done) t.join();
    }
};

PlainServer::PlainServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->fd = listen_loopback(&impl_->port);
    if (::listen(impl_->fd, options.listen_backlog) != 0) throw std::runtime_error("listen failed");
    Impl* impl = impl_.get();
    impl_->acceptor = std::thread([impl] {
        // Ids are unique per connection and key the workers map.
        std::size_t next_id = 0;
        while (!impl->stopping) {
            impl->join_ended();
            if (!readable(impl->fd, 50)) continue;
            Socket conn = accept_socket(impl->fd);
            if (conn == NO_SOCKET) continue;
            std::lock_guard lock(impl->mutex);
            ++impl->connections;
            // open rises here and falls in Impl::closed.
            impl->peak = std::max(impl->peak, ++impl->open);
            const std::size_t id = next_id++;
            impl->workers.emplace(id, std::thread([impl, conn, id] {
                                      impl->serve(conn);
                                      std::lock_guard done(impl->mutex);
                                      impl->ended.push_back(id);
                                  }));
        }
    });
}

PlainServer::~PlainServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    // Workers are swapped out and joined without the lock, because each takes the mutex in its
    // last step to record its id; joining while holding the lock would block forever.
    std::map<std::size_t, std::thread> left;
    {
        std::lock_guard lock(impl_->mutex);
        left.swap(impl_->workers);
    }
    for (auto& [id, t] : left) t.join();
    close_socket(impl_->fd);
}

void PlainServer::route(const std::string& path, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::move(body);
}

int PlainServer::port() const { return impl_->port; }

std::string PlainServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::size_t PlainServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::size_t PlainServer::peak_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peak;
}

std::size_t PlainServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Binds port 0, reads the chosen port and closes it; another process may take the port before the
// caller binds it.
int unused_port() {
    int port = 0;
    close_socket(listen_loopback(&port));
    return port;
}

// Decided when building, by cpp-httplib's OpenSSL support.
bool https_test_server_available() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    return true;
#else
    return false;
#endif
}

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
// No throw-away CA where there is no HTTPS test server (tls_ca.cpp is
// OpenSSL's); tests of HTTPS skip before they ask for it.
const TestTls& test_tls() { throw std::runtime_error("this build has no HTTPS test server"); }
#endif

}  // namespace qsp::test
