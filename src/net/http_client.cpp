#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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

// The normalised form of a parsed address, or nothing.
std::optional<std::string> normalised_of(CURLU* h) {
    char* text = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(h, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
}

// "scheme://host:port" of a parsed address (host in lower case, the
// scheme's default port filled in), or nothing.
std::optional<std::string> origin_of(CURLU* h) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        out = std::string(scheme) + "://" + ascii_lower(host) + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return out;
}

// The address in the client's normalised form, or the text as given when it
// cannot be parsed.
std::string normalised_url(const std::string& url) {
    return from_parsed_url(url, [](CURLU* h, std::string& out) { out = normalised_of(h).value_or(out); });
}

// The origin of an address, or the text itself when it cannot be parsed.
std::string origin_of(const std::string& url) {
    return from_parsed_url(url, [](CURLU* h, std::string& out) { out = origin_of(h).value_or(out); });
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

// What a request keeps of its address (as sent): the normalised form that
// its response and errors show, and its origin.
struct UrlForms {
    std::string normalised;
    std::string origin;
};

// The forms of an address, from one parse; throws a Request error when it is
// not an absolute http(s) URL with a host.
UrlForms request_url_forms(const std::string& url) {
    CURLU* h = curl_url();
    if (h == nullptr) throw HttpError(HttpFailure::Request, "builder error", Error("out of memory"));
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
    std::string problem;
    UrlForms forms;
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
        if (problem.empty()) {
            forms.normalised = normalised_of(h).value_or(url);
            forms.origin = origin_of(h).value_or(url);
        }
    }
    curl_url_cleanup(h);
    if (!problem.empty()) throw HttpError(HttpFailure::Request, "builder error for url (" + url + ")", Error(problem));
    return forms;
}

// A body read into memory in blocks: growing it never copies what it holds
// (a large body is never twice in memory while it grows), and clearing it
// gives back all of it at once.
class BodyBlocks {
public:
    std::size_t size() const noexcept { return size_; }

    void append(const char* data, std::size_t n) {
        size_ += n;
        while (n > 0) {
            if (blocks_.empty() || blocks_.back().size() == BLOCK_BYTES) {
                blocks_.emplace_back();
                // The first block grows with the body (small bodies stay
                // small); later ones are taken whole.
                if (blocks_.size() > 1) blocks_.back().reserve(BLOCK_BYTES);
            }
            std::string& last = blocks_.back();
            const std::size_t k = std::min(n, BLOCK_BYTES - last.size());
            last.append(data, k);
            data += k;
            n -= k;
        }
    }

    void clear() noexcept {
        std::vector<std::string>().swap(blocks_);
        size_ = 0;
    }

    // The whole body as one text; the blocks are given back as they are
    // copied.
    std::string take() {
        std::string out;
        if (blocks_.size() == 1) {
            out = std::move(blocks_.front());
        } else if (!blocks_.empty()) {
            out.reserve(size_);
            for (std::string& b : blocks_) {
                out += b;
                std::string().swap(b);
            }
        }
        clear();
        return out;
    }

private:
    static constexpr std::size_t BLOCK_BYTES = 256 * 1024;
    std::vector<std::string> blocks_;
    std::size_t size_ = 0;
};

struct Transfer;

// The memory the bodies of one batch may hold. Every body may take up to
// SMALL_BODY_BYTES out of a shared SHARED_BODY_BYTES; beyond that only one
// body at a time (the large one) grows, up to its request's limit. A body
// that needs more while the large place is taken is stopped, its bytes
// dropped, and requested again once the place is free (it then holds it
// from the start). So however many documents are large or oversized, a
// batch holds at most the shared bytes and one document's limit.
struct BodyBudget {
    static constexpr std::size_t SMALL_BODY_BYTES = 256 * 1024;
    static constexpr std::size_t SHARED_BODY_BYTES = 16u * 1024 * 1024;
    std::size_t shared = 0;
    const Transfer* large = nullptr;
};

