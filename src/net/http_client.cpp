#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "platform/files.hpp"
#include "platform/unicode.hpp"

namespace qsp {

namespace {

// The default trusted-roots source; a function-local static so that it can
// be installed from another file's static initialiser.
struct CaSource {
    std::mutex mutex;
    std::function<std::filesystem::path()> source;
};

CaSource& ca_source() {
    static CaSource instance;
    return instance;
}

std::filesystem::path default_ca_file() {
    std::function<std::filesystem::path()> source;
    {
        std::lock_guard<std::mutex> lock(ca_source().mutex);
        source = ca_source().source;
    }
    return source ? source() : std::filesystem::path();
}

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

void ensure_curl_initialised() {
    std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_ALL); });
    if (g_curl_init != CURLE_OK) throw Error(curl_easy_strerror(g_curl_init));
}

const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// What `read` makes of the parsed address (it sets `out` from the handle),
// or the text as given when the address cannot be parsed.
template <class Read>
std::string from_parsed_url(const std::string& url, Read read) {
    CURLU* h = curl_url();
    if (h == nullptr) return url;
    std::string out = url;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) read(h, out);
    curl_url_cleanup(h);
    return out;
}

// The address in the client's normalised form, or the text as given when it
// cannot be parsed.
std::string normalised_url(const std::string& url) {
    return from_parsed_url(url, [](CURLU* h, std::string& out) {
        char* text = nullptr;
        if (curl_url_get(h, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
        curl_free(text);
    });
}

// "scheme://host:port" of an address (host in lower case, the scheme's
// default port filled in), or the text itself when it cannot be parsed.
std::string origin_of(const std::string& url) {
    return from_parsed_url(url, [](CURLU* h, std::string& out) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = std::string(scheme) + "://" + ascii_lower(host) + ":" + port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    });
}

}  // namespace

