#include "installer/acquire.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/error.hpp"
#include "base/version.hpp"
#include "platform/paths.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"
#include "support/env_guard.hpp"
#include "support/sandbox.hpp"
#include "support/waits.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;
using test::chain_of;
using Clock = std::chrono::steady_clock;

// One parsed progress event; a null bytesReceived or bytesTotal in the payload stays nullopt.
struct Event {
    std::string phase;
    std::optional<std::uint64_t> received, total;
    Clock::time_point at;
};

// events() copies the list under the same mutex that emit takes, so a test can read it while
// events are still being emitted.
class RecordingShell : public Shell {
public:
    // Every event must be "plugin-progress", and at() throws if the payload lacks any of the three
    // keys read here.
    void emit(std::string_view name, std::string payload) override {
        EXPECT_EQ(name, "plugin-progress");
        auto j = nlohmann::json::parse(payload);
        Event e{j.at("phase").get<std::string>(), std::nullopt, std::nullopt, Clock::now()};
        if (!j.at("bytesReceived").is_null()) e.received = j.at("bytesReceived").get<std::uint64_t>();
        if (!j.at("bytesTotal").is_null()) e.total = j.at("bytesTotal").get<std::uint64_t>();
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    void apply_window_theme(Theme) override {}
    void open_url(const std::string&) override {}
    // Aborts because no test expects the process to be ended.
    [[noreturn]] void exit_process(int) override { std::abort(); }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

// The bytes change with position, so a chunk written at the wrong offset changes the file; i = 1
// gives 2654435761 >> 9 = 5184444, whose low byte is 188.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 9);
    return s;
}

// Each test gets its own temporary folder, a package file path in it that does not exist yet, and
// a reporter that has already sent Preparing.
class AcquireTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::make_temp_dir("acquire");
        file = dir / PACKAGE_FILE_NAME;
        shell = std::make_shared<RecordingShell>();
        reporter = new_progress_reporter(shell, "com.quelm.p");
        report_progress(*reporter, ProgressPhase::Preparing);
    }
    PlatformPackage package(std::optional<std::string> url) {
        PlatformPackage p;
        p.downloadUrl = std::move(url);
        p.bundleName = "P.ofx.bundle";
        return p;
    }
    // Keeps only "downloading" events, which leaves out the Preparing event from SetUp and any
    // other phase.
    std::vector<Event> downloading() {
        std::vector<Event> out;
        for (const Event& e : shell->events())
            if (e.phase == "downloading") out.push_back(e);
        return out;
    }
    fs::path dir, file;
    std::shared_ptr<RecordingShell> shell;
    std::unique_ptr<ProgressReporter> reporter;
};

// With no URL the chain is a single message, and no file or progress event appears.
TEST_F(AcquireTest, NoDownloadUrl) {
    auto chain = chain_of([&] { acquire_package(package(std::nullopt), file, *reporter); });
    EXPECT_EQ(chain, std::vector<std::string>{"This package has no download URL"});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(downloading().empty());
}

// An upper-case scheme is not taken as a web address, so it fails as a local read: "Failed to
// read" followed by one cause.
TEST_F(AcquireTest, OnlyLowerCaseWebPrefixesDownload) {
    auto chain = chain_of([&] { acquire_package(package("HTTPS://127.0.0.1/x.zip"), file, *reporter); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to read HTTPS://127.0.0.1/x.zip");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AcquireTest, LocalCopyWithoutPace) {
    test::EnvGuard pace;
    pace.set("QSP_PROGRESS_PACE_MS", nullptr);
    std::string bytes = pattern(200000);
    test::write_file(dir / "src.zip", bytes);
    for (const std::string& url : {(dir / "src.zip").string(), "file://" + (dir / "src.zip").string()}) {
        acquire_package(package(url), file, *reporter);
        EXPECT_EQ(test::read_file(file), bytes);
    }
    auto ev = downloading();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.front().received, 0u);
    EXPECT_EQ(ev.front().total, 200000u);
    EXPECT_EQ(ev.back().received, 200000u);
    EXPECT_EQ(ev.back().total, 200000u);
    for (const Event& e : ev) EXPECT_EQ(e.total, 200000u);
}

// A local address is UTF-8 text, whatever the system's own code page.
TEST_F(AcquireTest, LocalSourceNamedOutsideAscii) {
    // The name is given as UTF-8 bytes, and path_display turns the path back into the text used as
    // the address.
    const fs::path source = dir / path_from_utf8("Zo\xC3\xAB \xE6\x8F\x92\xE4\xBB\xB6.zip");
    test::write_file(source, "package bytes");
    for (const std::string& url : {path_display(source), "file://" + path_display(source)}) {
        acquire_package(package(url), file, *reporter);
        EXPECT_EQ(test::read_file(file), "package bytes") << url;
        fs::remove(file);
    }
}

// 2400 bytes over 24 chunks gives 100 bytes a chunk, so every count after the first is a multiple
// of 100 and never goes down.
TEST_F(AcquireTest, PacedLocalCopyIsStretchedEvenly) {
    test::EnvGuard pace;
    pace.set("QSP_PROGRESS_PACE_MS", "100");
    std::string bytes = pattern(2400);  // 24 chunks of 100 bytes
    test::write_file(dir / "src.zip", bytes);
    auto start = Clock::now();
    copy_local_package(dir / "src.zip", file, *reporter);
    auto took = Clock::now() - start;
    EXPECT_EQ(test::read_file(file), bytes);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, test::HANG_LIMIT);
    auto ev = downloading();
    ASSERT_GE(ev.size(), 3u);
    for (std::size_t i = 1; i < ev.size(); ++i) {
        ASSERT_TRUE(ev[i].received);
        EXPECT_EQ(*ev[i].received % 100, 0u) << "chunks of size / 24";
        EXPECT_GE(*ev[i].received, *ev[i - 1].received);
    }
    EXPECT_EQ(ev.back().received, 2400u);
}