struct Transfer {
    const HttpRequest* request = nullptr;
    const HttpClientOptions* options = nullptr;
    std::string url;         // the request's address as sent
    std::string normalised;  // its normalised form
    std::string origin;      // its "scheme://host:port"
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string ca;             // trusted-roots file (kept alive for libcurl)
    std::string reason;         // reason phrase of the last status line
    bool body_started = false;  // the write callback ran at least once
    bool status_failed = false;
    bool too_large = false;
    BodyBlocks body;
    // Set by the batch that runs the transfer: the memory its body may take
    // (none for streamed downloads), where it reports each status line that
    // arrives, and whether it was stopped to wait for the large place.
    BodyBudget* budget = nullptr;
    std::vector<Transfer*>* heads = nullptr;
    int answered_major = 0;  // HTTP major version of the last status line
    bool deferred = false;
    // The first request to a host whose protocol is not known yet: when it
    // answers HTTP/1.x its connection is closed after it.
    bool asking = false;
    // Its connection is open (a new one connected, or one reused) and the
    // request is about to be sent.
    bool connected = false;
    // Streaming mode: gets the head (content length) and each chunk.
    std::function<void(std::optional<std::uint64_t>)> on_head;
    std::function<void(const char*, std::size_t)> on_chunk;
    std::exception_ptr callback_error;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { release_handle(); }

    // Gives back libcurl's handle of a transfer that has ended for good.
    void release_handle() noexcept {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headers != nullptr) curl_slist_free_all(headers);
        easy = nullptr;
        headers = nullptr;
    }

    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // The address that answered (after redirects), normalised.
    std::string effective_url() const {
        const char* u = answered_url();
        return sent_to(u) ? normalised : normalised_url(u);
    }

    const char* answered_url() const {
        char* u = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &u);
        return u;
    }

    // Whether an address libcurl reports is the request's own (no redirect
    // was followed): its forms are known without parsing it again.
    bool sent_to(const char* u) const { return u == nullptr || u == url || u == normalised; }

    // The origin of the address that answered.
    std::string answering_origin() const {
        const char* u = answered_url();
        return sent_to(u) ? origin : origin_of(std::string(u));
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
        if (!on_chunk && request->max_body_bytes != 0 && content_length().value_or(0) > request->max_body_bytes) {
            too_large = true;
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
            // "HTTP/1.1 200", "HTTP/2 200": the protocol this answer came in.
            t->answered_major = line.size() > 5 && line[5] >= '0' && line[5] <= '9' ? line[5] - '0' : 0;
            if (t->asking && t->answered_major == 1) curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
            if (t->heads != nullptr) t->heads->push_back(t);
        }
        return size * n;
    }

    static int prereq_cb(void* user, char*, char*, int, int) {
        static_cast<Transfer*>(user)->connected = true;
        return CURL_PREREQFUNC_OK;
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
            t->drop_body();
            return 0;
        }
        if (!t->may_grow(bytes)) {
            t->deferred = true;
            t->drop_body();
            return 0;
        }
        t->body.append(data, bytes);
        return bytes;
    }

    // Takes `bytes` more out of the batch's budget; false when the body has
    // to wait for the large place.
    bool may_grow(std::size_t bytes) {
        if (budget == nullptr || budget->large == this) return true;
        const std::size_t after = body.size() + bytes;
        if (after <= BodyBudget::SMALL_BODY_BYTES && budget->shared + bytes <= BodyBudget::SHARED_BODY_BYTES) {
            budget->shared += bytes;
            return true;
        }
        if (budget->large != nullptr) return false;
        budget->shared -= body.size();
        budget->large = this;
        return true;
    }

    // Gives the body's bytes back, and its share of the budget.
    void drop_body() {
        release_budget();
        body.clear();
    }

    void release_budget() {
        if (budget == nullptr) return;
        if (budget->large == this)
            budget->large = nullptr;
        else
            budget->shared -= body.size();
        budget = nullptr;
    }

    // Forgets what an earlier attempt received, before the transfer is
    // started again.
    void reset_for_retry(BodyBudget* batch_budget) {
        errbuf[0] = '\0';
        reason.clear();
        body_started = false;
        status_failed = false;
        too_large = false;
        deferred = false;
        answered_major = 0;
        body.clear();
        budget = batch_budget;
    }

    void setup(const HttpRequest& req, const HttpClientOptions& opts) {
        request = &req;
        options = &opts;
        url = encode_request_url(req.url);
        UrlForms forms = request_url_forms(url);
        normalised = std::move(forms.normalised);
        origin = std::move(forms.origin);
        easy = curl_easy_init();
        if (easy == nullptr) throw HttpError(HttpFailure::Request, "builder error", Error("curl_easy_init failed"));
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, HTTP_USER_AGENT.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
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
        // Only the server's own status lines reach the header callback (a
        // proxy's answer to CONNECT says nothing of the server's protocol).
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::prereq_cb);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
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
        release_budget();
        if (callback_error) std::rethrow_exception(callback_error);
        if (rc == CURLE_OK && !body_started) {
            // A response without body bytes: its head is only judged now.
            if (!head_arrived()) {
                if (callback_error) std::rethrow_exception(callback_error);
            }
        }
        if (status_failed) throw status_error();
        const std::string& shown = normalised;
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
        out.body = body.take();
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

