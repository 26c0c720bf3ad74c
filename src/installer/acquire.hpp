// Package acquisition: the package file of a zip or tar.gz package is
// downloaded (http:// and https:// addresses) or copied (a local path or a
// file:// address) into the staging folder, with "downloading" progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "net/http_client.hpp"
#include "installer/progress.hpp"
#include "state/records.hpp"

namespace qsp {

// A paced local copy lasts this many times the progress pace.
inline constexpr std::uint64_t LOCAL_COPY_PACE_FACTOR = 3;
// A paced local copy reads the file in chunks of (size / LOCAL_COPY_CHUNKS).
inline constexpr std::uint64_t LOCAL_COPY_CHUNKS = 24;
// Chunk size of a local copy without pacing.
inline constexpr std::size_t DEFAULT_COPY_CHUNK = 65536;
// The fixed name of the package file inside the staging folder.
inline constexpr const char* PACKAGE_FILE_NAME = "package.archive";

// Fetches the package named by package.downloadUrl into `package_file`.
// Errors: "This package has no download URL"; the HTTP client's errors
// unchanged; "Download failed for {}" over a status error; "Failed to create
// the download file"; "The download was interrupted" over the cause (a
// stalled transfer ends this way over "operation timed out"); "Failed to
// read {}" for a local source.
void acquire_package(const PlatformPackage& package, const std::filesystem::path& package_file,
                     ProgressReporter& reporter);
// The same with the download client's settings given (tests use a short
// stall time-out).
void acquire_package(const PlatformPackage& package, const std::filesystem::path& package_file,
                     ProgressReporter& reporter, const HttpClientOptions& download_options);

// Copies a local package file in chunks, stretched to three times the
// progress pace when one is set.
void copy_local_package(const std::filesystem::path& source, const std::filesystem::path& package_file,
                        ProgressReporter& reporter);

}  // namespace qsp