std::string encode_request_url(const std::string& url) {
    // Leave the scheme and the authority alone (host names keep their form);
    // percent-encode what a URL may not carry raw in its path and query.
    std::size_t scheme_end = url.find("://");
    std::size_t start = scheme_end == std::string::npos ? 0 : url.find_first_of("/?#", scheme_end + 3);
    if (start == std::string::npos) return url;
    static const char* const hex = "0123456789ABCDEF";
    std::string out = url.substr(0, start);
    for (std::size_t i = start; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// Throws a Request error when the address is not an absolute http(s) URL
// with a host.
void check_request_url(const std::string& url) {
    CURLU* h = curl_url();
    if (h == nullptr) throw HttpError(HttpFailure::Request, "builder error", Error("out of memory"));
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
    std::string problem;
    if (rc != CURLUE_OK) {
        problem = curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(h, CURLUPART_SCHEME, &scheme, 0);
        if (curl_url_get(h, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0')
            problem = "empty host";
        else if (scheme == nullptr || (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0))
            problem = "URL scheme is not allowed";
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(h);
    if (!problem.empty()) throw HttpError(HttpFailure::Request, "builder error for url (" + url + ")", Error(problem));
}

struct Transfer {
    const HttpRequest* request = nullptr;
    const HttpClientOptions* options = nullptr;
    std::string url;     // the request's address as sent
    std::string origin;  // its "scheme://host:port"
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string ca;             // trusted-roots file (kept alive for libcurl)
    std::string reason;         // reason phrase of the last status line
    bool body_started = false;  // the write callback ran at least once
    bool status_failed = false;
    bool too_large = false;
    std::string body;
    // Streaming mode: gets the head (content length) and each chunk.
    std::function<void(std::optional<std::uint64_t>)> on_head;
    std::function<void(const char*, std::size_t)> on_chunk;
    std::exception_ptr callback_error;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headers != nullptr) curl_slist_free_all(headers);
    }

    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    std::string effective_url() const {
        char* u = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &u);
        return u != nullptr ? normalised_url(u) : normalised_url(url);
    }

    std::optional<std::uint64_t> content_length() const {
        curl_off_t len = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        if (len < 0) return std::nullopt;
        return static_cast<std::uint64_t>(len);
    }

    // Called once the final response's head is known (first body byte or
    // end of a bodiless transfer). False: stop the transfer.
    bool head_arrived() {
        body_started = true;
        long code = status();
        if ((code >= 400 && code <= 599) || (request->success_only && (code < 200 || code > 299))) {
            status_failed = true;
            return false;
        }
        if (on_head) {
            try {
                on_head(content_length());
            } catch (...) {
                callback_error = std::current_exception();
                return false;
            }
        }
        return true;
    }

    static size_t header_cb(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found\r\n": the text after the code.
            std::string_view rest = line;
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
            size_t sp1 = rest.find(' ');
            std::string reason;
            if (sp1 != std::string_view::npos) {
                size_t sp2 = rest.find(' ', sp1 + 1);
                if (sp2 != std::string_view::npos) reason = std::string(rest.substr(sp2 + 1));
            }
            t->reason = reason;
        }
        return size * n;
    }

    static size_t write_cb(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t bytes = size * n;
        if (!t->body_started && !t->head_arrived()) return 0;
        if (t->on_chunk) {
            try {
                t->on_chunk(data, bytes);
            } catch (...) {
                t->callback_error = std::current_exception();
                return 0;
            }
            return bytes;
        }
        std::size_t cap = t->request->max_body_bytes;
        if (cap != 0 && t->body.size() + bytes > cap) {
            t->too_large = true;
            return 0;
        }
        t->body.append(data, bytes);
        return bytes;
    }

    void setup(const HttpRequest& req, const HttpClientOptions& opts) {
        request = &req;
        options = &opts;
        url = encode_request_url(req.url);
        check_request_url(url);
        origin = origin_of(url);
        easy = curl_easy_init();
        if (easy == nullptr) throw HttpError(HttpFailure::Request, "builder error", Error("curl_easy_init failed"));
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, HTTP_USER_AGENT.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        // Wait for a connection that is being opened to the same host when
        // it may carry several requests at once (HTTP/2), rather than open
        // another one beside it.
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, req.https_redirects_only ? "https" : "http,https");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
        long stall_s = static_cast<long>((opts.stall_timeout.count() + 999) / 1000);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_s < 1 ? 1L : stall_s);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        ca = opts.ca_file.empty() ? default_ca_file().string() : opts.ca_file.string();
        if (!ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        // libcurl reads only the lower-case http_proxy (and both cases of the
        // others); the upper-case form is honoured here as well.
        if (req.url.starts_with("http://") && env_value("http_proxy") == nullptr) {
            if (const char* p = env_value("HTTP_PROXY")) curl_easy_setopt(easy, CURLOPT_PROXY, p);
        }
        if (req.no_cache) add_header("cache-control: no-cache");
        for (const std::string& h : req.headers) add_header(h);
        if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    }

    void add_header(const std::string& line) {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (grown == nullptr) throw HttpError(HttpFailure::Request, "builder error", Error("out of memory"));
        headers = grown;
    }

    std::string curl_text(CURLcode rc) const {
        return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }

    HttpError status_error() const {
        long code = status();
        std::string phrase = reason.empty() ? standard_reason_phrase(code) : reason;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03ld", code);
        std::string text = std::string(code < 500 ? "HTTP status client error (" : "HTTP status server error (") +
                           digits + " " + phrase + ") for url (" + effective_url() + ")";
        HttpError e(HttpFailure::Status, text);
        e.status = code;
        return e;
    }

    // Turns the end of the transfer into a response or an error.
    // Rethrows callback exceptions unchanged.
    HttpResponse finish(CURLcode rc) {
        if (callback_error) std::rethrow_exception(callback_error);
        if (rc == CURLE_OK && !body_started) {
            // A response without body bytes: its head is only judged now.
            if (!head_arrived()) {
                if (callback_error) std::rethrow_exception(callback_error);
            }
        }
        if (status_failed) throw status_error();
        std::string shown = normalised_url(url);
        if (too_large) {
            throw HttpError(HttpFailure::Body, "error decoding response body for url (" + effective_url() + ")",
                            Error("the response is larger than " + std::to_string(request->max_body_bytes) + " bytes"));
        }
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && request->https_redirects_only) {
            throw HttpError(HttpFailure::InsecureRedirect, "error sending request for url (" + shown + ")",
                            Error("redirect refused: only https addresses are followed (" + curl_text(rc) + ")"));
        }
        if (rc != CURLE_OK) {
            Error cause = transport_cause(rc);
            if (body_started)
                throw HttpError(HttpFailure::Body, "error decoding response body for url (" + effective_url() + ")",
                                cause);
            throw HttpError(HttpFailure::Request, "error sending request for url (" + shown + ")", cause);
        }
        HttpResponse out;
        out.status = status();
        out.url = effective_url();
        out.body = std::move(body);
        return out;
    }

    Error transport_cause(CURLcode rc) const { return Error(transport_error_text(rc, curl_text(rc))); }
};

}  // namespace

std::string transport_error_text(int curl_code, const std::string& detail) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return "dns error: " + detail;
        case CURLE_COULDNT_CONNECT: return "tcp connect error: " + detail;
        case CURLE_OPERATION_TIMEDOUT: return "operation timed out";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return "tls connect error: " + detail;
        case CURLE_TOO_MANY_REDIRECTS: return "too many redirects (more than 10)";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "redirect refused: only http and https addresses are followed (" + detail + ")";
        default: return detail;
    }
}