namespace {

// What the client has learnt of an origin ("scheme://host:port"): whether
// it carries many requests over one connection (HTTP/2) or one at a time
// (HTTP/1.1), as last seen. Plain http:// is always one at a time: the
// client never speaks HTTP/2 without TLS.
enum class OriginKind : std::uint8_t { Unknown, Multiplexed, Serial };

// The client's connections: two multi handles (lanes), kept between
// requests, and a third one that only waits for the sockets of both.
//   - The multiplexed lane holds the connections to hosts that carry every
//     request over one connection (at most one connection per host: a
//     request beyond the server's number of concurrent streams waits for a
//     stream to end), and the first connection to an HTTPS host not seen
//     yet.
//   - The plain lane holds the connections to HTTP/1.1 hosts, up to
//     max_host_connections per host.
// One thread drives both: libcurl names the sockets each lane waits on, and
// the waiter waits for all of them at once. Only one request at a time may
// drive them.
class Lanes {
public:
    enum : std::size_t { MULTIPLEXED = 0, PLAIN = 1, COUNT = 2 };

    explicit Lanes(std::size_t max_host_connections) {
        waiter_ = curl_multi_init();
        for (std::size_t k = 0; k < COUNT; ++k) {
            hooks_[k] = Hook{this, k};
            lane_[k] = curl_multi_init();
            if (lane_[k] == nullptr) continue;
            curl_multi_setopt(lane_[k], CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
            // The server's own limit of streams on one connection is the bound.
            curl_multi_setopt(lane_[k], CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
            curl_multi_setopt(lane_[k], CURLMOPT_MAX_HOST_CONNECTIONS,
                              k == MULTIPLEXED ? 1L : static_cast<long>(max_host_connections));
            curl_multi_setopt(lane_[k], CURLMOPT_SOCKETFUNCTION, &Lanes::on_socket);
            curl_multi_setopt(lane_[k], CURLMOPT_SOCKETDATA, &hooks_[k]);
        }
    }
    ~Lanes() {
        for (CURLM* m : lane_)
            if (m != nullptr) curl_multi_cleanup(m);
        if (waiter_ != nullptr) curl_multi_cleanup(waiter_);
    }
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    bool ready() const noexcept { return waiter_ != nullptr && lane_[0] != nullptr && lane_[1] != nullptr; }
    CURLM* multi(std::size_t lane) const noexcept { return lane_[lane]; }

    // Waits until a socket of either lane is ready or a lane's time has come
    // (at most `longest`), and lets the lanes act on it.
    CURLMcode step(std::chrono::milliseconds longest) {
        long wait_ms = static_cast<long>(longest.count());
        for (CURLM* m : lane_) {
            long ms = -1;
            if (curl_multi_timeout(m, &ms) == CURLM_OK && ms >= 0) wait_ms = std::min(wait_ms, ms);
        }
        waits_.clear();
        for (const auto& [fd, watch] : sockets_) {
            curl_waitfd w{};
            w.fd = fd;
            if (watch.what == CURL_POLL_IN || watch.what == CURL_POLL_INOUT) w.events |= CURL_WAIT_POLLIN;
            if (watch.what == CURL_POLL_OUT || watch.what == CURL_POLL_INOUT) w.events |= CURL_WAIT_POLLOUT;
            waits_.push_back(w);
        }
        CURLMcode mc = curl_multi_poll(waiter_, waits_.data(), static_cast<unsigned>(waits_.size()),
                                       static_cast<int>(wait_ms), nullptr);
        if (mc != CURLM_OK) return mc;
        int running = 0;
        for (const curl_waitfd& w : waits_) {
            if (w.revents == 0) continue;
            auto it = sockets_.find(w.fd);
            if (it == sockets_.end()) continue;  // given up while an earlier socket was served
            int events = 0;
            if (w.revents & CURL_WAIT_POLLIN) events |= CURL_CSELECT_IN;
            if (w.revents & CURL_WAIT_POLLOUT) events |= CURL_CSELECT_OUT;
            mc = curl_multi_socket_action(lane_[it->second.lane], w.fd, events, &running);
            if (mc != CURLM_OK) return mc;
        }
        for (CURLM* m : lane_) {
            long ms = -1;
            if (curl_multi_timeout(m, &ms) != CURLM_OK || ms != 0) continue;
            mc = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
            if (mc != CURLM_OK) return mc;
        }
        return CURLM_OK;
    }

private:
    struct Hook {
        Lanes* lanes = nullptr;
        std::size_t lane = 0;
    };
    struct Watch {
        std::size_t lane = 0;
        int what = 0;
    };

    static int on_socket(CURL*, curl_socket_t fd, int what, void* data, void*) {
        auto* hook = static_cast<Hook*>(data);
        if (what == CURL_POLL_REMOVE)
            hook->lanes->sockets_.erase(fd);
        else
            hook->lanes->sockets_[fd] = Watch{hook->lane, what};
        return 0;
    }

    CURLM* lane_[COUNT] = {};
    CURLM* waiter_ = nullptr;
    Hook hooks_[COUNT];
    std::map<curl_socket_t, Watch> sockets_;
    std::vector<curl_waitfd> waits_;
};

}  // namespace

struct HttpClient::Pool {
    std::mutex busy;
    std::unique_ptr<Lanes> lanes;  // made on first use, under `busy`
    std::atomic<std::uint64_t> connects{0};

