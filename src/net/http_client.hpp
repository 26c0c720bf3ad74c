// The HTTP client of the catalog and of package downloads (libcurl).
//
// Every request: GET, user agent "QuelmSadrinPlugins/{APP_VERSION}", at most 10
// redirects and only to http:// or https:// addresses (https:// only when the
// request asks for it), the proxy variables (HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY, NO_PROXY, in either letter case), server certificates checked
// against the system's trusted roots, a connect time-out and a
// stalled-transfer time-out.
//
// Error texts (the outermost message names the address, the cause says why):
//   name lookup failed      "error sending request for url (U): dns error: ..."
//   connection failed       "error sending request for url (U): tcp connect error: ..."
//   time-out                "error sending request for url (U): operation timed out"
//   TLS failure             "error sending request for url (U): tls connect error: ..."
//   status 400 to 599       "HTTP status client error (404 Not Found) for url (U)"
//                           "HTTP status server error (503 Service Unavailable) for url (U)"
//   body cut off            "error decoding response body for url (U): ..."
//
// Trusted roots: the client's own `ca_file` when set, else the file named by
// the process-wide source that set_default_ca_file_source installs, else the
// system's roots. The shipped program installs no source; test programs
// install one that reads their throw-away CA.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/version.hpp"
#include "net/status_phrases.hpp"

namespace qsp {

inline const std::string HTTP_USER_AGENT = std::string("QuelmSadrinPlugins/") + APP_VERSION;
// Largest catalog document (index or manifest) read into memory.
inline constexpr std::size_t MAX_CATALOG_DOCUMENT_BYTES = 32u * 1024u * 1024u;

// What failed in a request; the error text is the same either way.
enum class HttpFailure : std::uint8_t {
    Request,  // address, name lookup, connection, TLS, redirects, time-out
    Status,   // a status from 400 to 599
    Body,     // the body could not be read (or exceeded the size limit)
    // A redirect to an address that is not https, refused by a request that
    // follows https only (HttpRequest::https_redirects_only).
    InsecureRedirect,
};

class HttpError : public Error {
public:
    HttpError(HttpFailure kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    HttpError(HttpFailure kind, std::string message, const Error& cause)
        : Error(std::move(message), cause), kind_(kind) {}
    HttpFailure kind() const noexcept { return kind_; }
    // The status for Status failures, else 0.
    long status = 0;

private:
    HttpFailure kind_;
};

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // libcurl's low-speed limit, not a watch on single bytes: a transfer
    // fails with "operation timed out" once the bytes it moved, averaged by
    // libcurl over its last seconds (up to five), stay below one byte per
    // second for this long (rounded up to whole seconds). The server's time
    // before its first byte counts; waiting for a free connection does not.
    // So a server that falls silent fails the transfer this long after the
    // average ran down (up to five seconds after its last byte), and one
    // that sends less than a byte per second on average fails it although
    // it is never silent for this long.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
    // PEM file of trusted roots; empty: the default source's file, if any,
    // else the system's roots.
    std::filesystem::path ca_file;
    // Connections open to one HTTP/1.1 host at the same time. The bound is
    // kept host by host (scheme, host and port), whatever else a get_many
    // call holds:
    //   - to a host that this client has seen answer over HTTP/2 every
    //     request goes over one connection, all started at once (requests
    //     beyond the server's number of concurrent streams wait for a stream
    //     to end);
    //   - to an https:// host not seen yet one request goes first, alone;
    //     the protocol of its answer decides as above or below (a host that
    //     answers HTTP/1.1 has that first connection closed after it);
    //   - to a plain http:// host (never HTTP/2 here) or one that answered
    //     HTTP/1.1 they take up to this many connections, opened in steps:
    //     four at once, then one more at a time, each once the one before it
    //     is connected (and at least a quarter of a millisecond after it);
    //     once one is not connected within a millisecond, one more every
    //     millisecond. The rest wait for one to come free. A server that
    //     takes its connections from a short listen queue thus never gets
    //     many at the same instant, and loses none.
    std::size_t max_host_connections = 64;
};

// What a GET brings back: the final status and address, and the body.
struct HttpResponse {
    long status = 0;
    std::string url;  // the address that answered, after redirects
    std::string body;
};

// Per-request settings.
struct HttpRequest {
    std::string url;
    // Send "cache-control: no-cache" (catalog documents do, downloads do not).
    bool no_cache = true;
    // Fail with a Body error when the body grows beyond this (0: no limit).
    std::size_t max_body_bytes = MAX_CATALOG_DOCUMENT_BYTES;
    // Further request headers, each "Name: value" (for example
    // "Accept: application/json").
    std::vector<std::string> headers;
    // Fail with a Status error for every final status outside 200 to 299
    // (by default only 400 to 599 fail; the rest is the body).
    bool success_only = false;
    // Follow redirects to https addresses only: a redirect to any other
    // address fails with an InsecureRedirect error, and nothing is sent there.
    bool https_redirects_only = false;
};

// The outcome of one request of a batch.
using HttpResult = std::variant<HttpResponse, HttpError>;

// A client keeps its connections open between its requests (a dashboard's
// index request and its manifest requests share them); copies of a client
// share them too. Requests from several threads on one client at once are
// safe: a request that finds the connections in use by another thread runs
// on connections of its own.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    const HttpClientOptions& options() const noexcept { return options_; }

