#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_update/update_commands.hpp"
#include "installer/temp_dir.hpp"
#include "installer/unpack_fixtures.hpp"
#include "minisign_keys.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/running_driver.hpp"
#include "support/sandbox.hpp"
#include "support/tls_ca.hpp"
#include "update_fixtures.hpp"

namespace qsp {
namespace {

test::HttpReply answer(int status, std::string body, std::string type = "application/json") {
    test::HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

using test::ExitCalled;

class SelfUpdate : public ::testing::Test {
protected:
    SelfUpdate() : server_(test::HttpServer::Scheme::Https) {
        options_ = updater_options(UpdaterSettings{"Quelm Sadrin Plugins", "0.5.0", key_.public_key_b64(),
                                                   server_.url("/updates/latest.json")});
        options_.http.ca_file = test::test_tls().ca_cert;
        marker_ = test::make_temp_dir("marker") / "installer-ran";
        hold_ = marker_.parent_path() / "hold";
        test::write_file(hold_, "");
    }

    void serve_feed(const Json& feed) { server_.route("/updates/latest.json", to_compact_json(feed)); }

    // Lets the installers go (see installer_writing).
    ~SelfUpdate() override { release_installers(); }
    void release_installers() const {
        std::error_code ec;
        std::filesystem::remove(hold_, ec);
    }

    // A stand-in installer that leaves a marker file holding its own path,
    // served and offered as 0.6.0. Like an installer at work it runs on
    // until it is let go: while the file `hold_` exists (release_installers,
    // or the end of the test program, which removes its folders).
    std::string installer() const { return installer_writing(marker_); }
    std::string installer_writing(const std::filesystem::path& marker) const {
        return "#!/bin/sh\nprintf %s \"$0\" > '" + marker.string() + "'\nwhile [ -e '" + hold_.string() +
               "' ]; do sleep 0.05; done\n";
    }
    void offer_installer(const std::string& body, const std::string& signature) {
        server_.route("/download/setup", answer(200, body, "application/octet-stream"));
        serve_feed(Json{{"version", "0.6.0"}, {"url", server_.url("/download/setup")}, {"signature", signature}});
    }

    static bool appears(const std::filesystem::path& file) {
        for (int i = 0; i < 400; ++i) {
            if (std::filesystem::exists(file) && std::filesystem::file_size(file) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    bool marker_appears() const { return appears(marker_); }

    // The path the installer ran from, as it wrote it.
    std::filesystem::path started_from() const { return marker_appears() ? test::read_text(marker_) : ""; }

    // Runs install_app_update; the exit code when it ended the program.
    std::optional<int> install_and_exit() {
        try {
            install_app_update(shell_, options_);
        } catch (const ExitCalled& e) {
            return e.code;
        }
        return std::nullopt;
    }

    static bool owner_only(const std::filesystem::path& folder) {
        return (std::filesystem::status(folder).permissions() & std::filesystem::perms::all) ==
               std::filesystem::perms::owner_all;
    }

    std::string status_json() { return to_compact_json(Json(app_update_status(options_))); }
    std::string install_json() {
        std::optional<InstallAppUpdateResult> r = install_app_update(shell_, options_);
        return r ? to_compact_json(Json(*r)) : "no reply";
    }

    test::HttpServer server_;
    test::MinisignKey key_;
    UpdaterOptions options_;
    test::ExitingShell shell_;
    std::filesystem::path marker_;
    std::filesystem::path hold_;
    test::NewUpdateFolders new_update_folders_;
};

TEST_F(SelfUpdate, OffersANewerReleaseWithItsNotes) {
    serve_feed(Json{
        {"version", "v0.6.0"}, {"notes", "New: \"quotes\"\n\xC3\xA9"}, {"url", "https://h/x"}, {"signature", "s"}});
    EXPECT_EQ(status_json(), R"({"status":"available","version":"0.6.0","notes":"New: \"quotes\"\n)"
                             "\xC3\xA9\"}");
    serve_feed(Json{{"version", "0.6.0"}, {"url", "https://h/x"}, {"signature", "s"}});
    EXPECT_EQ(status_json(), R"({"status":"available","version":"0.6.0","notes":null})");
    EXPECT_EQ(server_.request_count("/updates/latest.json"), 2u);
}

TEST_F(SelfUpdate, NothingNewerIsUpToDate) {
    for (const char* version : {"0.5.0", "0.4.0", "0.5.0-rc.1"}) {
        serve_feed(Json{{"version", version}, {"url", "https://h/x"}, {"signature", "s"}});
        EXPECT_EQ(status_json(), R"({"status":"upToDate"})") << version;
        EXPECT_EQ(install_json(), R"({"installed":false,"message":"This version is already current."})");
    }
    server_.route("/updates/latest.json", answer(204, ""));
    EXPECT_EQ(status_json(), R"({"status":"upToDate"})");
    EXPECT_EQ(install_json(), R"({"installed":false,"message":"This version is already current."})");
}

TEST_F(SelfUpdate, FailedChecksAreUnavailable) {
    struct Case {
        test::HttpReply reply;
        std::string message;
    };
    const Case cases[] = {
        {answer(404, "missing"), "Could not fetch a valid release JSON from the remote"},
        {answer(503, "busy"), "Could not fetch a valid release JSON from the remote"},
        {answer(200, "not json"), "error decoding response body for url (" + server_.url("/updates/latest.json") + ")"},
        {answer(200, R"({"version":"0.6.0"})"), "the `url` field was not set on the updater response"},
        {answer(200, R"({"version":"six","url":"https://h/x","signature":"s"})"),
         "invalid semantic version `six`: expected major.minor.patch"},
    };
    for (const Case& c : cases) {
        server_.route("/updates/latest.json", c.reply);
        EXPECT_EQ(status_json(), to_compact_json(Json{{"status", "unavailable"}, {"message", c.message}}))
            << c.reply.body;
        EXPECT_EQ(install_json(), to_compact_json(Json{{"installed", false}, {"message", c.message}}));
    }
}

TEST_F(SelfUpdate, UnreachableAndInsecureFeeds) {
    std::string closed = "https://127.0.0.1:1/updates/latest.json";
    options_.endpoints = {closed};
    EXPECT_EQ(status_json(), to_compact_json(Json{{"status", "unavailable"},
                                                  {"message", "error sending request for url (" + closed + ")"}}));
    options_.endpoints = {"http://127.0.0.1:1/updates/latest.json"};
    EXPECT_EQ(
        status_json(),
        R"({"status":"unavailable","message":"The configured updater endpoint must use a secure protocol like `https`."})");
    options_.endpoints = {" \t\xE2\x80\x83"};
    EXPECT_EQ(status_json(), R"({"status":"notConfigured"})");
    EXPECT_EQ(install_json(), R"({"installed":false,"message":"No update feed is configured."})");
}

// The feed is read over https only, redirects included: a redirect to any
// other address is refused as an address that is not https would be, and
// nothing is asked there. A redirect to another https address is followed.
TEST_F(SelfUpdate, AFeedRedirectedAwayFromHttpsIsRefused) {
    test::HttpServer plain;
    plain.route("/updates/latest.json",
                to_compact_json(Json{{"version", "0.6.0"}, {"url", "https://h/x"}, {"signature", "s"}}));
    const std::string refused = "The configured updater endpoint must use a secure protocol like `https`.";
    for (const std::string& location :
         {plain.url("/updates/latest.json"), std::string("ftp://127.0.0.1/updates/latest.json")}) {
        server_.redirect("/updates/latest.json", location);
        EXPECT_EQ(status_json(), to_compact_json(Json{{"status", "unavailable"}, {"message", refused}})) << location;
        EXPECT_EQ(install_json(), to_compact_json(Json{{"installed", false}, {"message", refused}})) << location;
    }
    EXPECT_EQ(plain.request_count("/updates/latest.json"), 0u);

    server_.redirect("/updates/latest.json", server_.url("/moved/latest.json"), 301);
    server_.route("/moved/latest.json",
                  to_compact_json(Json{{"version", "0.6.0"}, {"url", "https://h/x"}, {"signature", "s"}}));
    EXPECT_EQ(status_json(), R"({"status":"available","version":"0.6.0","notes":null})");
}

// The installer itself may come from anywhere its address or a redirect
// leads: its signature is what is trusted.
TEST_F(SelfUpdate, TheInstallerDownloadFollowsARedirectToHttp) {
    test::HttpServer plain;
    plain.route("/setup", answer(200, installer(), "application/octet-stream"));
    server_.redirect("/download/setup", plain.url("/setup"));
    serve_feed(Json{{"version", "0.6.0"},
                    {"url", server_.url("/download/setup")},
                    {"signature", key_.sign(installer(), "version:0.6.0")}});
    EXPECT_EQ(install_and_exit(), 0);
    EXPECT_TRUE(marker_appears());
    EXPECT_EQ(plain.request_count("/setup"), 1u);
}

// ---- the self-update's folders after the program ----------------------------------

// Waits (at most minutes: only a hang should end it) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The headless driver runs the self-update against this fixture's feed.
class DriverUpdate : public SelfUpdate {
protected:
    test::EnvGuard env_;
    DriverUpdate() {
        env_.set("QSP_TEST_UPDATE_FEED", server_.url("/updates/latest.json").c_str());
        env_.set("QSP_TEST_UPDATE_KEY", key_.public_key_b64().c_str());
        env_.set("QSP_TEST_CA_FILE", test::test_tls().ca_cert.c_str());
    }
};

// A program killed while it downloads leaves its folder with the part it
// got; the next self-update command of a program removes it.
TEST_F(DriverUpdate, AKilledUpdateLeavesAFolderThatALaterCommandRemoves) {
    const std::string body = installer() + std::string(1u << 20, '#');
    // The installer's first bytes arrive, then the server holds the rest.
    test::RawServer stalling("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1000) +
                                 "\r\nConnection: close\r\n\r\n" + body,
                             /*stall=*/true);
    serve_feed(
        Json{{"version", "0.6.0"}, {"url", stalling.url("/setup")}, {"signature", key_.sign(body, "version:0.6.0")}});
    {
        test::RunningDriver killed("install_app_update", "{}");
        ASSERT_TRUE(eventually([&] {
            const std::vector<std::filesystem::path> made = new_update_folders_.list();
            std::error_code ec;
            return made.size() == 1 && std::filesystem::file_size(made[0] / "download", ec) == body.size();
        }));
        ASSERT_TRUE(killed.kill());
    }
    ASSERT_EQ(new_update_folders_.list().size(), 1u);

    serve_feed(Json{{"version", "0.5.0"}, {"url", "https://h/x"}, {"signature", "s"}});
    EXPECT_EQ(status_json(), R"({"status":"upToDate"})");
    EXPECT_TRUE(eventually([&] { return new_update_folders_.list().empty(); }));
}

// The folder an installer runs from stays while it runs, after the program
// that started it has ended, and goes at a sweep once the installer has
// ended too.
TEST_F(DriverUpdate, TheFolderOfARunningInstallerStaysUntilTheInstallerEnds) {
    offer_installer(installer(), key_.sign(installer(), "version:0.6.0"));
    {
        test::RunningDriver program("install_app_update", "{}");
        ASSERT_TRUE(program.wait_for_output("{\"exit\":0}")) << program.seen;
        EXPECT_EQ(program.wait_for_exit(), 0);
    }
    ASSERT_TRUE(marker_appears());
    const std::filesystem::path folder = started_from().parent_path();
    EXPECT_EQ(new_update_folders_.list(), std::vector<std::filesystem::path>{folder});

    sweep_stale_update_folders();
    EXPECT_TRUE(std::filesystem::exists(started_from()));

    release_installers();
    EXPECT_TRUE(eventually([&] {
        sweep_stale_update_folders();
        return !std::filesystem::exists(folder);
    }));
}

TEST_F(SelfUpdate, InstallsAVerifiedInstallerAndEndsTheProgram) {
    offer_installer(installer(), key_.sign(installer(), "timestamp:1\tfile:setup\tversion:0.6.0"));
    EXPECT_EQ(install_and_exit(), 0);
    ASSERT_TRUE(marker_appears());
    EXPECT_EQ(server_.request_count("/download/setup"), 1u);
    // It ran from a folder of its own that only this user can enter, and
    // that folder stays for it.
    std::filesystem::path started = started_from();
    EXPECT_EQ(started.filename(), "Quelm Sadrin Plugins_0.6.0.run");
    EXPECT_TRUE(owner_only(started.parent_path()));
    EXPECT_EQ(new_update_folders_.list(), std::vector<std::filesystem::path>{started.parent_path()});
}

TEST_F(SelfUpdate, AsksForJsonAndForTheInstallerBytes) {
    offer_installer(installer(), key_.sign(installer(), "version:0.6.0"));
    status_json();
    EXPECT_EQ(install_and_exit(), 0);
    std::vector<std::string> feed_accepts, download_accepts;
    for (const test::RecordedRequest& r : server_.requests()) {
        (r.path == "/download/setup" ? download_accepts : feed_accepts).push_back(r.header("accept"));
    }
    EXPECT_EQ(feed_accepts, (std::vector<std::string>{"application/json", "application/json"}));
    EXPECT_EQ(download_accepts, std::vector<std::string>{"application/octet-stream"});
}

TEST_F(SelfUpdate, AFailedStartRemovesTheInstaller) {
    // Verified, but its interpreter does not exist: it cannot be started.
    const std::string body = "#!/nonexistent/interpreter\n";
    offer_installer(body, key_.sign(body, "version:0.6.0"));
    EXPECT_EQ(install_json(), R"x({"installed":false,"message":"No such file or directory (os error 2)"})x");
    EXPECT_TRUE(new_update_folders_.list().empty());
}

// A large installer, sent in chunks without a stated length: the download
// hooks see every byte, and what is verified and started is the whole file.
TEST_F(SelfUpdate, StreamsTheInstallerThroughTheHooks) {
    std::string body = installer() + "exit 0\n";
    while (body.size() < (6u << 20)) body += "# padding of a large installer ..................................\n";
    test::HttpReply reply = answer(200, body, "application/octet-stream");
    reply.chunked = true;
    server_.route("/download/setup", reply);
    UpdateOffer offer{"0.6.0", std::nullopt, std::nullopt, server_.url("/download/setup"),
                      key_.sign(body, "version:0.6.0")};
    std::uint64_t seen = 0;
    int chunks = 0, finishes = 0;
    std::optional<std::uint64_t> total = 1;
    DownloadHooks hooks{[&](std::uint64_t n, std::optional<std::uint64_t> t) {
                            seen += n;
                            ++chunks;
                            total = t;
                        },
                        [&] { ++finishes; }};
    try {
        AppUpdater(options_).download_and_install(offer, hooks, shell_);
        FAIL() << "the program did not end";
    } catch (const ExitCalled& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(seen, body.size());
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(total, std::nullopt);
    ASSERT_TRUE(marker_appears());
    EXPECT_EQ(std::filesystem::file_size(started_from()), body.size());
}

// An installer of any size verifies in either form: the pre-hashed one
// against the digest taken while it streamed to disk, the older plain one
// against the file itself. Here one of 129 MiB (from a plain http server,
// which sends it faster).
TEST_F(SelfUpdate, InstallsALargeInstallerSignedInEitherForm) {
    std::string body = installer() + "exit 0\n";
    body.resize(129u << 20, '\n');
    test::HttpServer plain_server;
    plain_server.route("/setup", answer(200, body, "application/octet-stream"));
    for (const bool plain : {false, true}) {
        std::filesystem::remove(marker_);
        serve_feed(Json{{"version", "0.6.0"},
                        {"url", plain_server.url("/setup")},
                        {"signature", key_.sign(body, "version:0.6.0", plain)}});
        EXPECT_EQ(install_and_exit(), 0) << (plain ? "plain" : "pre-hashed");
        ASSERT_TRUE(marker_appears()) << (plain ? "plain" : "pre-hashed");
        EXPECT_EQ(std::filesystem::file_size(started_from()), body.size());
    }
    EXPECT_EQ(new_update_folders_.list().size(), 2u);
}

TEST_F(SelfUpdate, RefusesInstallersThatDoNotVerify) {
    test::MinisignKey stranger;
    struct Case {
        const char* name;
        std::string body;
        std::string signature;
        std::string message;
    };
    const std::string good_sig = key_.sign(installer(), "version:0.6.0");
    const Case cases[] = {
        {"tampered body", installer() + "touch /tmp/x\n", good_sig, "The signature verification failed"},
        {"tampered body, plain form", installer() + "touch /tmp/x\n", key_.sign(installer(), "version:0.6.0", true),
         "The signature verification failed"},
        {"another key", installer(), stranger.sign(installer(), "version:0.6.0"),
         "The signature was created with a different key than the one provided"},
        {"signed for another version", installer(), key_.sign(installer(), "version:0.7.0"),
         "The update was signed for version 0.7.0 but the update endpoint announced version 0.6.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"not an installer", "plain data", key_.sign("plain data", "version:0.6.0"), "invalid updater binary format"},
    };
    for (const Case& c : cases) {
        offer_installer(c.body, c.signature);
        EXPECT_EQ(install_json(), to_compact_json(Json{{"installed", false}, {"message", c.message}})) << c.name;
        // What was downloaded is gone again.
        EXPECT_TRUE(new_update_folders_.list().empty()) << c.name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(marker_));
}

// An installer packed in a zip archive: unpacked into a folder of its own,
// the first installer in name order is started.
TEST_F(SelfUpdate, StartsTheFirstInstallerOfAZipArchive) {
    const std::filesystem::path other_marker = marker_.parent_path() / "other-ran";
    const std::filesystem::path zip = test::make_temp_dir("zip") / "setup.zip";
    test::write_zip(zip, {test::ArchiveItem::file("README.txt", "read me"), test::ArchiveItem::folder("b/"),
                          test::ArchiveItem::file("b/setup", installer_writing(other_marker), 0755),
                          test::ArchiveItem::file("a/docs/notes.txt", "notes"),
                          test::ArchiveItem::file("a/setup", installer(), 0644)});
    const std::string body = test::read_text(zip);
    offer_installer(body, key_.sign(body, "version:0.6.0"));
    EXPECT_EQ(install_and_exit(), 0);
    ASSERT_TRUE(marker_appears());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(other_marker));
    std::filesystem::path started = started_from();
    EXPECT_EQ(started.filename(), "setup");
    EXPECT_EQ(started.parent_path().filename(), "a");
    const std::filesystem::path archive = started.parent_path().parent_path();
    EXPECT_EQ(archive.filename(), "archive");
    const std::filesystem::path folder = archive.parent_path();
    EXPECT_TRUE(owner_only(folder));
    EXPECT_TRUE(std::filesystem::exists(archive / "README.txt"));
    // Only the unpacked folder stays; the archive's own folder is gone.
    EXPECT_EQ(new_update_folders_.list(), std::vector<std::filesystem::path>{folder});
}

TEST_F(SelfUpdate, ZipArchivesWithoutAnInstaller) {
    const std::filesystem::path dir = test::make_temp_dir("zip");
    test::write_zip(dir / "none.zip",
                    {test::ArchiveItem::file("README.txt", "read me: #!/bin/sh is not at the start\n"),
                     test::ArchiveItem::file("setup.exe", "MZ not for this system")});
    test::write_zip(dir / "empty.zip", {});
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"no installer", test::read_text(dir / "none.zip"), "binary for the current target not found in the archive"},
        // Its bytes begin as a zip archive's end record: a zip archive.
        {"empty archive", test::read_text(dir / "empty.zip"), "binary for the current target not found in the archive"},
        {"broken archive", std::string("PK\x03\x04", 4) + std::string(200, '\x01'),
         "The downloaded package is not a valid zip archive"},
    };
    for (const Case& c : cases) {
        offer_installer(c.body, key_.sign(c.body, "version:0.6.0"));
        std::optional<InstallAppUpdateResult> reply = install_app_update(shell_, options_);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_FALSE(reply->installed);
        EXPECT_EQ(reply->message, c.message) << c.name;
        EXPECT_TRUE(new_update_folders_.list().empty()) << c.name;
    }
}

// Trusted roots come from the client's own CA file or from the source that a
// program installs; the library reads no variable of its own. This test
// program installs a source that reads QSP_TEST_CA_FILE; without a source
// the variable changes nothing.
TEST_F(SelfUpdate, TheTestVariableAloneTrustsNothing) {
    serve_feed(Json{{"version", "0.6.0"}, {"url", "https://h/x"}, {"signature", "s"}});
    options_.http.ca_file.clear();
    test::EnvGuard env("QSP_TEST_CA_FILE", test::test_tls().ca_cert.c_str());
    EXPECT_EQ(status_json(), R"({"status":"available","version":"0.6.0","notes":null})");

    set_default_ca_file_source({});
    EXPECT_EQ(status_json(), to_compact_json(Json{{"status", "unavailable"},
                                                  {"message", "error sending request for url (" +
                                                                  server_.url("/updates/latest.json") + ")"}}));
    set_default_ca_file_source([]() -> std::filesystem::path {
        const char* v = std::getenv("QSP_TEST_CA_FILE");
        return v != nullptr ? std::filesystem::path(v) : std::filesystem::path();
    });
    EXPECT_EQ(server_.request_count("/updates/latest.json"), 1u);
}

TEST_F(SelfUpdate, DownloadFailures) {
    offer_installer(installer(), key_.sign(installer(), "version:0.6.0"));
    server_.route("/download/setup", answer(404, "gone", "text/plain"));
    EXPECT_EQ(install_json(),
              R"({"installed":false,"message":"`Download request failed with status: 404 Not Found`"})");
    // Any final status outside 200 to 299 is a failed download, not a body.
    server_.route("/download/setup", answer(300, "choose", "text/plain"));
    EXPECT_EQ(install_json(),
              R"({"installed":false,"message":"`Download request failed with status: 300 Multiple Choices`"})");
    std::string closed = "https://127.0.0.1:1/setup";
    serve_feed(Json{{"version", "0.6.0"}, {"url", closed}, {"signature", "s"}});
    EXPECT_EQ(install_json(), to_compact_json(Json{{"installed", false},
                                                   {"message", "error sending request for url (" + closed + ")"}}));
    EXPECT_FALSE(std::filesystem::exists(marker_));
}

}  // namespace
}  // namespace qsp