    std::mutex origins_mutex;
    std::map<std::string, OriginKind> origins;

    void learn(const std::string& origin, bool multiplexes) {
        std::lock_guard<std::mutex> lock(origins_mutex);
        origins[origin] = multiplexes ? OriginKind::Multiplexed : OriginKind::Serial;
    }
    OriginKind known(const std::string& origin) {
        std::lock_guard<std::mutex> lock(origins_mutex);
        auto it = origins.find(origin);
        return it == origins.end() ? OriginKind::Unknown : it->second;
    }

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
};

namespace {

// The lanes one request runs on: the pool's when no other thread is using
// them, else private ones dropped afterwards.
class LanesLease {
public:
    LanesLease(HttpClient::Pool& pool, std::size_t max_host_connections) : pool_(pool) {
        if (pool_.busy.try_lock()) {
            owns_pool_ = true;
            if (!pool_.lanes) pool_.lanes = std::make_unique<Lanes>(max_host_connections);
            lanes_ = pool_.lanes.get();
        } else {
            own_ = std::make_unique<Lanes>(max_host_connections);
            lanes_ = own_.get();
        }
    }
    ~LanesLease() {
        if (owns_pool_) pool_.busy.unlock();
    }
    LanesLease(const LanesLease&) = delete;
    LanesLease& operator=(const LanesLease&) = delete;
    Lanes* get() const noexcept { return lanes_->ready() ? lanes_ : nullptr; }

private:
    HttpClient::Pool& pool_;
    std::unique_ptr<Lanes> own_;
    Lanes* lanes_ = nullptr;
    bool owns_pool_ = false;
};

bool libcurl_speaks_http2() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_HTTP2) != 0;
}

// One batch: its transfers, started origin by origin.
//   - To a host known to carry many requests over one connection they all
//     start at once, on the multiplexed lane.
//   - To an HTTPS host not seen yet the first one starts alone, on the
//     multiplexed lane; the protocol of its answer (or its failure) decides
//     where the rest go. A host that answers HTTP/1.1 has that first
//     connection closed after it (Transfer::asking), so that it never holds
//     more than its bound.
//   - To a plain http:// host or one known to speak HTTP/1.1 they start on
//     the plain lane, widening one request at a time up to the connection
//     bound (one that ends makes room for the next at once): RAMP_START at
//     once, then each one more once the one before it has its connection
//     and RAMP_SPACING after it started. When one is still not connected
//     RAMP_PACE after it started (a listen queue that had no room for it,
//     or a far server), the host is widened at that pace from then on. A
//     server that takes its connections from a short listen queue thus
//     never gets more than one new connection at the same instant, nor
//     more than it has shown to take, and a server that keeps up has its
//     full bound within a few milliseconds.
// Bodies share the batch's memory budget (BodyBudget).
class Batch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t RAMP_START = 4;
    static constexpr std::chrono::microseconds RAMP_SPACING{250};
    static constexpr std::chrono::microseconds RAMP_PACE{1000};