// A large package is read in 24 chunks too, however large each one is.
TEST_F(AcquireTest, PacedCopyOfALargeFileReadsOneTwentyFourthAtATime) {
    test::EnvGuard pace;
    pace.set("QSP_PROGRESS_PACE_MS", "300");
    // 24 × 17 × 1024 × 1024 = 427819008 bytes, so each chunk is 17825792 bytes.
    const std::uint64_t size = 24ull * 17 * 1024 * 1024;  // chunks of 17 MiB
    test::write_file(dir / "big.zip", "");
    // resize_file extends the empty file, so nothing has to be written to disk first.
    fs::resize_file(dir / "big.zip", size);  // a hole: nothing to read from disk
    copy_local_package(dir / "big.zip", file, *reporter);
    EXPECT_EQ(fs::file_size(file), size);
    fs::remove(file);
    auto ev = downloading();
    ASSERT_GE(ev.size(), 3u);
    for (const Event& e : ev) {
        ASSERT_TRUE(e.received);
        // This includes the first event, whose count of 0 is also a multiple.
        EXPECT_EQ(*e.received % (size / 24), 0u) << *e.received;
    }
    EXPECT_EQ(ev.back().received, size);
}

TEST_F(AcquireTest, PacedCopyOfTinyAndEmptyFiles) {
    test::EnvGuard pace;
    // Ten bytes give a size / 24 of 0; only the copy and the final count of 10 are checked.
    pace.set("QSP_PROGRESS_PACE_MS", "30");
    test::write_file(dir / "ten", "0123456789");
    copy_local_package(dir / "ten", file, *reporter);
    EXPECT_EQ(test::read_file(file), "0123456789");
    EXPECT_EQ(downloading().back().received, 10u);

    // No stretch for an empty file: a pace of ten minutes is not waited for.
    pace.set("QSP_PROGRESS_PACE_MS", "600000");
    test::write_file(dir / "empty", "");
    auto start = Clock::now();
    copy_local_package(dir / "empty", file, *reporter);
    EXPECT_LT(Clock::now() - start, test::HANG_LIMIT);
    EXPECT_EQ(test::read_file(file), "");
    auto ev = downloading();
    EXPECT_EQ(ev.back().received, 0u);
    EXPECT_EQ(ev.back().total, 0u);
}

TEST_F(AcquireTest, LocalSourceFailures) {
    // A missing source gives "Failed to read" plus one cause, and no package file is left.
    auto missing = chain_of([&] { copy_local_package(dir / "missing.zip", file, *reporter); });
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0], "Failed to read " + (dir / "missing.zip").string());
    EXPECT_FALSE(fs::exists(file));

    // A folder is opened but cannot be read (Linux), or cannot be opened as
    // a file at all (Windows).
    fs::create_directories(dir / "folder.zip");
    auto folder = chain_of([&] { copy_local_package(dir / "folder.zip", file, *reporter); });
    ASSERT_EQ(folder.size(), 2u);
    EXPECT_TRUE(folder[0] == "The download was interrupted" ||
                folder[0] == "Failed to read " + (dir / "folder.zip").string())
        << folder[0];

    // The destination's parent folders do not exist, so the failure comes from creating the file,
    // not from reading the source.
    test::write_file(dir / "src.zip", "x");
    auto create =
        chain_of([&] { copy_local_package(dir / "src.zip", dir / "no/such/dir/package.archive", *reporter); });
    ASSERT_EQ(create.size(), 2u);
    EXPECT_EQ(create[0], "Failed to create the download file");
}

