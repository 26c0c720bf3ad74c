#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app_update/update_commands.hpp"
#include "minisign_keys.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "support/tls_ca.hpp"

namespace qsp {
namespace {

test::HttpReply answer(int status, std::string body, std::string type = "application/json") {
    test::HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

// Records events; ending the process throws instead.
struct ExitCalled {
    int code;
};
class RecordingShell : public Shell {
public:
    void emit(std::string_view, std::string) override {}
    void apply_window_theme(Theme) override {}
    void open_url(const std::string&) override {}
    [[noreturn]] void exit_process(int code) override { throw ExitCalled{code}; }
};

class SelfUpdate : public ::testing::Test {
protected:
    SelfUpdate() : server_(test::HttpServer::Scheme::Https) {
        options_ = default_updater_options(server_.url("/updates/latest.json"));
        options_.http.ca_file = test::test_tls().ca_cert;
        options_.public_key = key_.public_key_b64();
        marker_ = test::make_temp_dir("marker") / "installer-ran";
    }

    void serve_feed(const Json& feed) { server_.route("/updates/latest.json", to_compact_json(feed)); }

    // A stand-in installer that leaves a marker file, served and offered as 0.6.0.
    std::string installer() const { return "#!/bin/sh\nprintf %s \"$0\" > '" + marker_.string() + "'\n"; }
    void offer_installer(const std::string& body, const std::string& signature) {
        server_.route("/download/setup", answer(200, body, "application/octet-stream"));
        serve_feed(Json{{"version", "0.6.0"}, {"url", server_.url("/download/setup")}, {"signature", signature}});
    }

    bool marker_appears() const {
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists(marker_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    std::string status_json() { return to_compact_json(Json(app_update_status(options_))); }
    std::string install_json() {
        std::optional<InstallAppUpdateResult> r = install_app_update(shell_, options_);
        return r ? to_compact_json(Json(*r)) : "no reply";
    }

    test::HttpServer server_;
    test::MinisignKey key_;
    UpdaterOptions options_;
    RecordingShell shell_;
    std::filesystem::path marker_;
};

TEST_F(SelfUpdate, OffersANewerReleaseWithItsNotes) {
    serve_feed(Json{{"version", "v0.6.0"}, {"notes", "New: \"quotes\"\n\xC3\xA9"}, {"url", "https://h/x"},
                    {"signature", "s"}});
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
    EXPECT_EQ(status_json(),
              R"({"status":"unavailable","message":"The configured updater endpoint must use a secure protocol like `https`."})");
    options_.endpoints = {" \t\xE2\x80\x83"};
    EXPECT_EQ(status_json(), R"({"status":"notConfigured"})");
    EXPECT_EQ(install_json(), R"({"installed":false,"message":"No update feed is configured."})");
}

TEST_F(SelfUpdate, InstallsAVerifiedInstallerAndEndsTheProgram) {
    offer_installer(installer(), key_.sign(installer(), "timestamp:1\tfile:setup\tversion:0.6.0"));
    try {
        install_app_update(shell_, options_);
        FAIL() << "the program did not end";
    } catch (const ExitCalled& e) {
        EXPECT_EQ(e.code, 0);
    }
    ASSERT_TRUE(marker_appears());
    EXPECT_EQ(server_.request_count("/download/setup"), 1u);
    // It ran from a folder of its own that only this user can enter.
    std::filesystem::path started;
    for (int i = 0; i < 200 && started.empty(); ++i) {
        started = test::read_text(marker_);
        if (started.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(started.filename(), "Quelm Sadrin Plugins_0.6.0.run");
    EXPECT_EQ(std::filesystem::status(started.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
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
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(SelfUpdate, DownloadFailures) {
    offer_installer(installer(), key_.sign(installer(), "version:0.6.0"));
    server_.route("/download/setup", answer(404, "gone", "text/plain"));
    EXPECT_EQ(install_json(),
              R"({"installed":false,"message":"`Download request failed with status: 404 Not Found`"})");
    std::string closed = "https://127.0.0.1:1/setup";
    serve_feed(Json{{"version", "0.6.0"}, {"url", closed}, {"signature", "s"}});
    EXPECT_EQ(install_json(), to_compact_json(Json{{"installed", false},
                                                   {"message", "error sending request for url (" + closed + ")"}}));
    EXPECT_FALSE(std::filesystem::exists(marker_));
}

}  // namespace
}  // namespace qsp