    Batch(HttpClient::Pool& pool, const HttpClientOptions& options, const std::vector<Transfer*>& transfers,
          const std::function<void(std::size_t, CURLcode)>& done)
        : pool_(pool), bound_(options.max_host_connections), transfers_(transfers), done_(done) {
        const bool http2 = libcurl_speaks_http2();
        for (std::size_t k = 0; k < transfers_.size(); ++k) {
            Transfer* t = transfers_[k];
            auto [it, added] = origin_index_.try_emplace(t->origin, origins_.size());
            if (added) {
                Origin o;
                o.kind = http2 && t->origin.starts_with("https://") ? pool_.known(t->origin) : OriginKind::Serial;
                origins_.push_back(std::move(o));
            }
            origin_of_.push_back(it->second);
            origins_[it->second].waiting.push_back(k);
            t->heads = &heads_;
            if (!t->on_chunk) t->budget = &budget_;
            curl_easy_setopt(t->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(k));
        }
        left_ = transfers_.size();
    }

    void run(Lanes& lanes) {
        lanes_ = &lanes;
        for (std::size_t o = 0; o < origins_.size(); ++o) start_more(o);
        while (left_ > 0) {
            auto [wait, spacing_only] = until_widening();
            if (spacing_only && wait < std::chrono::milliseconds(1)) {
                // Shorter than the lanes' wait, which counts milliseconds.
                std::this_thread::sleep_for(wait);
                wait = std::chrono::microseconds(0);
            }
            const CURLMcode mc = lanes.step(std::chrono::ceil<std::chrono::milliseconds>(wait));
            take_heads();
            for (std::size_t lane = 0; lane < Lanes::COUNT; ++lane) take_ended(lane);
            start_large();
            for (std::size_t o = 0; o < origins_.size(); ++o) start_more(o);
            if (mc != CURLM_OK) {
                fail_all_left();
                break;
            }
        }
        for (Transfer* t : transfers_) t->heads = nullptr;
        lanes_ = nullptr;
    }

private:
    struct Origin {
        OriginKind kind = OriginKind::Unknown;
        std::deque<std::size_t> waiting;
        std::size_t running = 0;
        bool asking = false;  // the first request to an unknown host is out
        // Plain lane: the most requests that may run at once so far, the
        // last request that widened it and when, and whether it is widened
        // at RAMP_PACE.
        std::size_t width = 0;
        const Transfer* grower = nullptr;
        Clock::time_point grown_at;
        bool paced = false;
    };

    // When a plain-lane host may widen next (as soon as its last widening
    // request connects, when that is not known yet).
    Clock::time_point widens_at(Origin& o, Clock::time_point now) {
        if (o.width < RAMP_START) return now;
        if (!o.paced && o.grower != nullptr && !o.grower->connected) {
            if (now < o.grown_at + RAMP_PACE) return Clock::time_point::max();
            o.paced = true;
        }
        return o.grown_at + (o.paced ? RAMP_PACE : RAMP_SPACING);
    }

    // Whether one more request to a plain-lane host may start now, as
    // request `k`.
    bool may_start_plain(Origin& o, std::size_t k) {
        if (o.running < o.width) return true;
        if (o.width >= bound_) return false;
        const auto now = Clock::now();
        if (now < widens_at(o, now)) return false;
        ++o.width;
        o.grower = transfers_[k];
        o.grown_at = now;
        return true;
    }

