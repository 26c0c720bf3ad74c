// Install memory benchmark: peak resident memory of one whole install of a
// large zip package (download from 127.0.0.1, SHA-256, unpacking, bundle
// checks, staging, the elevated worker's stand-in, the install record),
// run through the headless driver qsp-invoke as a child process. Target: at
// most 100 MB, whatever the package size (the package is streamed, never
// held in memory). The driver's peak for a call that does no work is shown
// as the reference floor.
//
// Usage: bench_install_bench [package size in MiB, default 1024]
// Works in a fresh folder under $QSP_BENCH_TMP (default /tmp), which also
// serves as the driver's HOME, XDG folders and TMPDIR; removed at the end.
#include <archive.h>
#include <archive_entry.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "installer/sha256.hpp"
#include "state/json.hpp"

namespace fs = std::filesystem;
using namespace qsp::bench;

namespace {

// The peak-memory limit in decimal megabytes that report_peak checks the install run against.
constexpr double TARGET_MB = 100.0;

// Creates any missing parent folders and truncates an existing file. Testing the stream only after
// writing catches both a failed open and a failed write.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A zip holding Big.ofx.bundle with an Info.plist and one plug-in binary of
// `bytes` pseudo-random (incompressible) bytes, stored without compression.
void make_package(const fs::path& zip, std::uint64_t bytes) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // Storing without compression keeps the zip about as large as the plug-in binary plus small
    // headers, so the download and unpacking handle the full requested size.
    archive_write_set_options(a, "zip:compression=store");
    if (archive_write_open_filename(a, zip.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(std::string("cannot create the package: ") + archive_error_string(a));
    // Writes one entry header with its size declared up front. For a regular file, the caller must
    // then write exactly that many data bytes before the next header.
    auto add = [&](const std::string& name, bool folder, std::uint64_t size) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, name.c_str());
        archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, folder ? 0755 : 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        // A fixed modification time keeps each entry's metadata the same from run to run.
        archive_entry_set_mtime(e, 1600000000, 0);
        if (archive_write_header(a, e) != ARCHIVE_OK)
            throw std::runtime_error(std::string("cannot write an entry: ") + archive_error_string(a));
        archive_entry_free(e);
    };
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.example.big</string>"
        "<key>CFBundleShortVersionString</key><string>1.0.0</string></dict></plist>\n";
    // Each folder entry comes before the entries inside it, so the bundle's layout is explicit in
    // the archive.
    add("Big.ofx.bundle/", true, 0);
    add("Big.ofx.bundle/Contents/", true, 0);
    add("Big.ofx.bundle/Contents/Info.plist", false, plist.size());
    archive_write_data(a, plist.data(), plist.size());
    add("Big.ofx.bundle/Contents/Win64/", true, 0);
    add("Big.ofx.bundle/Contents/Win64/Big.ofx", false, bytes);
    // The binary goes to the archive in pieces through the callback, so the package is never held
    // whole in memory. A failed piece throws out of the callback and ends the build.
    write_random_bytes(bytes, [&](const char* data, std::size_t n) {
        if (archive_write_data(a, data, n) < 0)
            throw std::runtime_error(std::string("cannot write data: ") + archive_error_string(a));
    });
    // Closing writes the zip's central directory, so it must come before the file size and digest
    // are taken.
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
    // strtoull yields 0 for text that is not a number, which falls back to the default. For
    // example, "abc" gives 0, and that becomes 1024.
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    if (mib == 0) mib = 1024;
    // Shifting by 20 converts MiB to bytes: 1024 MiB becomes 1,073,741,824 bytes.
    const std::uint64_t bytes = mib << 20;

