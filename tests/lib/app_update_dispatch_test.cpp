// The self-update commands through the command road: the updater is built
// from the application handle's updater add-on.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app_update/minisign_keys.hpp"
#include "app_update/update_commands.hpp"
#include "lib/call_support.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "support/tls_ca.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

UpdaterSettings settings(std::string key, std::string feed_url) {
    return UpdaterSettings{"Quelm Sadrin Plugins", "0.5.0", std::move(key), std::move(feed_url)};
}

bool appears(const fs::path& file) {
    for (int i = 0; i < 400; ++i) {
        if (fs::exists(file) && fs::file_size(file) > 0) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

// The built-in feed, reached through a proxy that refuses connections, so no
// request leaves the machine: both commands answer (never reject) with the
// client's text.
TEST(AppUpdateDispatch, CommandsAnswerWithTheFailureText) {
    test::EnvGuard env;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        env.set(name, "http://127.0.0.1:1");
    for (const char* name : {"NO_PROXY", "no_proxy"}) env.set(name, nullptr);
    const std::string failure = std::string("error sending request for url (") + UPDATE_FEED_URL + ")";
    auto shell = std::make_shared<HeadlessShell>(false, settings("key", UPDATE_FEED_URL));

    test::Answer status = test::call_command("app_update_status", Json{{"ignored", 1}}, shell);
    ASSERT_TRUE(status.answered);
    EXPECT_TRUE(status.resolved);
    EXPECT_EQ(status.text, to_compact_json(Json{{"status", "unavailable"}, {"message", failure}}));

    test::Answer install = test::call_command("install_app_update", Json::object(), shell);
    ASSERT_TRUE(install.answered);
    EXPECT_TRUE(install.resolved);
    EXPECT_EQ(install.text, to_compact_json(Json{{"installed", false}, {"message", failure}}));
    EXPECT_EQ(install.answers, 1);
}

TEST(AppUpdateDispatch, WithoutTheUpdaterAddOn) {
    auto shell = std::make_shared<HeadlessShell>();
    test::Answer status = test::call_command("app_update_status", Json::object(), shell);
    EXPECT_EQ(status.text, to_compact_json(Json{{"status", "unavailable"}, {"message", NO_UPDATER_TEXT}}));
    test::Answer install = test::call_command("install_app_update", Json::object(), shell);
    EXPECT_EQ(install.text, to_compact_json(Json{{"installed", false}, {"message", NO_UPDATER_TEXT}}));
}

// A release on a loopback feed, signed with a throw-away key; the installer
// leaves a marker holding its own path.
class UpdateRelease : public ::testing::Test {
protected:
    UpdateRelease()
        : server_(test::HttpServer::Scheme::Https), env_("QSP_TEST_CA_FILE", test::test_tls().ca_cert.c_str()) {
        marker_ = test::make_temp_dir("marker") / "installer-ran";
        installer_ = "#!/bin/sh\nprintf %s \"$0\" > '" + marker_.string() + "'\n";
        server_.route("/download/setup", installer_, "application/octet-stream");
        server_.route("/updates/latest.json",
                      to_compact_json(Json{{"version", "0.6.0"},
                                           {"notes", "New"},
                                           {"url", server_.url("/download/setup")},
                                           {"signature", key_.sign(installer_, "version:0.6.0")}}));
    }
    std::string feed() const { return server_.url("/updates/latest.json"); }

    test::HttpServer server_;
    test::EnvGuard env_;
    test::MinisignKey key_;
    fs::path marker_;
    std::string installer_;
};

// The feed address and the key are the add-on's.
TEST_F(UpdateRelease, TheAddOnNamesTheFeedAndTheKey) {
    auto shell = std::make_shared<HeadlessShell>(false, settings(key_.public_key_b64(), feed()));
    EXPECT_EQ(test::call_command("app_update_status", Json::object(), shell).text,
              R"({"status":"available","version":"0.6.0","notes":"New"})");

    test::MinisignKey stranger;
    auto other = std::make_shared<HeadlessShell>(false, settings(stranger.public_key_b64(), feed()));
    EXPECT_EQ(
        test::call_command("install_app_update", Json::object(), other).text,
        R"({"installed":false,"message":"The signature was created with a different key than the one provided"})");
    EXPECT_FALSE(other->exit_code());
    EXPECT_FALSE(fs::exists(marker_));
}

// Once the installer is started the program ends through the shell with
// code 0, and the call is never answered.
TEST_F(UpdateRelease, AStartedInstallerEndsTheProgramWithoutAReply) {
    auto shell = std::make_shared<HeadlessShell>(false, settings(key_.public_key_b64(), feed()));
    test::PendingCall call("install_app_update", Json::object(), shell);
    EXPECT_EQ(shell->wait_for_exit(30s), 0);
    EXPECT_TRUE(appears(marker_));
    test::Answer answer = call.wait(std::chrono::seconds(1));
    EXPECT_TRUE(answer.handled);
    EXPECT_FALSE(answer.answered);
    EXPECT_EQ(answer.answers, 0);
}

// The headless driver: the program's updater settings, with the feed and key
// a test names; a started installer ends the driver with code 0 and no answer.
TEST_F(UpdateRelease, TheDriverEndsWhenTheInstallerStarted) {
    test::EnvGuard env("QSP_TEST_UPDATE_FEED", feed().c_str());
    env.set("QSP_TEST_UPDATE_KEY", key_.public_key_b64().c_str());
    std::string command = std::string("'") + QSP_INVOKE_PATH + "' install_app_update 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "{\"exit\":0}\n");
    EXPECT_TRUE(appears(marker_));
}

}  // namespace
}  // namespace qsp