    // How long the lanes may wait before a plain-lane host may widen, and
    // whether that wait is only the spacing after a request that connected
    // (nothing for the lanes to wake for).
    std::pair<std::chrono::microseconds, bool> until_widening() {
        std::chrono::microseconds wait = std::chrono::seconds(1);
        bool spacing_only = false;
        const auto now = Clock::now();
        for (Origin& o : origins_) {
            if (o.kind != OriginKind::Serial || o.waiting.empty() || o.running < o.width || o.width >= bound_) continue;
            auto at = widens_at(o, now);
            bool spacing = true;
            if (at == Clock::time_point::max()) {
                // Waiting for a connection: the lanes wake when it connects,
                // or when the pace would let the next one go anyway.
                at = o.grown_at + RAMP_PACE;
                spacing = false;
            }
            const auto left =
                std::max(std::chrono::ceil<std::chrono::microseconds>(at - now), std::chrono::microseconds(0));
            if (left < wait) {
                wait = left;
                spacing_only = spacing;
            }
        }
        return {wait, spacing_only};
    }

    std::size_t lane_of(const Origin& o) const {
        return o.kind == OriginKind::Serial ? Lanes::PLAIN : Lanes::MULTIPLEXED;
    }

    void start(std::size_t k, std::size_t lane, bool asking = false) {
        Transfer* t = transfers_[k];
        // Wait for a connection being opened to the same host when it may
        // carry several requests at once, rather than open another beside it.
        curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, lane == Lanes::MULTIPLEXED ? 1L : 0L);
        curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 0L);
        t->asking = asking;
        t->connected = false;
        if (curl_multi_add_handle(lanes_->multi(lane), t->easy) != CURLM_OK) {
            if (asking) become_plain(origins_[origin_of_[k]]);
            end(k, CURLE_OUT_OF_MEMORY);
            return;
        }
        lane_[k] = lane;
        ++origins_[origin_of_[k]].running;
    }

    void start_more(std::size_t index) {
        Origin& o = origins_[index];
        while (!o.waiting.empty()) {
            if (o.kind == OriginKind::Unknown) {
                if (o.asking) return;
                o.asking = true;
            } else if (o.kind == OriginKind::Serial && !may_start_plain(o, o.waiting.front())) {
                return;
            }
            const std::size_t k = o.waiting.front();
            o.waiting.pop_front();
            start(k, lane_of(o), o.asking);
        }
    }

    // The origin learnt to be HTTP/1.1 (or not to answer) goes on as a
    // plain-lane host, its first request counted.
    static void become_plain(Origin& o) {
        o.kind = OriginKind::Serial;
        o.asking = false;
        o.width = o.running;
    }

    // A body stopped to wait for the large place starts again, holding it.
    void start_large() {
        while (budget_.large == nullptr && !large_waiting_.empty()) {
            const std::size_t k = large_waiting_.front();
            large_waiting_.pop_front();
            transfers_[k]->reset_for_retry(&budget_);
            budget_.large = transfers_[k];
            start(k, lane_of(origins_[origin_of_[k]]));
        }
    }

    std::size_t index_of(CURL* easy) const {
        void* priv = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
        return reinterpret_cast<std::size_t>(priv);
    }

    // The status lines that arrived: what the answering hosts speak.
    void take_heads() {
        for (Transfer* t : heads_) {
            if (t->answered_major == 0) continue;
            const std::string answering = t->answering_origin();
            const bool multiplexes = t->answered_major >= 2;
            pool_.learn(answering, multiplexes);
            Origin& o = origins_[origin_of_[index_of(t->easy)]];
            if (o.kind != OriginKind::Unknown || answering != t->origin) continue;
            if (multiplexes) {
                o.kind = OriginKind::Multiplexed;
                o.asking = false;
            } else {
                become_plain(o);
            }
        }
        heads_.clear();
    }

    void take_ended(std::size_t lane) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(lanes_->multi(lane), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            const std::size_t k = index_of(easy);
            long opened = 0;
            if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0)
                pool_.connects += static_cast<std::uint64_t>(opened);
            long version = 0;
            if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0)
                pool_.learn(transfers_[k]->answering_origin(), version >= CURL_HTTP_VERSION_2_0);
            curl_multi_remove_handle(lanes_->multi(lane), easy);
            lane_.erase(k);
            Origin& o = origins_[origin_of_[k]];
            --o.running;
            if (o.grower == transfers_[k]) o.grower = nullptr;
            // The first request to an unknown host ended without an answer
            // from it: the rest go as to an HTTP/1.1 host, nothing learnt.
            if (o.kind == OriginKind::Unknown && o.asking) become_plain(o);
            if (transfers_[k]->deferred)
                large_waiting_.push_back(k);
            else
                end(k, rc);
        }
    }

    void end(std::size_t k, CURLcode rc) {
        --left_;
        done_(k, rc);
    }

    // The lanes themselves failed: what is left ends.
    void fail_all_left() {
        for (auto [k, lane] : std::map<std::size_t, std::size_t>(lane_)) {
            curl_multi_remove_handle(lanes_->multi(lane), transfers_[k]->easy);
            lane_.erase(k);
            end(k, CURLE_OUT_OF_MEMORY);
        }
        for (Origin& o : origins_) {
            for (std::size_t k : o.waiting) end(k, CURLE_OUT_OF_MEMORY);
            o.waiting.clear();
        }
        for (std::size_t k : large_waiting_) end(k, CURLE_OUT_OF_MEMORY);
        large_waiting_.clear();
    }

    HttpClient::Pool& pool_;
    const std::size_t bound_;
    const std::vector<Transfer*>& transfers_;
    const std::function<void(std::size_t, CURLcode)>& done_;
    Lanes* lanes_ = nullptr;
    std::map<std::string, std::size_t> origin_index_;
    std::vector<Origin> origins_;
    std::vector<std::size_t> origin_of_;       // origin index of each transfer
    std::map<std::size_t, std::size_t> lane_;  // lane of each running transfer
    std::deque<std::size_t> large_waiting_;
    std::vector<Transfer*> heads_;
    BodyBudget budget_;
    std::size_t left_ = 0;
};