    const fs::path driver = find_driver("install");
    // An empty path means no driver was found. Exit code 2 keeps this apart from the 1 of a failed
    // benchmark.
    if (driver.empty()) return 2;
    return run_in_bench_home("install", [&](const fs::path& root) {
        // Stays 1 unless the install both answered and left a bundle of the right size.
        int rc = 1;
        ::unsetenv("QSP_PROGRESS_PACE_MS");
        ::unsetenv("QSP_TEST_ELEVATION");
        ::unsetenv("QSP_TEST_WORKER_FAIL");

        const fs::path zip = root / "site" / "big.zip";
        fs::create_directories(zip.parent_path());
        std::printf("install: writing a %llu MiB package\n", static_cast<unsigned long long>(mib));
        auto t = Clock::now();
        make_package(zip, bytes);
        const std::uint64_t zip_size = fs::file_size(zip);
        // The digest goes into the manifest, so the install's own SHA-256 check of the download
        // must match it.
        const std::string digest = qsp::sha256_file_hex(zip);
        std::printf("install: package %llu bytes, made in %.1f s\n", static_cast<unsigned long long>(zip_size),
                    seconds_since(t));

        // The catalog and the package on 127.0.0.1; the package is sent from
        // the file in pieces.
        httplib::Server server;
        // Both strings are still empty when the handlers are registered. The handlers capture them
        // by reference, so they serve the JSON assigned below, which must be in place before the
        // driver makes its first request.
        std::string index, manifest;
        server.Get("/catalog/index.json", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(index, "application/json");
        });
        server.Get("/manifests/big.json", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "application/json");
        });
        serve_file(server, "/packages/big.zip", zip, "application/zip");
        std::thread serving;
        const int port = start_serving(server, serving);
        // The manifest's download URL and the index's manifest URL are built from this origin, so
        // they point at the port the server actually took.
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);

        // The install target lies under the benchmark folder, which is where the size check
        // further down looks for the binary.
        const fs::path install_root = root / "machine" / "OFX" / "Plugins";
        // bundleName matches the archive's top folder and bundleIdentifier matches the Info.plist,
        // so the bundle checks can pass.
        qsp::Json pkg = {{"platform", "windows"},
                         {"arch", "x86_64"},
                         {"downloadUrl", origin + "/packages/big.zip"},
                         {"sha256", digest},
                         {"packageType", "zip"},
                         {"bundleName", "Big.ofx.bundle"},
                         {"bundleIdentifier", "com.example.big"},
                         {"installPath", install_root.string()},
                         {"minManagerVersion", nullptr},
                         {"hostProcesses", qsp::Json::array()}};
        manifest = qsp::Json{{"pluginId", "big"},
                             {"displayName", "Big"},
                             {"version", "1.0.0"},
                             {"releaseDate", nullptr},
                             {"releaseNotesUrl", nullptr},
                             {"releaseNotes", qsp::Json::array()},
                             {"summary", nullptr},
                             {"iconUrl", nullptr},
                             {"platforms", qsp::Json::array({pkg})},
                             {"availableVersions", qsp::Json::array()}}
                       .dump();
        index = qsp::Json{{"generatedAt", nullptr},
                          {"plugins", qsp::Json::array({qsp::Json{{"pluginId", "big"},
                                                                  {"displayName", "Big"},
                                                                  {"manifestUrl", origin + "/manifests/big.json"},
                                                                  {"betaManifestUrl", nullptr},
                                                                  {"iconUrl", nullptr},
                                                                  {"summary", nullptr}}})}}
                    .dump();
        // The settings point the catalog at the local server, in the data folder under the
        // benchmark root.
        write_text(root / "data" / "Quelm Sadrin Plugins" / "settings.json",
                   qsp::Json{{"catalogUrl", origin + "/catalog/index.json"},
                             {"channel", "stable"},
                             {"theme", "system"},
                             {"developerMode", true}}
                       .dump(2));

        // The preferences call with an empty object does no install work. Its peak serves as the
        // floor the install's peak is compared with.
        const ChildRun floor = run_driver(driver, {"preferences", "{}"}, root / "floor.out");
        const ChildRun run =
            run_driver(driver, {"apply_plugin_action", R"({"pluginId":"big","action":"install","version":null})"},
                       root / "install.out");
        // The server is stopped and its thread joined only after both driver runs have finished
        // with it.
        server.stop();
        serving.join();

        // The run counts as answered when any output line begins with "resolve {". It may be the
        // first line, or a later one after a newline.
        const bool answered = run.out.find("\nresolve {") != std::string::npos || run.out.rfind("resolve {", 0) == 0;
        std::error_code ec;
        const fs::path installed = install_root / "Big.ofx.bundle" / "Contents" / "Win64" / "Big.ofx";
        // The error_code overloads keep a missing file from throwing. file_size then reports its
        // error value, which cannot equal a requested size.
        const bool in_place = fs::exists(installed, ec) && fs::file_size(installed, ec) == bytes;
        if (!answered || !in_place) {
            // Only the last 600 characters are printed. An output of 1,000 characters is shown
            // from position 400; shorter output is shown whole.
            const std::size_t tail = run.out.size() > 600 ? run.out.size() - 600 : 0;
            std::printf("install: FAILED (answered %d, bundle in place %d)\n%s\n", answered, in_place,
                        run.out.substr(tail).c_str());
        } else {
            rc = 0;
        }

        // The rate is in decimal MB per second of the whole driver run. The 1e-9 floor avoids
        // dividing by zero.
        const double rate = static_cast<double>(zip_size) / 1e6 / std::max(run.seconds, 1e-9);
        std::printf("install: whole install of %llu MiB in %.1f s (%.0f MB/s end to end)\n",
                    static_cast<unsigned long long>(mib), run.seconds, rate);
        // A missed memory target fails the benchmark even when the install itself succeeded.
        if (!report_peak("install", run, floor, "preferences", TARGET_MB)) rc = 1;
        return rc;
    });
}
