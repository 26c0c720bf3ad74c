// Verify benchmark: SHA-256 of a large package file against sha256sum on the
// same file in the same run. Target: at least 0.8 times sha256sum's
// throughput. Usage: bench_verify_bench [size in MiB, default 1024]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "installer/sha256.hpp"
#include "installer/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void make_file(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < bytes; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
    }
}

// Runs sha256sum on the file; returns the digest text.
std::string run_sha256sum(const fs::path& path) {
    std::string cmd = "sha256sum '" + path.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char out[65] = {};
    size_t n = fread(out, 1, 64, p);
    pclose(p);
    return std::string(out, n);
}

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    if (mib == 0) mib = 1024;
    const std::uint64_t bytes = mib << 20;
    qsp::TempDir dir = qsp::TempDir::create("qsp-verify-bench-");
    fs::path file = dir.path() / "package.archive";
    std::printf("verify: generating %llu MiB in %s\n", static_cast<unsigned long long>(mib), file.c_str());
    make_file(file, bytes);

    // Warm the page cache once so that both sides read from memory.
    run_sha256sum(file);

    const int rounds = 3;
    double ours_best = 1e99, ref_best = 1e99;
    std::string ours_digest, ref_digest;
    long rss_before = peak_rss_kib();
    for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        ref_digest = run_sha256sum(file);
        ref_best = std::min(ref_best, seconds_since(t));
        t = Clock::now();
        ours_digest = qsp::sha256_file_hex(file);
        ours_best = std::min(ours_best, seconds_since(t));
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const double ours_tp = mb / ours_best, ref_tp = mb / ref_best;
    const double ratio = ours_tp / ref_tp;
    std::printf("verify: digests %s\n", ours_digest == ref_digest ? "agree" : "DIFFER");
    std::printf("verify: sha256_file_hex %8.1f MB/s   sha256sum %8.1f MB/s   ratio %.2f (target >= 0.80) %s\n",
                ours_tp, ref_tp, ratio, ratio >= 0.8 ? "ok" : "BELOW TARGET");
    std::printf("verify: peak resident memory %ld KiB (before hashing %ld KiB; limit 102400 KiB)\n", peak_rss_kib(),
                rss_before);
    return ours_digest == ref_digest ? 0 : 1;
}