// Runs the transfers on the client's connections until every one has ended;
// done(k, code) is called once for each as it ends, after its handle was
// taken off its lane. The connections each transfer had to open are
// counted, and the protocol each origin answered with is remembered.
// False, with nothing run, when libcurl's handles cannot be made.
bool run_transfers(HttpClient::Pool& pool, const HttpClientOptions& options, const std::vector<Transfer*>& transfers,
                   const std::function<void(std::size_t, CURLcode)>& done) {
    LanesLease lease(pool, options.max_host_connections);
    if (lease.get() == nullptr) return false;
    Batch(pool, options, transfers, done).run(*lease.get());
    return true;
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
    CURLcode result = CURLE_OK;
    if (!run_transfers(pool, options, {&t}, [&](std::size_t, CURLcode rc) { result = rc; }))
        throw HttpError(HttpFailure::Request, "builder error", Error("curl_multi_init failed"));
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

void HttpClient::get_each(const std::vector<HttpRequest>& requests, const ResultHandler& on_result) const {
    ensure_curl_initialised();
    // A handler that throws hears of no further result; its exception
    // leaves once the batch has ended.
    std::exception_ptr handler_error;
    auto hand_over = [&](std::size_t i, HttpResult result) {
        if (handler_error) return;
        try {
            on_result(i, std::move(result));
        } catch (...) {
            handler_error = std::current_exception();
        }
    };
    std::vector<std::unique_ptr<Transfer>> owned;
    std::vector<std::size_t> slot_of;  // request index of each started transfer
    std::vector<Transfer*> started;
    owned.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto t = std::make_unique<Transfer>();
        try {
            t->setup(requests[i], options_);
        } catch (const HttpError& e) {
            hand_over(i, e);
            continue;
        }
        started.push_back(t.get());
        slot_of.push_back(i);
        owned.push_back(std::move(t));
    }
    if (!started.empty()) {
        const bool ran = run_transfers(*pool_, options_, started, [&](std::size_t k, CURLcode rc) {
            HttpResult result = HttpError(HttpFailure::Request, "not started");
            try {
                result = started[k]->finish(rc);
            } catch (const HttpError& e) {
                result = e;
            } catch (const Error& e) {
                result = HttpError(HttpFailure::Request, e.message());
            }
            started[k]->release_handle();
            hand_over(slot_of[k], std::move(result));
        });
        if (!ran) {
            for (std::size_t i : slot_of)
                hand_over(i, HttpError(HttpFailure::Request, "builder error", Error("curl_multi_init failed")));
        }
    }
    if (handler_error) std::rethrow_exception(handler_error);
}

std::vector<HttpResult> HttpClient::get_many(const std::vector<HttpRequest>& requests) const {
    std::vector<HttpResult> results(requests.size(), HttpError(HttpFailure::Request, "not started"));
    get_each(requests, [&](std::size_t i, HttpResult result) { results[i] = std::move(result); });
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
