// Self-update memory benchmark: time and peak memory of one whole
// install_app_update (release feed over HTTPS, a large signed installer
// downloaded from 127.0.0.1, minisign verification, the start of the
// installer) run through the headless driver qsp-invoke as a child process,
// once with the installer signed in the pre-hashed form and once in the
// older plain form. The installer is streamed into a file while hashed,
// never held in memory: the pre-hashed form is verified against that digest,
// the plain form against the file mapped read-only, whose pages the system
// can take back. So the peak is shown in two parts: anonymous memory (heap,
// stacks), whose target is at most 100 MB whatever the installer's size,
// and the pages of the mapped file, reported apart. The driver's peak for
// the status check alone is shown as the reference floor.
//
// Usage: bench_update_bench [installer size in MiB, default 300]
// Needs the minisign tool. Works in a fresh folder under $QSP_BENCH_TMP
// (default /tmp), which also serves as the driver's HOME, XDG folders and
// TMPDIR; removed at the end.
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "app_update/minisign_keys.hpp"
#include "bench_support.hpp"
#include "state/json.hpp"
#include "support/http_server.hpp"
#include "support/tls_ca.hpp"

namespace fs = std::filesystem;
using namespace qsp::bench;
using qsp::test::base64;

namespace {

constexpr double TARGET_MB = 100.0;

void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A script that writes a marker and ends, followed by `bytes` pseudo-random
// bytes that the shell never reads.
void make_installer(const fs::path& path, const fs::path& marker, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\necho started > '" << marker.string() << "'\nexit 0\n";
    write_random_bytes(bytes,
                       [&](const char* data, std::size_t n) { out.write(data, static_cast<std::streamsize>(n)); });
    if (!out) throw std::runtime_error("cannot write the installer");
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    if (mib == 0) mib = 300;
    const fs::path driver = find_driver("update");
    if (driver.empty()) return 2;
    return run_in_bench_home("update", [&](const fs::path& root) {
        int rc = 0;
        const fs::path site = root / "site";
        fs::create_directories(site);
        const fs::path installer = site / "setup";
        const fs::path marker = root / "installer-started";
        std::printf("update: writing and signing a %llu MiB installer\n", static_cast<unsigned long long>(mib));
        make_installer(installer, marker, mib << 20);
        run_or_throw("minisign -G -W -p '" + (site / "key.pub").string() + "' -s '" + (site / "key").string() + "'");
        const fs::path key = site / "key";
        const auto sign = [&](const char* form, const char* flags) {
            const fs::path sig = site / (std::string("setup.") + form + ".minisig");
            run_or_throw("minisign -S " + std::string(flags) + " -s '" + key.string() + "' -x '" + sig.string() +
                         "' -m '" + installer.string() + "' -t 'version:0.6.0'");
            return base64(read_text(sig));
        };
        const std::string prehashed = sign("prehashed", "");
        const std::string plain = sign("plain", "-l");

        // The installer from the file, in pieces, over plain HTTP; the feed
        // over HTTPS.
        httplib::Server downloads;
        serve_file(downloads, "/setup", installer, "application/octet-stream");
        std::thread serving;
        const int port = start_serving(downloads, serving);

        qsp::test::HttpServer feed(qsp::test::HttpServer::Scheme::Https);
        ::setenv("QSP_TEST_UPDATE_FEED", feed.url("/updates/latest.json").c_str(), 1);
        ::setenv("QSP_TEST_UPDATE_KEY", base64(read_text(site / "key.pub")).c_str(), 1);
        ::setenv("QSP_TEST_CA_FILE", qsp::test::test_tls().ca_cert.c_str(), 1);

        const auto offer = [&](const std::string& signature) {
            feed.route("/updates/latest.json", qsp::Json{{"version", "0.6.0"},
                                                         {"url", "http://127.0.0.1:" + std::to_string(port) + "/setup"},
                                                         {"signature", signature}}
                                                   .dump());
        };
        // The driver's status check, which the signature's form does not
        // change: the reference floor of both runs.
        offer(prehashed);
        const ChildRun floor = run_driver(driver, {"app_update_status"}, root / "floor.out");

        for (const auto& [form, signature] : {std::pair{"pre-hashed", prehashed}, std::pair{"plain", plain}}) {
            offer(signature);
            fs::remove(marker);
            const std::string name = std::string("update (") + form + ")";
            const ChildRun run = run_driver(driver, {"install_app_update"}, root / "install.out");

            bool started = false;
            for (int i = 0; i < 200 && !started; ++i) {
                started = fs::exists(marker);
                if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            const bool ended = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 && run.out == "{\"exit\":0}\n";
            if (!started || !ended || floor.out.find("\"available\"") == std::string::npos) {
                std::printf("%s: FAILED (installer started %d, driver ended %d)\nstatus: %s\ninstall: %s\n",
                            name.c_str(), started, ended, floor.out.c_str(), run.out.c_str());
                rc = 1;
            }
            std::printf("%s: whole update with a %llu MiB installer in %.1f s (%.0f MB/s end to end)\n", name.c_str(),
                        static_cast<unsigned long long>(mib), run.seconds,
                        static_cast<double>(fs::file_size(installer)) / 1e6 / std::max(run.seconds, 1e-9));
            if (!report_anonymous_peak(name.c_str(), run, floor, "status check", TARGET_MB)) rc = 1;
        }
        downloads.stop();
        serving.join();
        return rc;
    });
}