void set_default_ca_file_source(std::function<std::filesystem::path()> source) {
    std::lock_guard<std::mutex> lock(ca_source().mutex);
    ca_source().source = std::move(source);
}

// The connections of a client: one multi handle, kept between requests.
// Its connection cache holds the open connections; only one request at a
// time may drive it.
struct HttpClient::Pool {
    std::mutex busy;
    CURLM* multi = nullptr;  // made on first use, under `busy`
    std::atomic<std::uint64_t> connects{0};

    // Whether each origin answered over a protocol that carries several
    // requests on one connection (HTTP/2), as last seen.
    std::mutex origins_mutex;
    std::map<std::string, bool> multiplexed;

    void learn(const std::string& origin, bool multiplexes) {
        std::lock_guard<std::mutex> lock(origins_mutex);
        multiplexed[origin] = multiplexes;
    }
    // True when every origin is known to multiplex.
    bool all_multiplex(const std::vector<std::string>& origins) {
        std::lock_guard<std::mutex> lock(origins_mutex);
        for (const std::string& o : origins) {
            auto it = multiplexed.find(o);
            if (it == multiplexed.end() || !it->second) return false;
        }
        return !origins.empty();
    }

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

namespace {

CURLM* new_multi() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return nullptr;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // The server's own limit of streams on one connection is the bound.
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    return multi;
}

// The multi handle one request runs on: the pool's when no other thread is
// using it, else a private one dropped afterwards.
class MultiLease {
public:
    explicit MultiLease(HttpClient::Pool& pool) : pool_(pool) {
        if (pool_.busy.try_lock()) {
            owns_pool_ = true;
            if (pool_.multi == nullptr) pool_.multi = new_multi();
            multi_ = pool_.multi;
        } else {
            multi_ = new_multi();
        }
    }
    ~MultiLease() {
        if (owns_pool_) {
            pool_.busy.unlock();
        } else if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
    }
    MultiLease(const MultiLease&) = delete;
    MultiLease& operator=(const MultiLease&) = delete;
    CURLM* get() const noexcept { return multi_; }

private:
    HttpClient::Pool& pool_;
    CURLM* multi_ = nullptr;
    bool owns_pool_ = false;
};

// The connection bound of a batch. A server that carries many requests on
// one connection (HTTP/2) gets all of them on one: a request beyond the
// server's number of concurrent streams waits for a stream to end instead
// of opening a connection of its own. Other servers (HTTP/1.1), and origins
// not seen yet, get up to max_host_connections connections each.
long host_bound(HttpClient::Pool& pool, const HttpClientOptions& options, const std::vector<std::string>& origins) {
    if (pool.all_multiplex(origins)) return 1;
    return static_cast<long>(options.max_host_connections);
}

// Runs the transfers on the multi handle, all added at once, until every one
// has ended; done(k, code) is called once for each as it ends, after its
// handle was taken off the multi handle. The connections each transfer had
// to open are counted, and the protocol each origin answered with is
// remembered (the bound is adjusted when it changes during the batch).
void run_transfers(CURLM* multi, HttpClient::Pool& pool, const HttpClientOptions& options,
                   const std::vector<Transfer*>& transfers, const std::function<void(std::size_t, CURLcode)>& done) {
    std::vector<std::string> origins;
    for (const Transfer* t : transfers)
        if (std::find(origins.begin(), origins.end(), t->origin) == origins.end()) origins.push_back(t->origin);
    long bound = host_bound(pool, options, origins);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, bound);

    std::vector<bool> active(transfers.size(), false);
    std::size_t running = 0;
    for (std::size_t k = 0; k < transfers.size(); ++k) {
        curl_easy_setopt(transfers[k]->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(k));
        if (curl_multi_add_handle(multi, transfers[k]->easy) != CURLM_OK) {
            done(k, CURLE_OUT_OF_MEMORY);
            continue;
        }
        active[k] = true;
        ++running;
    }
    while (running > 0) {
        int still = 0;
        CURLMcode mc = curl_multi_perform(multi, &still);
        int queued = 0;
        bool learned = false;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode rc = msg->data.result;
            void* priv = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
            long opened = 0;
            if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0)
                pool.connects += static_cast<std::uint64_t>(opened);
            long version = 0;
            char* answered = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0 &&
                curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &answered) == CURLE_OK && answered != nullptr) {
                pool.learn(origin_of(answered), version >= CURL_HTTP_VERSION_2_0);
                learned = true;
            }
            curl_multi_remove_handle(multi, easy);
            auto k = reinterpret_cast<std::size_t>(priv);
            active[k] = false;
            --running;
            done(k, rc);
        }
        if (running == 0) break;
        if (learned) {
            long now = host_bound(pool, options, origins);
            if (now != bound) {
                bound = now;
                curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, bound);
            }
        }
        if (mc != CURLM_OK) {
            // The multi handle itself failed: end what is left.
            for (std::size_t k = 0; k < transfers.size(); ++k) {
                if (!active[k]) continue;
                curl_multi_remove_handle(multi, transfers[k]->easy);
                active[k] = false;
                done(k, CURLE_OUT_OF_MEMORY);
            }
            return;
        }
        int numfds = 0;
        curl_multi_poll(multi, nullptr, 0, 100, &numfds);
    }
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
    if (options_.max_host_connections == 0) options_.max_host_connections = 1;
}