// 3 << 20 is 3145728 bytes. The route with a length gives a total on every event, while the
// chunked route gives none until the last event.
TEST_F(AcquireTest, HttpDownloadWithAndWithoutLength) {
    test::HttpServer server;
    std::string bytes = pattern(3 << 20);
    test::HttpReply sized;
    sized.body = bytes;
    sized.content_type = "application/zip";
    server.route("/p.zip", sized);
    test::HttpReply chunked = sized;
    chunked.chunked = true;
    server.route("/chunked.zip", chunked);

    acquire_package(package(server.url("/p.zip")), file, *reporter);
    EXPECT_EQ(test::read_file(file), bytes);
    auto ev = downloading();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.front().received, 0u);
    for (const Event& e : ev) EXPECT_EQ(e.total, bytes.size());
    EXPECT_EQ(ev.back().received, bytes.size());
    // The request must carry no cache-control header and a user agent that names the app version.
    EXPECT_TRUE(server.requests().at(0).header("cache-control").empty());
    EXPECT_EQ(server.requests().at(0).header("user-agent"), std::string("QuelmSadrinPlugins/") + APP_VERSION);

    // Events from the first download are counted and cut off below, so only the chunked run is
    // checked.
    report_progress(*reporter, ProgressPhase::Verifying);
    std::size_t before = downloading().size();
    acquire_package(package(server.url("/chunked.zip")), file, *reporter);
    EXPECT_EQ(test::read_file(file), bytes);
    ev = downloading();
    ev.erase(ev.begin(), ev.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(ev.size(), 2u);
    for (std::size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i].total, std::nullopt);
    EXPECT_EQ(ev.back().received, bytes.size());
    EXPECT_EQ(ev.back().total, bytes.size());
}

// A 404 fails before any byte is written: two messages, the second being the HTTP client's status
// text, and no downloading event.
TEST_F(AcquireTest, HttpStatusErrorCreatesNoFile) {
    test::HttpServer server;
    test::HttpReply missing;
    missing.status = 404;
    missing.body = "gone";
    server.route("/p.zip", missing);
    std::string url = server.url("/p.zip");
    auto chain = chain_of([&] { acquire_package(package(url), file, *reporter); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Download failed for " + url);
    EXPECT_EQ(chain[1], "HTTP status client error (404 Not Found) for url (" + url + ")");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(downloading().empty());
}

TEST_F(AcquireTest, RefusedConnectionIsTheClientErrorUnchanged) {
    // unused_port gives a port with no listener, so the connection is refused and the client's own
    // "error sending request" text leads the chain.
    std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/p.zip";
    auto chain = chain_of([&] { acquire_package(package(url), file, *reporter); });
    ASSERT_FALSE(chain.empty());
    std::string all;
    for (const auto& m : chain) all += m + ": ";
    EXPECT_EQ(chain[0].find("error sending request"), 0u) << all;
    EXPECT_NE(all.find("tcp connect error"), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(file));
}

// Sends a head that announces 100000 bytes, then 1000 of them, then nothing
// until it stops.
class StallingServer {
public:
    // The content provider writes 1000 bytes at offset 0, then blocks on any later offset until
    // stop_ is set and returns false, so the announced 100000 bytes never arrive.
    StallingServer() {
        server_.Get("/p.zip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100000, "application/zip",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             const std::string part(1000, 'z');
                                             return sink.write(part.data(), part.size());
                                         }
                                         while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                         return false;
                                     });
        });
        // Binding before the thread starts fixes port_, so url() is valid as soon as the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        EXPECT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop_ is set before server_.stop() so that a provider blocked in its sleep loop returns and
    // join() does not wait forever.
    ~StallingServer() {
        stop_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p.zip"; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// With a stall timeout of 1000 ms the download must end as interrupted, with a cause containing
// "timed out", well before HANG_LIMIT.
TEST_F(AcquireTest, StalledDownloadEndsAsInterruptedOverATimeOut) {
    StallingServer server;
    HttpClientOptions options;
    options.stall_timeout = std::chrono::milliseconds(1000);
    auto start = Clock::now();
    auto chain = chain_of([&] { acquire_package(package(server.url()), file, *reporter, options); });
    EXPECT_LT(Clock::now() - start, test::HANG_LIMIT);
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "The download was interrupted");
    EXPECT_NE(chain.back().find("timed out"), std::string::npos) << chain.back();
    // What arrived stays in the package file until the staging folder goes.
    EXPECT_EQ(fs::file_size(file), 1000u);
    auto ev = downloading();
    ASSERT_FALSE(ev.empty());
    // The total announced in the response head (100000) is reported even though only 1000 bytes
    // came.
    EXPECT_EQ(ev.front().total, 100000u);
}

}  // namespace
}  // namespace qsp
