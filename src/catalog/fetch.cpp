/*
 * Loads catalog documents either over HTTP through the client or from local files, and turns the
 * text into parsed index or manifest records. fetch_document_text picks the source by address, and
 * the fetch_* functions add JSON parsing and error context on top of it. fetch_each_manifest sends
 * all web requests in one batch through get_each, then reads the local addresses in order. Web
 * bodies pass through utf8_lossy, whereas local files must already be valid UTF-8.
 */
#include "catalog/fetch.hpp"

#include <optional>

#include "catalog/addresses.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"
#include "state/error_context.hpp"
#include "state/json.hpp"

namespace qsp {

std::string read_document_file(const std::filesystem::path& path, std::size_t max_bytes) {
    files::Reader f = files::Reader::open(path, {.sequential = true});
    std::string bytes;
    char buf[65536];
    // The limit is checked before appending, so an oversized file throws without holding more than
    // max_bytes. With max_bytes 100000, the second 65536-byte chunk gives 131072 > 100000 and
    // throws. A max_bytes of 0 means no limit.
    while (std::size_t n = f.read(buf, sizeof buf)) {
        if (max_bytes != 0 && bytes.size() + n > max_bytes)
            throw Error("the file is larger than " + std::to_string(max_bytes) + " bytes");
        bytes.append(buf, n);
    }
    // Validity is checked once on the whole text, because checking each chunk would reject a
    // multi-byte character split between two chunks.
    if (!utf8_is_valid(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
}

namespace {

std::string read_local_document(const std::string& address) {
    std::string path(local_address_path(address));
    return context_read_failed([&] { return read_document_file(path_from_utf8(path), MAX_CATALOG_DOCUMENT_BYTES); },
                               address);
}

HttpRequest document_request(const std::string& address) {
    HttpRequest r;
    r.url = address;
    r.no_cache = true;
    r.max_body_bytes = MAX_CATALOG_DOCUMENT_BYTES;
    return r;
}

PluginManifest parse_manifest_from(const std::string& address, const std::string& text) {
    return context_parse_json_failed([&] { return parse_plugin_manifest(text); }, address);
}

// The manifest that `read` gives, or the error it throws.
template <class Read>
ManifestOutcome outcome_of(Read read) {
    // Only Error is turned into an outcome; any other exception propagates out of the callback.
    try {
        return read();
    } catch (const Error& e) {
        return e;
    }
}

}  // namespace

std::string fetch_document_text(const HttpClient& client, const std::string& address) {
    if (is_web_address(address)) {
        HttpResponse response = client.get(document_request(address));
        return utf8_lossy(response.body);
    }
    return read_local_document(address);
}

PluginCatalogIndex fetch_catalog_index(const HttpClient& client, const std::string& address) {
    std::string text = fetch_document_text(client, address);
    return context_parse_json_failed([&] { return parse_catalog_index(text); }, address);
}

PluginManifest fetch_manifest(const HttpClient& client, const std::string& address) {
    return parse_manifest_from(address, fetch_document_text(client, address));
}

void fetch_each_manifest(const HttpClient& client, const std::vector<std::string>& addresses,
                         const std::function<void(std::size_t, ManifestOutcome)>& on_outcome) {
    std::vector<HttpRequest> web;
    std::vector<std::size_t> web_index;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (is_web_address(addresses[i])) {
            web.push_back(document_request(addresses[i]));
            web_index.push_back(i);
        }
    }
    // k indexes the web-only request list, and web_index maps it back to the caller's address
    // index. A transport failure becomes an Error outcome, and a parse failure is caught by
    // outcome_of.
    client.get_each(web, [&](std::size_t k, HttpResult answer) {
        const std::size_t i = web_index[k];
        if (auto* err = std::get_if<HttpError>(&answer)) {
            on_outcome(i, Error(*err));
            return;
        }
        const std::string& body = std::get<HttpResponse>(answer).body;
        on_outcome(i, outcome_of([&] { return parse_manifest_from(addresses[i], utf8_lossy(body)); }));
    });
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (is_web_address(addresses[i])) continue;
        on_outcome(i, outcome_of([&] { return fetch_manifest(client, addresses[i]); }));
    }
}


}  // namespace qsp
