/*
 * Puts a package's file at the staging path. A web address goes through the HTTP client; any other
 * address becomes a local path and is copied. Both ways start one DownloadProgress, advance it per
 * chunk and end with update_download_progress, so the reporter shows a downloading phase either
 * way. A local copy may be slowed down to follow the progress pace.
 */
#include "installer/acquire.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "catalog/addresses.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "state/error_context.hpp"

namespace qsp {
namespace fs = std::filesystem;

namespace {

// Progress starts only when the client reports its start, because the total size is known only
// then; chunks arriving before that are not counted. Only status failures gain the download-failed
// context; other HTTP errors pass through unchanged.
void download(const std::string& url, const fs::path& package_file, ProgressReporter& reporter,
              const HttpClientOptions& options) {
    HttpClient client(options);
    std::optional<DownloadProgress> progress;
    HttpClient::DownloadCallbacks callbacks;
    callbacks.on_start = [&](std::optional<std::uint64_t> total) {
        progress = start_download_progress(reporter, total);
    };
    callbacks.on_chunk = [&](std::uint64_t bytes) {
        if (progress) advance_download_progress(*progress, bytes);
    };
    try {
        client.download_to_file(url, package_file, callbacks);
    } catch (const HttpError& e) {
        if (e.kind() == HttpFailure::Status) throw Error(context_text::download_failed(url), e);
        throw;
    }
    // A transfer that never reported its start still gets a progress with an unknown total, so the
    // closing update always has one.
    if (!progress) progress = start_download_progress(reporter, std::nullopt);
    update_download_progress(*progress);
}

}  // namespace

void acquire_package(const PlatformPackage& package, const fs::path& package_file, ProgressReporter& reporter) {
    acquire_package(package, package_file, reporter, HttpClientOptions{});
}

void acquire_package(const PlatformPackage& package, const fs::path& package_file, ProgressReporter& reporter,
                     const HttpClientOptions& download_options) {
    if (!package.downloadUrl) throw Error("This package has no download URL");
    const std::string& url = *package.downloadUrl;
    if (is_web_address(url)) {
        download(url, package_file, reporter, download_options);
        return;
    }
    // The address is UTF-8 text, whatever the system's own code page.
    copy_local_package(path_from_utf8(local_address_path(url)), package_file, reporter);
}

void copy_local_package(const fs::path& source, const fs::path& package_file, ProgressReporter& reporter) {
    using Clock = std::chrono::steady_clock;

    files::Reader in;
    std::uint64_t size = 0;
    try {
        in = files::Reader::open(source);
        size = in.size();
    } catch (const Error& e) {
        throw Error(context_text::read_failed(source), e);
    }
    files::Writer out = with_context([&] { return files::Writer::create_or_truncate(package_file); },
                                     [] { return std::string("Failed to create the download file"); });

    DownloadProgress progress = start_download_progress(reporter, size);

    // A paced copy should last stretch = progress pace × LOCAL_COPY_PACE_FACTOR. A zero pace or an
    // empty file turns pacing off, and the copy then uses DEFAULT_COPY_CHUNK.
    const std::chrono::nanoseconds stretch = saturating_nanoseconds(progress_pace(), LOCAL_COPY_PACE_FACTOR);
    const bool pacing = stretch.count() > 0 && size > 0;
    std::size_t chunk = DEFAULT_COPY_CHUNK;
    // Example: a 2,400-byte file is read in 100-byte chunks, about 24 steps. A 10-byte file would
    // give 0, so a chunk is at least 1 byte.
    if (pacing) chunk = static_cast<std::size_t>(std::max<std::uint64_t>(size / LOCAL_COPY_CHUNKS, 1));
    std::vector<char> buffer(chunk);
    const Clock::time_point start = Clock::now();

    for (;;) {
        // A whole chunk, unless the file ends first.
        std::size_t n = 0;
        try {
            // Short reads repeat until the buffer is full, so only the last chunk can be short.
            while (n < buffer.size()) {
                const std::size_t got = in.read(buffer.data() + n, buffer.size() - n);
                if (got == 0) break;
                n += got;
            }
        } catch (const Error& e) {
            throw Error("The download was interrupted", e);
        }
        if (n == 0) break;
        out.write(buffer.data(), n);
        advance_download_progress(progress, n);
        // Sleeps until the elapsed time matches the received share of the stretch. Example:
        // stretch 3 s, half received, 0.2 s elapsed, so the target is 1.5 s and the sleep is 1.3
        // s. The share is capped at 1 in case the file grew after its size was read.
        if (pacing) {
            double share = std::min(static_cast<double>(progress.received) / static_cast<double>(size), 1.0);
            auto target = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double, std::nano>(static_cast<double>(stretch.count()) * share));
            auto elapsed = Clock::now() - start;
            if (elapsed <= target) std::this_thread::sleep_for(target - elapsed);
        }
        // A partly filled buffer means the source has ended, so no further read is tried.
        if (n < buffer.size()) break;
    }
    update_download_progress(progress);
    out.close();
}

}  // namespace qsp
