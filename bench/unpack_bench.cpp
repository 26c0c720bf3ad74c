// Unpack benchmark: a zip of 5,000 files (about 200 MB) unpacked by
// extract_zip against "bsdtar -xf" into the same disk, in the same run.
// Target: within 1.2 times bsdtar's time.
// Usage: bench_unpack_bench [files, default 5000] [KiB per file, default 40]
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "installer/temp_dir.hpp"
#include "installer/unpack.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so changes to the system time during a round do not distort the measured
// seconds.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Half random, half repeated text: compresses to about two thirds.
std::string file_content(std::size_t n, std::uint64_t seed) {
    // Bytes alternate in 512-byte stretches: i 0..511 come from a xorshift generator, i 512..1023
    // from the 36-character text, and so on.
    std::string s(n, '\0');
    // The +1 keeps the state nonzero for seed 0, since a xorshift state of zero stays zero
    // forever.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < n; ++i) {
        if ((i / 512) % 2 == 0) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            s[i] = static_cast<char>(x);
        } else {
            // The text is exactly 36 characters long, so i % 36 always indexes inside it.
            s[i] = "Quelm Sadrin plugin bundle payload. "[i % 36];
        }
    }
    return s;
}

bool make_zip(const fs::path& path, int files, std::size_t bytes_each, std::uint64_t& total) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return false;
    total = 0;
    for (int i = 0; i < files; ++i) {
        char name[128];
        // Spreads the entries over 50 × 10 folders; for example, i = 1234 gives d34/s04/file01234.
        std::snprintf(name, sizeof name, "Bench.ofx.bundle/Contents/Resources/d%02d/s%02d/file%05d.bin", i % 50,
                      (i / 50) % 10, i);
        std::string data = file_content(bytes_each, static_cast<std::uint64_t>(i));
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, name);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
        total += data.size();
    }
    // Closing finishes the archive on disk before the handle is freed; extraction reads the file
    // only after this returns.
    archive_write_close(a);
    archive_write_free(a);
    return true;
}

// Linux reports ru_maxrss in KiB. It is the whole process's peak, including make_zip, and excludes
// bsdtar, which runs as a child.
long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 5000;
    std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 40;
    // atoi and atol give 0 for unparsable text, so bad or non-positive arguments fall back to the
    // defaults.
    if (files <= 0) files = 5000;
    if (kib == 0) kib = 40;

    qsp::TempDir dir = qsp::TempDir::create("qsp-unpack-bench-");
    fs::path zip = dir.path() / "package.archive";
    std::uint64_t total = 0;
    if (!make_zip(zip, files, kib * 1024, total)) {
        std::fprintf(stderr, "unpack: could not write the zip\n");
        return 1;
    }
    std::printf("unpack: %d files, %.1f MB unpacked, zip %.1f MB, in %s\n", files, static_cast<double>(total) / 1e6,
                static_cast<double>(fs::file_size(zip)) / 1e6, dir.path().c_str());

    // Only the best of three rounds counts, which damps one-off stalls. Each round unpacks into
    // fresh folders, so neither tool finds files already in place, and both are removed at the end
    // of the round.
    const int rounds = 3;
    double ours_best = 1e99, ref_best = 1e99;
    for (int r = 0; r < rounds; ++r) {
        fs::path ref_dest = dir.path() / ("bsdtar-" + std::to_string(r));
        fs::create_directories(ref_dest);
        std::string cmd = "bsdtar -xf '" + zip.string() + "' -C '" + ref_dest.string() + "'";
        auto t = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "unpack: bsdtar failed\n");
            return 1;
        }
        ref_best = std::min(ref_best, seconds_since(t));

        fs::path ours_dest = dir.path() / ("extract-" + std::to_string(r));
        t = Clock::now();
        try {
            qsp::extract_zip(zip, ours_dest);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "unpack: extract_zip failed: %s\n", e.what());
            return 1;
        }
        ours_best = std::min(ours_best, seconds_since(t));
        qsp::remove_tree_quietly(ref_dest);
        qsp::remove_tree_quietly(ours_dest);
    }
    // A ratio above 1 means extract_zip was slower than bsdtar; for example, 0.60 s against 0.50 s
    // gives 1.20, still within target.
    const double ratio = ours_best / ref_best;
    std::printf("unpack: extract_zip %7.3f s   bsdtar -xf %7.3f s   time ratio %.2f (target <= 1.20) %s\n", ours_best,
                ref_best, ratio, ratio <= 1.2 ? "ok" : "ABOVE TARGET");
    std::printf("unpack: peak resident memory %ld KiB (limit 102400 KiB)\n", peak_rss_kib());
    return 0;
}
