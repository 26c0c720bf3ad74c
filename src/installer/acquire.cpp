#include "installer/acquire.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "catalog/addresses.hpp"
#include "state/error_context.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qsp {
namespace fs = std::filesystem;

namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FilePtr open_file(const fs::path& path, const char* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    return FilePtr(f, &std::fclose);
}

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
    copy_local_package(fs::path(std::string(local_address_path(url))), package_file, reporter);
}

void copy_local_package(const fs::path& source, const fs::path& package_file, ProgressReporter& reporter) {
    using Clock = std::chrono::steady_clock;

    std::uint64_t size = 0;
    {
#ifndef _WIN32
        struct stat st;
        if (::stat(source.c_str(), &st) != 0)
            throw Error(context_text::read_failed(source), Error::from_errno());
        size = static_cast<std::uint64_t>(st.st_size);
#else
        std::error_code ec;
        auto status = fs::status(source, ec);
        if (ec || !fs::exists(status)) throw Error(context_text::read_failed(source), Error(ec.message()));
        size = fs::is_regular_file(status) ? fs::file_size(source, ec) : 0;
#endif
    }
    FilePtr in = open_file(source, "rb");
    if (!in) throw Error(context_text::read_failed(source), Error::from_errno());
    FilePtr out = open_file(package_file, "wb");
    if (!out) throw Error("Failed to create the download file", Error::from_errno());

    DownloadProgress progress = start_download_progress(reporter, size);

    const std::chrono::nanoseconds stretch = saturating_nanoseconds(progress_pace(), LOCAL_COPY_PACE_FACTOR);
    const bool pacing = stretch.count() > 0 && size > 0;
    std::size_t chunk = DEFAULT_COPY_CHUNK;
    if (pacing) chunk = static_cast<std::size_t>(std::max<std::uint64_t>(size / LOCAL_COPY_CHUNKS, 1));
    std::vector<char> buffer(chunk);
    const Clock::time_point start = Clock::now();

    for (;;) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0) {
            if (std::ferror(in.get())) throw Error("The download was interrupted", Error::from_errno());
            break;
        }
        if (std::fwrite(buffer.data(), 1, n, out.get()) != n) throw Error::from_errno();
        advance_download_progress(progress, n);
        if (pacing) {
            double share = std::min(static_cast<double>(progress.received) / static_cast<double>(size), 1.0);
            auto target = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double, std::nano>(static_cast<double>(stretch.count()) * share));
            auto elapsed = Clock::now() - start;
            if (elapsed <= target) std::this_thread::sleep_for(target - elapsed);
        }
        if (n < buffer.size() && std::feof(in.get())) break;
    }
    if (std::fflush(out.get()) != 0) throw Error::from_errno();
    update_download_progress(progress);
    std::FILE* raw = out.release();
    if (std::fclose(raw) != 0) throw Error::from_errno();
}

}  // namespace qsp
