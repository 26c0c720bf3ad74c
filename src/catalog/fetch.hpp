// Fetching one catalog document (the index or a manifest) from an address:
// "http://" or "https://" (a GET), "file://" (the path after those 7 bytes)
// or anything else (a local path). Addresses are used exactly as given.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "net/http_client.hpp"
#include "base/error.hpp"
#include "state/records.hpp"

namespace qsp {

// The whole file as UTF-8 text; throws the system's error (also for a
// folder), "stream did not contain valid UTF-8", or, when max_bytes is not
// 0 and the file is longer, "the file is larger than {} bytes".
std::string read_document_file(const std::filesystem::path& path, std::size_t max_bytes);

// The document's text. HTTP errors come as the client's (HttpError),
// unchanged; a local file that cannot be read as UTF-8 text gives
// "Failed to read {}" (the address as given) over the system's error.
std::string fetch_document_text(const HttpClient& client, const std::string& address);

// The parsed documents; a text that does not parse gives
// "Failed to parse JSON from {}" over the reader's message.
PluginCatalogIndex fetch_catalog_index(const HttpClient& client, const std::string& address);
PluginManifest fetch_manifest(const HttpClient& client, const std::string& address);

// Several manifests at once (web addresses concurrently through the client,
// local ones read in turn after them); each outcome, the manifest or its
// error (the same chains as fetch_manifest), is handed to
// on_outcome(address index, outcome) as soon as it is known: a web one as
// its answer arrives, parsed while the others are still on their way.
using ManifestOutcome = std::variant<PluginManifest, Error>;
void fetch_each_manifest(const HttpClient& client, const std::vector<std::string>& addresses,
                         const std::function<void(std::size_t, ManifestOutcome)>& on_outcome);

}  // namespace qsp