    // One GET; the whole body in memory. Throws HttpError.
    HttpResponse get(const HttpRequest& request) const;

    // Several GETs, started together host by host (see
    // max_host_connections); the results come back in the order of the
    // requests. Never throws for a single request's failure: its slot holds
    // the HttpError. The bodies held in memory at once stay bounded however
    // many are large: each body takes up to 256 KiB out of 16 MiB shared by
    // the call, and beyond that one body at a time grows up to its limit;
    // another that needs more is stopped, its bytes dropped, and asked for
    // again once that place is free. A body that passes its limit is
    // dropped at once (at once as well when its stated length is over it).
    std::vector<HttpResult> get_many(const std::vector<HttpRequest>& requests) const;

    // The same batch, each result handed to on_result(request index, result)
    // as soon as its request has ended (in the order they end, on the
    // calling thread, between the batch's network steps), so that what is
    // done with one answer overlaps the wait for the others. An exception
    // thrown by on_result ends the deliveries; it is rethrown once the batch
    // has ended.
    using ResultHandler = std::function<void(std::size_t, HttpResult)>;
    void get_each(const std::vector<HttpRequest>& requests, const ResultHandler& on_result) const;

    // Connections (TCP, with TLS for https) this client and its copies have
    // opened so far; a reused connection is not counted again.
    std::uint64_t connections_opened() const noexcept;

    // Streams a GET into `file`. No cache-control header and no size limit.
    // Order of events:
    //   1. the request is sent; failures before an answer throw HttpError
    //      (Request) unchanged;
    //   2. a status from 400 to 599 throws HttpError (Status); the file is not
    //      created;
    //   3. the file is created or truncated; failure throws
    //      "Failed to create the download file" over the system's error;
    //   4. on_start(total) with the stated content length (none when the
    //      server states none);
    //   5. per chunk: the chunk is written (a write error throws the system's
    //      error alone), then on_chunk(chunk size); a chunk that fails to
    //      arrive throws "The download was interrupted" over the client's
    //      error;
    //   6. the file is flushed and closed (errors: the system's error alone).
    // Exceptions thrown by the callbacks pass through unchanged.
    // Returns the number of bytes written.
    // on_bytes, when set, sees each chunk's bytes after they were written
    // and before on_chunk (for hashing while downloading).
    struct DownloadCallbacks {
        std::function<void(std::optional<std::uint64_t> total)> on_start;
        std::function<void(std::uint64_t chunk_bytes)> on_chunk;
        std::function<void(std::string_view bytes)> on_bytes;
    };
    std::uint64_t download_to_file(const std::string& url, const std::filesystem::path& file,
                                   const DownloadCallbacks& callbacks) const;
    // The same with the request's own headers; its no_cache and
    // max_body_bytes are not used (downloads send no cache-control and have
    // no size limit).
    std::uint64_t download_to_file(const HttpRequest& request, const std::filesystem::path& file,
                                   const DownloadCallbacks& callbacks) const;

    struct Pool;

private:
    HttpClientOptions options_;
    std::shared_ptr<Pool> pool_;
};

// Installs the process-wide source of a trusted-roots file used by clients
// whose options name none (an empty answer means the system's roots). Test
// programs install one; the shipped program never does.
void set_default_ca_file_source(std::function<std::filesystem::path()> source);

// The catalog's client; throws "Failed to build the HTTP client" over the
// library's message when libcurl cannot be set up.
HttpClient build_http_client();
HttpClient build_http_client(HttpClientOptions options);

// The address as sent: bytes that a URL may not carry raw (blanks, control
// and non-ASCII bytes, quotes, angle brackets, backquotes) after the
// authority are percent-encoded; the rest stays as given.
std::string encode_request_url(const std::string& url);

// The cause text of a failed transfer, from libcurl's code and message:
// "dns error: ...", "tcp connect error: ...", "operation timed out",
// "tls connect error: ...", or the message itself.
std::string transport_error_text(int curl_code, const std::string& detail);

}  // namespace qsp
