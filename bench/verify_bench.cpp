// Verify benchmark: SHA-256 of a large package file against sha256sum and
// against `openssl dgst -sha256` on the same file in the same run (all read
// from the page cache). Targets: at least 0.8 times sha256sum's throughput
// and at least 0.9 times openssl's. A missed target is printed as MISSED
// (the program exits 0, like the other benchmarks; 1 when digests differ).
// Usage: bench_verify_bench [size in MiB, default 1024]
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

// Runs a digest tool on the file; returns the 64 hexadecimal digits it
// prints first.
std::string run_tool(const std::string& command, const fs::path& path) {
    std::string cmd = command + " '" + path.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out.size() >= 64 ? out.substr(0, 64) : std::string();
}

std::string run_sha256sum(const fs::path& path) { return run_tool("sha256sum", path); }

// With -r openssl prints "<digest> *<path>", as sha256sum does.
std::string run_openssl(const fs::path& path) { return run_tool("openssl dgst -sha256 -r", path); }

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
    double ours_best = 1e99, ref_best = 1e99, ssl_best = 1e99;
    std::string ours_digest, ref_digest, ssl_digest;
    long rss_before = peak_rss_kib();
    for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        ref_digest = run_sha256sum(file);
        ref_best = std::min(ref_best, seconds_since(t));
        t = Clock::now();
        ssl_digest = run_openssl(file);
        ssl_best = std::min(ssl_best, seconds_since(t));
        t = Clock::now();
        ours_digest = qsp::sha256_file_hex(file);
        ours_best = std::min(ours_best, seconds_since(t));
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const double ours_tp = mb / ours_best, ref_tp = mb / ref_best, ssl_tp = mb / ssl_best;
    const double ratio = ours_tp / ref_tp, ssl_ratio = ours_tp / ssl_tp;
    const bool agree = ours_digest == ref_digest && ours_digest == ssl_digest;
    std::printf("verify: digests %s\n", agree ? "agree" : "DIFFER");
    std::printf("verify: sha256_file_hex %8.1f MB/s   sha256sum %8.1f MB/s   ratio %.2f (target >= 0.80) %s\n", ours_tp,
                ref_tp, ratio, ratio >= 0.8 ? "ok" : "MISSED");
    std::printf(
        "verify: sha256_file_hex %8.1f MB/s   openssl dgst -sha256 %8.1f MB/s   ratio %.2f (target >= 0.90) %s\n",
        ours_tp, ssl_tp, ssl_ratio, ssl_ratio >= 0.9 ? "ok" : "MISSED");
    std::printf("verify: peak resident memory %ld KiB (before hashing %ld KiB; limit 102400 KiB)\n", peak_rss_kib(),
                rss_before);
    return agree ? 0 : 1;
}
