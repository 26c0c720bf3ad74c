// Self-update in the real program: started under its own Xvfb server, the
// test build pointed at a release feed on 127.0.0.1 and a throw-away signing
// key. Once the verified installer has started, the program ends through its
// normal exit path (the windows close, the event loop ends) with code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_update/minisign_keys.hpp"
#include "state/json.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "support/tls_ca.hpp"
#include "window_fixtures.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::control;
using test::Display;
using test::eventually;
using test::HANG_LIMIT;
using test::spawn;
using test::stop_group;
using test::wait_exit;

TEST(SelfUpdateWindow, AStartedInstallerEndsTheProgramThroughItsExitPath) {
    ASSERT_FALSE(Display::name().empty()) << "Xvfb did not start";
    const fs::path dir = test::make_temp_dir("self-update-window");
    const fs::path control_socket = dir / "control.sock";
    const fs::path log = dir / "program.log";
    const fs::path marker = dir / "installer-ran";

    test::MinisignKey key;
    test::HttpServer server(test::HttpServer::Scheme::Https);
    const std::string installer = "#!/bin/sh\nprintf %s \"$0\" > '" + marker.string() + "'\n";
    server.route("/download/setup", installer, "application/octet-stream");
    server.route("/updates/latest.json", Json{{"version", "0.6.0"},
                                              {"url", server.url("/download/setup")},
                                              {"signature", key.sign(installer, "version:0.6.0")}}
                                             .dump());

    pid_t pid =
        spawn({QSP_TEST_PROGRAM_PATH},
              {"DISPLAY=" + Display::name(), "QSP_TEST_CONTROL=" + control_socket.string(),
               "QSP_TEST_UPDATE_FEED=" + server.url("/updates/latest.json"),
               "QSP_TEST_UPDATE_KEY=" + key.public_key_b64(), "QSP_TEST_CA_FILE=" + test::test_tls().ca_cert.string(),
               "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "WAYLAND_DISPLAY="},
              log);
    struct Stop {
        pid_t pid;
        ~Stop() { stop_group(pid); }
    } stop{pid};
    auto read_log = [&] { return test::read_file(log); };

    ASSERT_TRUE(eventually([&] {
        return control(control_socket, {{"op", "state"}}).value("ok", false);
    })) << read_log();
    ASSERT_TRUE(eventually([&] {
        Json v = control(control_socket, {{"op", "call"},
                                          {"body",
                                           "return typeof window.__QSP_IPC__ === 'object' && "
                                           "document.readyState === 'complete'"}});
        return v.value("value", Json(false)) == Json(true);
    })) << read_log();

    // The page asks, as its update banner does. The program may be gone
    // before the control socket's own answer comes back.
    control(control_socket, {{"op", "call"},
                             {"body",
                              "window.__QSP_IPC__.invoke('install_app_update', {}).then("
                              "v => { window.__answer = v; }, e => { window.__answer = e; }); return 0"}});

    std::optional<int> code = wait_exit(pid, HANG_LIMIT);
    ASSERT_TRUE(code) << "the program did not end: " << read_log();
    EXPECT_EQ(*code, 0) << read_log();
    stop.pid = -1;
    // The event loop ended and returned the code: the shell's own exit path.
    EXPECT_NE(read_log().find("event loop ended with exit code 0"), std::string::npos) << read_log();
    EXPECT_TRUE(eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
    EXPECT_EQ(server.request_count("/download/setup"), 1u);
}

}  // namespace
}  // namespace qsp