std::uint64_t HttpClient::connections_opened() const noexcept { return pool_->connects.load(); }

HttpClient build_http_client() { return build_http_client(HttpClientOptions{}); }

HttpClient build_http_client(HttpClientOptions options) {
    try {
        ensure_curl_initialised();
    } catch (const Error& e) {
        throw Error("Failed to build the HTTP client", e);
    }
    return HttpClient(std::move(options));
}

namespace {

// Runs one prepared transfer on the client's connections.
CURLcode perform_one(HttpClient::Pool& pool, const HttpClientOptions& options, Transfer& t) {
    MultiLease lease(pool);
    if (lease.get() == nullptr) throw HttpError(HttpFailure::Request, "builder error", Error("curl_multi_init failed"));
    CURLcode result = CURLE_OK;
    run_transfers(lease.get(), pool, options, {&t}, [&](std::size_t, CURLcode rc) { result = rc; });
    return result;
}

}  // namespace

HttpResponse HttpClient::get(const HttpRequest& request) const {
    ensure_curl_initialised();
    Transfer t;
    t.setup(request, options_);
    CURLcode rc = perform_one(*pool_, options_, t);
    return t.finish(rc);
}

std::vector<std::variant<HttpResponse, HttpError>> HttpClient::get_many(
    const std::vector<HttpRequest>& requests) const {
    ensure_curl_initialised();
    std::vector<std::variant<HttpResponse, HttpError>> results(requests.size(),
                                                               HttpError(HttpFailure::Request, "not started"));
    std::vector<std::unique_ptr<Transfer>> owned;
    std::vector<std::size_t> slot_of;  // request index of each started transfer
    std::vector<Transfer*> started;
    owned.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto t = std::make_unique<Transfer>();
        try {
            t->setup(requests[i], options_);
        } catch (const HttpError& e) {
            results[i] = e;
            continue;
        }
        started.push_back(t.get());
        slot_of.push_back(i);
        owned.push_back(std::move(t));
    }
    if (started.empty()) return results;

    MultiLease lease(*pool_);
    if (lease.get() == nullptr) {
        for (std::size_t i : slot_of)
            results[i] = HttpError(HttpFailure::Request, "builder error", Error("curl_multi_init failed"));
        return results;
    }
    run_transfers(lease.get(), *pool_, options_, started, [&](std::size_t k, CURLcode rc) {
        std::size_t i = slot_of[k];
        try {
            results[i] = started[k]->finish(rc);
        } catch (const HttpError& e) {
            results[i] = e;
        } catch (const Error& e) {
            results[i] = HttpError(HttpFailure::Request, e.message());
        }
    });
    return results;
}

std::uint64_t HttpClient::download_to_file(const std::string& url, const std::filesystem::path& file,
                                           const DownloadCallbacks& callbacks) const {
    HttpRequest request;
    request.url = url;
    return download_to_file(request, file, callbacks);
}

std::uint64_t HttpClient::download_to_file(const HttpRequest& given, const std::filesystem::path& file,
                                           const DownloadCallbacks& callbacks) const {
    ensure_curl_initialised();
    HttpRequest request = given;
    request.no_cache = false;
    request.max_body_bytes = 0;

    files::Writer out;
    std::uint64_t written = 0;

    Transfer t;
    t.setup(request, options_);
    t.on_head = [&](std::optional<std::uint64_t> total) {
        try {
            out = files::Writer::create_or_truncate(file);
        } catch (const Error& e) {
            throw Error("Failed to create the download file", e);
        }
        if (callbacks.on_start) callbacks.on_start(total);
    };
    t.on_chunk = [&](const char* data, std::size_t n) {
        if (n == 0) return;
        out.write(data, n);
        written += n;
        if (callbacks.on_bytes) callbacks.on_bytes(std::string_view(data, n));
        if (callbacks.on_chunk) callbacks.on_chunk(n);
    };
    CURLcode rc = perform_one(*pool_, options_, t);
    try {
        t.finish(rc);
    } catch (const HttpError& e) {
        if (e.kind() == HttpFailure::Body) throw Error("The download was interrupted", e);
        throw;
    }
    out.close();
    return written;
}

}  // namespace qsp
