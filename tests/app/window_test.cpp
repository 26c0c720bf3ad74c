// The real program in a real window: started under its own Xvfb server with
// the real page, against the demo catalog served on 127.0.0.1, in the test's
// private data folder. The test build of the program has a control socket
// through which these tests look into the page and act as a user would.
#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "state/json.hpp"
#include "support/sandbox.hpp"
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

// Same members and values, in any order.
::testing::AssertionResult same_json(const Json& a, const Json& b) {
    if (nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump())) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a.dump() << "\n  vs expected\n" << b.dump();
}

// The demo catalog, served over HTTP on 127.0.0.1.
class CatalogServer {
public:
    CatalogServer() {
        server_.set_mount_point("/", std::string(QSP_SOURCE_DIR) + "/demo/catalog");
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~CatalogServer() {
        server_.stop();
        thread_.join();
    }
    std::string index_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/index.json"; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Display::name().empty()) << "Xvfb did not start";
        dir_ = qsp::test::make_temp_dir("window");
        control_ = dir_ / "control.sock";
        opener_log_ = dir_ / "opened.txt";
        opener_env_log_ = dir_ / "opened-env.txt";
        // A stand-in for the desktop's default handler: it notes the address
        // with the variables that the program sets for its window toolkit
        // alone, as the handler got them, then the address alone.
        fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        qsp::test::write_file(bin / "xdg-open",
                              "#!/bin/sh\nprintf '%s GDK_GL=%s WEBKIT_DISABLE_DMABUF_RENDERER=%s\\n' \"$1\" "
                              "\"${GDK_GL-unset}\" \"${WEBKIT_DISABLE_DMABUF_RENDERER-unset}\" >> '" +
                                  opener_env_log_.string() + "'\nprintf '%s\\n' \"$1\" >> '" + opener_log_.string() +
                                  "'\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        env_ = {"DISPLAY=" + Display::name(),
                "QSP_TEST_CONTROL=" + control_.string(),
                "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                "NO_AT_BRIDGE=1",
                "GDK_BACKEND=x11",
                "WAYLAND_DISPLAY="};
        shots_ = fs::path(QSP_BUILD_DIR) / "test-results";
        fs::remove_all(qsp::test::data_dir_path());
        fs::create_directories(shots_);
    }

    void TearDown() override { stop_group(pid_); }

    void write_settings(const std::string& theme) {
        Json s = {
            {"catalogUrl", catalog_.index_url()}, {"channel", "stable"}, {"theme", theme}, {"developerMode", true}};
        qsp::test::write_file(qsp::test::data_dir_path() / "settings.json", s.dump(2));
    }

    void start(const char* program = QSP_TEST_PROGRAM_PATH) {
        log_ = dir_ / ("program-" + std::to_string(++starts_) + ".log");
        pid_ = spawn({program}, env_, log_);
        if (!eventually([&] { return control(control_, {{"op", "state"}}).value("ok", false); })) {
            FAIL() << "the program did not come up: " << read_log();
        }
    }

    std::string read_log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    Json state() { return control(control_, {{"op", "state"}}).value("value", Json()); }

    // The window's state once it has been brought forward (one focus call,
    // visible), or the last state seen when that did not happen in time.
    Json state_once_forward() {
        Json st;
        eventually([&] {
            st = state();
            return st["focusCalls"] == 1 && st["visible"] == true;
        });
        return st;
    }

    // Runs an async function body in the page; its return value.
    Json page(const std::string& body) {
        Json r = control(control_, {{"op", "call"}, {"body", body}});
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("value", Json());
    }

    // invoke through the page's transport: {"resolve": v} or {"reject": v}.
    Json invoke(const std::string& cmd, const Json& args) {
        return page("try { return {resolve: await window.__QSP_IPC__.invoke(" + Json(cmd).dump() + ", " + args.dump() +
                    ")}; } catch (e) { return {reject: e}; }");
    }

    // The page answers again after its web process ended: its text is there
    // (the control socket's calls fail while the page has no process) and a
    // command too.
    bool page_answers_again() {
        return eventually([&] {
                   Json r = control(control_,
                                    {{"op", "call"}, {"body", "return document.body ? document.body.innerText : ''"}});
                   return r.value("ok", false) && r["value"].is_string() &&
                          r["value"].get<std::string>().find("Settings") != std::string::npos;
               }) &&
               invoke("preferences", Json::object())["resolve"]["theme"] == "system";
    }

    // The program's lines about its windows on standard error.
    std::vector<std::string> window_lines() const {
        std::vector<std::string> lines;
        std::istringstream log(read_log());
        for (std::string line; std::getline(log, line);) {
            if (line.starts_with("Window ")) lines.push_back(line);
        }
        return lines;
    }

    bool wait_for_text(const std::string& text) {
        return eventually([&] {
            Json v = page("return document.body ? document.body.innerText : ''");
            return v.is_string() && v.get<std::string>().find(text) != std::string::npos;
        });
    }

    void screenshot(const std::string& name) {
        Json r = control(control_, {{"op", "screenshot"}, {"path", (shots_ / name).string()}});
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
    }

    CatalogServer catalog_;
    fs::path dir_, control_, opener_log_, opener_env_log_, log_, shots_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int starts_ = 0;
};

TEST_F(ProgramWindow, ShowsTheDashboardAndAnswersCommands) {
    write_settings("light");
    start();
    ASSERT_TRUE(wait_for_text("Soft Glow")) << read_log();
    EXPECT_TRUE(wait_for_text("Film Grain"));
    screenshot("window-dashboard.png");

    Json st = state();
    EXPECT_EQ(st["windows"], 1);
    EXPECT_EQ(st["title"], "Quelm Sadrin Plugins");
    EXPECT_EQ(st["width"], 900);
    EXPECT_EQ(st["height"], 700);
    EXPECT_EQ(st["uri"], "qsp://localhost/index.html");
    EXPECT_EQ(page("return document.title"), "Quelm Sadrin Plugins");

    EXPECT_TRUE(
        same_json(invoke("preferences", Json::object()),
                  Json{{"resolve", {{"theme", "light"}, {"developerMode", true}, {"developerModeLocked", false}}}}));
    Json versions = invoke("plugin_versions", {{"pluginId", "com.quelmsadrin.glow"}});
    ASSERT_TRUE(versions.contains("resolve")) << versions.dump();
    EXPECT_EQ(versions["resolve"][0]["version"], "1.4.2");
    EXPECT_EQ(invoke("Dashboard_state", Json::object()), (Json{{"reject", "Command Dashboard_state not found"}}));
    Json bad = invoke("set_theme", {{"theme", 3}});
    ASSERT_TRUE(bad.contains("reject"));
    EXPECT_EQ(bad["reject"].get<std::string>().rfind("invalid args `theme` for command `set_theme`: ", 0), 0u)
        << bad.dump();

    // The notices file is served from the page's own origin.
    Json notices =
        page("const r = await fetch('/third-party-notices.txt'); return [r.status, (await r.text()).slice(0, 29)]");
    EXPECT_EQ(notices, (Json{200, "Quelm Sadrin Plugins includes"}));

    // A script's fetch() of the page's own files sees their type.
    Json types = page(R"JS(
        const out = {};
        const script = document.querySelector('script[type=module]').getAttribute('src');
        for (const path of ['/third-party-notices.txt', '/', '/no/such/file', script]) {
          out[path === script ? 'script' : path] = (await fetch(path)).headers.get('content-type');
        }
        return out;)JS");
    EXPECT_TRUE(same_json(types, Json{{"/third-party-notices.txt", "text/plain; charset=utf-8"},
                                      {"/", "text/html; charset=utf-8"},
                                      {"/no/such/file", "text/html; charset=utf-8"},
                                      {"script", "text/javascript; charset=utf-8"}}));
}

// The page's font stacks reach the web view without the families this
// system lacks, and its text is drawn exactly as with the stacks its style
// sheet declares: every size and weight the page uses, with text that needs
// fallback fonts too.
TEST_F(ProgramWindow, FontStacksLoseOnlyFamiliesThatDrawNothing) {
    write_settings("light");
    start();
    ASSERT_TRUE(wait_for_text("Soft Glow")) << read_log();
    Json r = page(R"JS(
        // The stacks as the page's style sheet declares them.
        const declared = {};
        const walk = (rules) => {
          for (const rule of rules) {
            if (rule.cssRules) walk(rule.cssRules);
            if (!rule.style) continue;
            for (const name of ['--font-sans', '--font-mono']) {
              const v = rule.style.getPropertyValue(name).trim();
              if (v && !declared[name]) declared[name] = v;
            }
          }
        };
        for (const sheet of document.styleSheets) walk(sheet.cssRules);
        const root = getComputedStyle(document.documentElement);
        const used = {
          '--font-sans': root.getPropertyValue('--font-sans').trim(),
          '--font-mono': root.getPropertyValue('--font-mono').trim(),
        };
        // Widths of one text in both forms of each stack.
        const text = 'Soft Glow 1.4.2 Wxyz Контраст 日本語 😀 Cafe\u0301 ‹›';
        const width = (font) => {
          const span = document.createElement('span');
          span.style.cssText = `position:absolute;white-space:pre;font:${font}`;
          span.textContent = text;
          document.body.appendChild(span);
          const w = span.getBoundingClientRect().width;
          span.remove();
          return w;
        };
        const differences = [];
        for (const name of Object.keys(used)) {
          for (const size of [11, 12, 13, 14, 15, 16]) {
            for (const weight of [400, 500, 600, 700]) {
              const widths = [declared[name], used[name]].map((stack) => width(`${weight} ${size}px ${stack}`));
              if (widths[0] !== widths[1]) differences.push(`${name} ${size}px ${weight}: ${widths}`);
            }
          }
        }
        // The measure tells fonts apart.
        const apart = width('13px ' + used['--font-sans']) !== width('13px ' + used['--font-mono']);
        return {declared, used, body: getComputedStyle(document.body).fontFamily, differences, apart};)JS");
    ASSERT_TRUE(r.is_object()) << r.dump();
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["declared"]["--font-sans"],
              R"(-apple-system, BlinkMacSystemFont, "Segoe UI", Inter, system-ui, sans-serif)");
    EXPECT_EQ(r["declared"]["--font-mono"],
              R"(ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", "Courier New", monospace)");
    // Each used stack keeps the declared one's order and its generic end, and
    // has lost at least the other systems' own names.
    auto families = [](const std::string& stack) {
        std::vector<std::string> out;
        for (std::size_t start = 0; start <= stack.size();) {
            std::size_t comma = std::min(stack.find(", ", start), stack.size());
            out.push_back(stack.substr(start, comma - start));
            start = comma + 2;
        }
        return out;
    };
    for (const char* name : {"--font-sans", "--font-mono"}) {
        std::vector<std::string> declared = families(r["declared"][name].get<std::string>());
        std::vector<std::string> used = families(r["used"][name].get<std::string>());
        auto next = declared.begin();
        for (const std::string& family : used) {
            next = std::find(next, declared.end(), family);
            ASSERT_NE(next, declared.end()) << family << " is not in order in " << name;
            ++next;
        }
        EXPECT_EQ(used.back(), declared.back()) << name;
    }
    EXPECT_EQ(r["used"]["--font-sans"].get<std::string>().find("-apple-system"), std::string::npos);
    EXPECT_EQ(r["used"]["--font-mono"].get<std::string>().find("SFMono-Regular"), std::string::npos);
    EXPECT_EQ(r["body"], r["used"]["--font-sans"]);
    EXPECT_EQ(r["differences"], Json::array());
    EXPECT_EQ(r["apart"], true);
}

TEST_F(ProgramWindow, DeliversProgressEventsToThePage) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Soft Glow")) << read_log();
    // An event emitted before anyone listens is kept for the first listener.
    Json early = {{"pluginId", "com.quelmsadrin.grain"},
                  {"phase", "preparing"},
                  {"bytesReceived", nullptr},
                  {"bytesTotal", nullptr}};
    control(control_, {{"op", "emit"}, {"event", "qsp-early"}, {"payload", early}});
    page(
        "window.__early = []; await window.__QSP_IPC__.listen('qsp-early', e => window.__early.push(e.payload)); "
        "return 0");

    page(
        "window.__seen = []; window.__id = await window.__QSP_IPC__.listen('plugin-progress', e => "
        "window.__seen.push(e.payload)); return 0");
    Json ev = {{"pluginId", "com.quelmsadrin.glow"},
               {"phase", "downloading"},
               {"bytesReceived", 524288},
               {"bytesTotal", 1048576}};
    control(control_, {{"op", "emit"}, {"event", "plugin-progress"}, {"payload", ev}});
    Json seen;
    eventually([&] {
        seen = page("return window.__seen");
        return seen.is_array() && !seen.empty();
    });
    EXPECT_TRUE(same_json(seen, Json::array({ev})));
    EXPECT_TRUE(same_json(page("return window.__early"), Json::array({early})));

    // After unlisten nothing more reaches the handler.
    page("await window.__QSP_IPC__.unlisten('plugin-progress', window.__id); return 0");
    control(control_, {{"op", "emit"}, {"event", "plugin-progress"}, {"payload", ev}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page("return window.__seen.length"), 1);
}

// A call's text posted straight to the page's message handler, its arguments
// nested `depth` levels deep; the handler's raw reply ("R<json>" or "E<text>").
std::string nested_call(const std::string& cmd, const std::string& open, const std::string& close, int depth,
                        const std::string& extra = "") {
    return "const d = " + std::to_string(depth) + "; const text = '{\"cmd\":' + JSON.stringify(" + Json(cmd).dump() +
           ") + ',\"args\":{" + extra + "\"x\":' + " + Json(open).dump() + ".repeat(d - 1) + '0' + " +
           Json(close).dump() +
           ".repeat(d - 1) + '}}'; return await window.webkit.messageHandlers.qsp.postMessage(text);";
}

TEST_F(ProgramWindow, DeeplyNestedCallsGetOneRefusalAndTheWindowLives) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();
    const std::string refused = "Einvalid message: nested deeper than 128 levels";

    // At the limit the call goes its usual road (the extra member is ignored).
    Json at_limit = page(nested_call("preferences", "[", "]", 128));
    ASSERT_TRUE(at_limit.is_string()) << at_limit.dump();
    EXPECT_EQ(at_limit.get<std::string>().substr(0, 1), "R") << at_limit.dump();
    EXPECT_EQ(Json::parse(at_limit.get<std::string>().substr(1))["theme"], "system");

    // One level more, and far more, in arrays and in objects: one refusal each.
    struct Case {
        const char* cmd;
        const char* open;
        const char* close;
        int depth;
    };
    const Case cases[] = {
        {"preferences", "[", "]", 129},        {"preferences", "{\"a\":", "}", 129},
        {"preferences", "[", "]", 100000},     {"preferences", "{\"a\":", "}", 100000},
        {"no_such_command", "[", "]", 100000}, {"event.emit", "[", "]", 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.open + " " + std::to_string(c.depth));
        EXPECT_EQ(page(nested_call(c.cmd, c.open, c.close, c.depth, "\"event\":\"deep\",")), refused);
    }
    // Brackets inside strings are text, not nesting.
    EXPECT_EQ(page("return await window.webkit.messageHandlers.qsp.postMessage("
                   "JSON.stringify({cmd: 'preferences', args: {x: '['.repeat(100000)}}))")
                  .get<std::string>()
                  .substr(0, 1),
              "R");

    // An event's payload: delivered up to the limit, refused past it.
    page("window.__deep = []; await window.__QSP_IPC__.listen('deep', e => window.__deep.push(e.payload)); return 0");
    auto emit_nested = [&](int levels) {
        return page(
            "return await window.webkit.messageHandlers.qsp.postMessage('{\"cmd\":\"event.emit\",\"args\":"
            "{\"event\":\"deep\",\"payload\":' + '['.repeat(" +
            std::to_string(levels) + ") + ']'.repeat(" + std::to_string(levels) + ") + '}}')");
    };
    EXPECT_EQ(emit_nested(128), refused);
    EXPECT_EQ(emit_nested(127), "Rnull");
    Json deep;
    eventually([&] {
        deep =
            page("return window.__deep.map(p => { let n = 0; while (Array.isArray(p)) { p = p[0]; ++n; } return n; })");
        return deep.is_array() && deep.size() == 1;
    });
    EXPECT_EQ(deep, Json::array({127}));

    // The program is still there and answers as before.
    EXPECT_EQ(state()["windows"], 1);
    EXPECT_EQ(invoke("preferences", Json::object())["resolve"]["theme"], "system");
}

TEST_F(ProgramWindow, StoredThemeIsAppliedBeforeThePageAsks) {
    write_settings("dark");
    start();
    ASSERT_TRUE(wait_for_text("Soft Glow")) << read_log();
    // What the page saw at document start, before any of its own calls.
    EXPECT_EQ(page("return window.__QSP_TEST_START_DARK__"), true);
    EXPECT_EQ(page("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
    Json st = state();
    EXPECT_EQ(st["themes"], Json::array({"dark"}));
    EXPECT_EQ(st["preferDark"], true);
    screenshot("window-dark.png");

    // set_theme reaches the window through the same road.
    EXPECT_EQ(invoke("set_theme", {{"theme", "light"}}), (Json{{"resolve", nullptr}}));
    EXPECT_TRUE(eventually([&] { return state()["preferDark"] == false; }));
    EXPECT_EQ(page("return matchMedia('(prefers-color-scheme: dark)').matches"), false);
}

TEST_F(ProgramWindow, UnreadableSettingsGiveTheSystemTheme) {
    fs::create_directories(qsp::test::data_dir_path() / "settings.json");  // a folder: cannot be read
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();
    EXPECT_EQ(page("return window.__QSP_TEST_START_DARK__"), false);
    EXPECT_EQ(state()["themes"], Json::array({"system"}));
    EXPECT_EQ(read_log().find("settings"), std::string::npos) << read_log();
}

TEST_F(ProgramWindow, SecondStartHandsOverAndExitsZero) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Soft Glow")) << read_log();
    control(control_, {{"op", "hide"}});
    EXPECT_EQ(state()["visible"], false);

    // The real program, started again with arguments: it opens no window,
    // and it does not even load the window toolkit or the web view (the
    // dynamic loader's list of what it loaded says so).
    std::vector<std::string> env = env_;
    env.push_back("QSP_TEST_CONTROL=" + (dir_ / "second.sock").string());
    env.push_back("LD_DEBUG=libs");
    env.push_back("LD_DEBUG_OUTPUT=" + (dir_ / "second-loaded").string());
    pid_t second = spawn({QSP_PROGRAM_PATH, "--some-argument", "file.txt"}, env, dir_ / "second.log");
    EXPECT_EQ(wait_exit(second, HANG_LIMIT), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(dir_ / "second.sock"));
    std::string loaded = qsp::test::read_file(dir_ / ("second-loaded." + std::to_string(second)));
    EXPECT_NE(loaded.find("libc.so.6"), std::string::npos) << loaded;
    for (const char* library : {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so"}) {
        EXPECT_EQ(loaded.find(library), std::string::npos) << library;
    }

    Json st = state_once_forward();
    EXPECT_EQ(st["focusCalls"], 1);
    EXPECT_EQ(st["visible"], true);
    EXPECT_EQ(st["windows"], 1);
    EXPECT_EQ(st["uri"], "qsp://localhost/index.html");  // the arguments changed nothing
}

TEST_F(ProgramWindow, SecondStartWithOverlongArgumentsStillBringsTheWindowForward) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();
    control(control_, {{"op", "hide"}});
    ASSERT_EQ(state()["visible"], false);

    // 1.2 MiB of arguments: more than the running instance reads.
    std::vector<std::string> argv = {QSP_PROGRAM_PATH};
    for (int i = 0; i < 12; ++i) argv.push_back(std::string(100 * 1024, static_cast<char>('a' + i)));
    pid_t second = spawn(argv, env_, dir_ / "second.log");
    EXPECT_EQ(wait_exit(second, HANG_LIMIT), std::optional<int>(0));

    Json st = state_once_forward();
    EXPECT_EQ(st["focusCalls"], 1);
    EXPECT_EQ(st["visible"], true);
}

TEST_F(ProgramWindow, SecondStartsEndWhileTheRunningProgramIsStopped) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();

    // The running program stopped, and its queue of pending connections full.
    ASSERT_EQ(kill(pid_, SIGSTOP), 0);
    const std::string sock = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/com.quelmsadrin.pluginmanager.sock";
    std::vector<int> queued = test::fill_connection_queue(sock);
    EXPECT_FALSE(queued.empty());
    EXPECT_LT(queued.size(), 1000u);

    // Many second starts at once: every one gives up handing over and ends
    // with 0. (How long that takes is the start-up benchmark's business.)
    std::vector<pid_t> seconds;
    for (int i = 0; i < 24; ++i) {
        seconds.push_back(spawn({QSP_PROGRAM_PATH, "--start", std::to_string(i)}, env_,
                                dir_ / ("second-" + std::to_string(i) + ".log")));
    }
    for (pid_t p : seconds) {
        std::optional<int> code = wait_exit(p, HANG_LIMIT);
        EXPECT_EQ(code, std::optional<int>(0));
        if (!code) stop_group(p);
    }

    // Going on again, the program is as it was.
    for (int fd : queued) ::close(fd);
    kill(pid_, SIGCONT);
    EXPECT_TRUE(eventually([&] { return state()["windows"] == 1; })) << read_log();
    Json preferences;
    EXPECT_TRUE(eventually([&] {
        preferences = invoke("preferences", Json::object());
        return preferences.contains("resolve");
    }));
    EXPECT_EQ(preferences["resolve"]["theme"], "system") << preferences.dump();
}

TEST_F(ProgramWindow, ClosingTheWindowEndsWithExitZero) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();
    control(control_, {{"op", "close"}});
    std::optional<int> code = wait_exit(pid_, HANG_LIMIT);
    EXPECT_EQ(code, std::optional<int>(0)) << read_log();
    if (code) pid_ = -1;
}

TEST_F(ProgramWindow, OpenerRefusesWhatItMayNotOpen) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();
    EXPECT_EQ(invoke("opener.open_path", {{"path", "/etc"}}),
              (Json{{"reject", "Command opener.open_path not allowed"}}));
    EXPECT_EQ(invoke("updater.check", Json::object()), (Json{{"reject", "Command updater.check not allowed"}}));
    EXPECT_EQ(invoke("updater.download_and_install", Json::object()),
              (Json{{"reject", "Command updater.download_and_install not allowed"}}));
    EXPECT_EQ(invoke("opener.open_url", {{"url", "file:///etc/passwd"}}),
              (Json{{"reject", "Not allowed to open url file:///etc/passwd"}}));
    EXPECT_EQ(invoke("opener.open_url", {{"url", "https://quelmsadrin.com/privacy-policy"}, {"with", "/bin/sh"}}),
              (Json{{"reject", "Not allowed to open url https://quelmsadrin.com/privacy-policy"}}));

    // In scope: handed to the default handler.
    EXPECT_EQ(invoke("opener.open_url", {{"url", "https://quelmsadrin.com/license-agreement"}}),
              (Json{{"resolve", nullptr}}));
    EXPECT_EQ(invoke("opener.open_url", {{"url", "mailto:support@quelmsadrin.com"}}), (Json{{"resolve", nullptr}}));
    // Links go through the link-click script: plain clicks on links without
    // target, other buttons and other protocols are left to the web view (whose
    // navigation stays on the page's origin); target "_blank" or Ctrl opens.
    page(R"JS(
        function click(href, target, init) {
          const a = document.createElement('a');
          a.href = href;
          if (target) a.target = target;
          a.textContent = 'link';
          document.body.appendChild(a);
          a.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, init)));
          a.remove();
        }
        click('https://quelmsadrin.com/plain', '', {});
        click('https://quelmsadrin.com/alt', '_blank', {altKey: true});
        click('https://quelmsadrin.com/middle', '_blank', {button: 1});
        click('file:///etc/passwd', '_blank', {});
        click('https://quelmsadrin.com/ctrl', '', {ctrlKey: true});
        click('https://quelmsadrin.com/x', '_blank', {});
        return 0;)JS");
    // Each address is handed to its own handler process, so they may reach
    // the handler's log in any order.
    std::vector<std::string> opened;
    eventually([&] {
        opened.clear();
        std::ifstream in(opener_log_);
        for (std::string line; std::getline(in, line);) opened.push_back(line);
        return opened.size() >= 4;
    });
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened,
              (std::vector<std::string>{"https://quelmsadrin.com/ctrl", "https://quelmsadrin.com/license-agreement",
                                        "https://quelmsadrin.com/x", "mailto:support@quelmsadrin.com"}));
    EXPECT_EQ(state()["uri"], "qsp://localhost/index.html");

    // A command opens a catalog address through the same opener and scope.
    Json notes = invoke("open_release_notes", {{"pluginId", "com.quelmsadrin.glow"}});
    EXPECT_TRUE(same_json(notes, Json{{"resolve", nullptr}})) << notes.dump();
    std::string log_text;
    eventually([&] {
        std::ifstream in(opener_log_);
        log_text.assign(std::istreambuf_iterator<char>(in), {});
        return log_text.find("/releases\n") != std::string::npos;
    });
    EXPECT_NE(log_text.find("https://quelmsadrin.com/plugins/glow/releases\n"), std::string::npos) << log_text;

    // Whichever way an address was opened (a page command, a link, a
    // command of the core through the window), the handler did not inherit
    // the variables that the program set for its window toolkit.
    std::vector<std::string> environments;
    {
        std::ifstream in(opener_env_log_);
        for (std::string line; std::getline(in, line);) environments.push_back(line);
    }
    std::sort(environments.begin(), environments.end());
    const std::string none = " GDK_GL=unset WEBKIT_DISABLE_DMABUF_RENDERER=unset";
    EXPECT_EQ(environments,
              (std::vector<std::string>{"https://quelmsadrin.com/ctrl" + none,
                                        "https://quelmsadrin.com/license-agreement" + none,
                                        "https://quelmsadrin.com/plugins/glow/releases" + none,
                                        "https://quelmsadrin.com/x" + none, "mailto:support@quelmsadrin.com" + none}));
}

TEST_F(ProgramWindow, CatalogAddressesOutsideTheScopeAreNotOpened) {
    // A copy of the demo catalog, read from a local path, whose release notes
    // point at a local file.
    fs::path copy = dir_ / "catalog";
    fs::copy(fs::path(QSP_SOURCE_DIR) / "demo" / "catalog", copy, fs::copy_options::recursive);
    Json glow = Json::parse(qsp::test::read_file(copy / "manifests" / "glow.json"));
    glow["releaseNotesUrl"] = "file:///etc/passwd";
    qsp::test::write_file(copy / "manifests" / "glow.json", glow.dump(2));
    Json s = {{"catalogUrl", (copy / "index.json").string()},
              {"channel", "stable"},
              {"theme", "system"},
              {"developerMode", true}};
    qsp::test::write_file(qsp::test::data_dir_path() / "settings.json", s.dump(2));
    start();
    ASSERT_TRUE(wait_for_text("Soft Glow")) << read_log();
    Json notes = invoke("open_release_notes", {{"pluginId", "com.quelmsadrin.glow"}});
    ASSERT_TRUE(notes.contains("reject")) << notes.dump();
    Json err = Json::parse(notes["reject"].get<std::string>());
    EXPECT_EQ(err["details"].get<std::string>().rfind("Could not open the release notes: ", 0), 0u) << err.dump();
    EXPECT_FALSE(fs::exists(opener_log_));
}

TEST_F(ProgramWindow, PageStaysOnItsOriginAndKeepsItsStorage) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();
    EXPECT_EQ(page("return window.open('https://example.com/') === null"), true);
    page("localStorage.setItem('dismissedAppUpdate', '9.9.9'); location.href = 'https://example.com/'; return 0");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(state()["uri"], "qsp://localhost/index.html");
    EXPECT_EQ(state()["windows"], 1);

    // Local storage survives a restart of the program.
    control(control_, {{"op", "close"}});
    ASSERT_EQ(wait_exit(pid_, HANG_LIMIT), std::optional<int>(0));
    pid_ = -1;
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();
    EXPECT_EQ(page("return localStorage.getItem('dismissedAppUpdate')"), "9.9.9");
}

// Start-up changes the program's environment and locale twice: the program
// sets its own variables for the window toolkit before it loads the window
// module, and GTK's start sets the locale from the environment and takes the
// desktop's start-up id out of it. No thread that the program started may run
// then: glibc gives no thread that reads the environment or the locale a
// safe view of either while they change. A preload library notes each change
// with the number of such threads running beside it.
TEST_F(ProgramWindow, NoThreadOfTheProgramRunsWhileStartUpChangesItsEnvironment) {
    write_settings("system");
    const fs::path changes = dir_ / "environment-changes.txt";
    env_.push_back("LD_PRELOAD=" QSP_ENV_WATCH_PATH);
    env_.push_back("QSP_ENV_WATCH_LOG=" + changes.string());
    env_.push_back("DESKTOP_STARTUP_ID=qsp-test-start");
    // The sanitizers' build: the library comes before their runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    start();
    ASSERT_TRUE(wait_for_text("Soft Glow")) << read_log();

    // "<pid> <call> <what> <own threads> <threads>", the program's lines.
    std::vector<std::string> seen;
    std::vector<std::string> beside_own_threads;
    std::ifstream in(changes);
    std::string pid, call, what;
    int own = 0, threads = 0;
    while (in >> pid >> call >> what >> own >> threads) {
        if (pid != std::to_string(pid_)) continue;
        seen.push_back(call + " " + what);
        if (own != 0) beside_own_threads.push_back(call + " " + what + " beside " + std::to_string(own));
    }
    EXPECT_THAT(seen, ::testing::IsSupersetOf({"setenv GDK_GL", "setenv WEBKIT_DISABLE_DMABUF_RENDERER",
                                               "setlocale LC_ALL", "unsetenv DESKTOP_STARTUP_ID"}));
    EXPECT_THAT(beside_own_threads, ::testing::IsEmpty());
}

// The shipped program, without the test build's hooks, loads its window
// module, every symbol that the module takes from the program bound as it
// loads, and shows its page: its web process starts.
TEST_F(ProgramWindow, ShippedProgramComesUpWithItsWindow) {
    write_settings("system");
    log_ = dir_ / "shipped.log";
    pid_ = spawn({QSP_PROGRAM_PATH}, env_, log_);
    auto web_process_started = [&] {
        for (const auto& [pid, p] : test::running_processes()) {
            if (p.parent == pid_ && p.name.starts_with("WebKitWebProces")) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(web_process_started)) << read_log();
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, WNOHANG), 0) << read_log();
}

TEST_F(ProgramWindow, WithoutADisplayTheProgramStopsWith101) {
    std::vector<std::string> env = env_;
    env.push_back("DISPLAY=");
    log_ = dir_ / "no-display.log";
    pid_t pid = spawn({QSP_PROGRAM_PATH}, env, log_);
    EXPECT_EQ(wait_exit(pid, HANG_LIMIT), std::optional<int>(101));
    EXPECT_EQ(read_log().rfind("error while running Quelm Sadrin Plugins: ", 0), 0u) << read_log();
}

// The window is a module beside the program. Without it the running
// instance cannot build its shell and says why; a second start never needs it.
TEST_F(ProgramWindow, WithoutItsWindowModuleTheProgramStopsWith101AndSecondStartsStillHandOver) {
    const fs::path alone = dir_ / "alone" / fs::path(QSP_PROGRAM_PATH).filename();
    fs::create_directories(alone.parent_path());
    fs::copy_file(QSP_PROGRAM_PATH, alone);
    log_ = dir_ / "alone.log";
    pid_t pid = spawn({alone.string()}, env_, log_);
    EXPECT_EQ(wait_exit(pid, HANG_LIMIT), std::optional<int>(101));
    const std::string expected = "error while running Quelm Sadrin Plugins: cannot load the window module " +
                                 (alone.parent_path() / (alone.filename().string() + "-window.so")).string() + ": ";
    EXPECT_EQ(read_log().rfind(expected, 0), 0u) << read_log();

    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();
    control(control_, {{"op", "hide"}});
    pid_t second = spawn({alone.string(), "--from-a-copy"}, env_, dir_ / "alone-second.log");
    EXPECT_EQ(wait_exit(second, HANG_LIMIT), std::optional<int>(0));
    Json st = state_once_forward();
    EXPECT_EQ(st["focusCalls"], 1);
    EXPECT_EQ(st["visible"], true);
}

TEST_F(ProgramWindow, AnswersForAReloadedPageAreDropped) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();
    EXPECT_EQ(invoke("__qsp.test.delay", {{"ms", 10}}), (Json{{"resolve", "delayed"}}));
    // A call still running when the page reloads: its answer goes nowhere.
    page("window.__QSP_IPC__.invoke('__qsp.test.delay', {ms: 1500}); location.reload(); return 0");
    EXPECT_TRUE(eventually([&] { return state()["droppedReplies"] == 1; }));
    ASSERT_TRUE(wait_for_text("Settings"));
    EXPECT_EQ(invoke("preferences", Json::object())["resolve"]["theme"], "system");
}

// The page's web process ends again and again: each time the window says so
// on standard error and brings the page back, the first time at once and
// then after pauses that grow (only their lower bounds are measured). The
// program stays up, and the page that comes back answers calls. A window
// closed while its page waits to come back ends the program as usual.
TEST_F(ProgramWindow, PageComesBackAfterItsWebProcessEndsWithGrowingPauses) {
    write_settings("system");
    start();
    ASSERT_TRUE(wait_for_text("Settings")) << read_log();

    // The program's web processes started since the test began watching;
    // one that ended may stay listed until the program reaps it.
    std::set<pid_t> seen;
    auto new_web_process = [&]() -> pid_t {
        for (const auto& [pid, p] : test::running_processes()) {
            if (p.parent == pid_ && p.name.starts_with("WebKitWebProces") && !seen.contains(pid)) return pid;
        }
        return 0;
    };
    pid_t web = 0;
    ASSERT_TRUE(eventually([&] { return (web = new_web_process()) != 0; }));
    seen.insert(web);

    struct Loss {
        bool by_signal;  // else through WebKit's own call
        std::chrono::milliseconds pause;
        std::string line;
    };
    const std::string ended = "Window main: the web process ended ";
    const Loss losses[] = {
        {false, 0ms, ended + "(it was terminated); the page comes back at once"},
        {true, 1000ms, ended + "(crashed); the page comes back in 1 s"},
        {true, 2000ms, ended + "(crashed); the page comes back in 2 s"},
    };
    std::vector<std::string> expected_lines;
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.line);
        const auto ended_at = std::chrono::steady_clock::now();
        if (loss.by_signal) {
            ASSERT_EQ(kill(web, SIGKILL), 0);
        } else {
            ASSERT_EQ(control(control_, {{"op", "terminate"}}).value("ok", false), true);
        }
        ASSERT_TRUE(eventually([&] { return (web = new_web_process()) != 0; })) << read_log();
        EXPECT_GE(std::chrono::steady_clock::now() - ended_at, loss.pause);
        seen.insert(web);
        EXPECT_TRUE(page_answers_again()) << read_log();
        expected_lines.push_back(loss.line);
    }
    EXPECT_EQ(state()["windows"], 1);
    EXPECT_EQ(state()["uri"], "qsp://localhost/index.html");
    // The page had committed each time: each comeback reloaded it.
    EXPECT_EQ(state()["comebacks"], Json::array({"reload", "reload", "reload"}));

    // One more loss, its page due in 4 s, and the window closed meanwhile.
    ASSERT_EQ(kill(web, SIGKILL), 0);
    expected_lines.push_back(ended + "(crashed); the page comes back in 4 s");
    EXPECT_TRUE(eventually([&] { return read_log().find(expected_lines.back()) != std::string::npos; }));
    control(control_, {{"op", "close"}});
    std::optional<int> code = wait_exit(pid_, HANG_LIMIT);
    EXPECT_EQ(code, std::optional<int>(0)) << read_log();
    if (code) pid_ = -1;

    EXPECT_EQ(window_lines(), expected_lines) << read_log();
}

// The page's web process ends while the page's document is still on its way
// (the test build holds back the first request for the page's files), ended
// through WebKit's own call or by a signal. Nothing has committed, so there
// is nothing to reload: the page comes back by a load of its address and
// then answers calls. A loss after that reloads the page that came in.
TEST_F(ProgramWindow, PageLostBeforeItCommittedComesBackByItsAddress) {
    struct Case {
        bool by_signal;  // else through WebKit's own call
        std::string line;
    };
    const std::string ended = "Window main: the web process ended ";
    const Case cases[] = {
        {false, ended + "(it was terminated); the page comes back at once"},
        {true, ended + "(crashed); the page comes back at once"},
    };
    write_settings("system");
    env_.push_back("QSP_TEST_HOLD_FIRST_REQUEST=1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        start();
        // The page's document was asked for and has no answer: nothing has
        // committed, and the page has run no script.
        ASSERT_TRUE(eventually([&] { return state()["heldRequest"] == "qsp://localhost/index.html"; })) << read_log();
        EXPECT_EQ(state()["calls"], Json::array());
        if (c.by_signal) {
            // Every web process of the program: the page's is among them.
            int killed = 0;
            for (const auto& [pid, p] : test::running_processes()) {
                if (p.parent == pid_ && p.name.starts_with("WebKitWebProces") && kill(pid, SIGKILL) == 0) ++killed;
            }
            ASSERT_GT(killed, 0);
        } else {
            ASSERT_EQ(control(control_, {{"op", "terminate"}}).value("ok", false), true);
        }
        ASSERT_TRUE(eventually([&] { return !state()["comebacks"].empty(); })) << read_log();
        ASSERT_EQ(state()["comebacks"], Json::array({"load"}));
        ASSERT_TRUE(page_answers_again()) << read_log();
        EXPECT_EQ(state()["uri"], "qsp://localhost/index.html");
        EXPECT_EQ(state()["heldRequest"], "");

        // The page came in: its next loss reloads it, after the rule's pause.
        ASSERT_EQ(control(control_, {{"op", "terminate"}}).value("ok", false), true);
        ASSERT_TRUE(eventually([&] { return state()["comebacks"].size() == 2; })) << read_log();
        ASSERT_EQ(state()["comebacks"], Json::array({"load", "reload"}));
        ASSERT_TRUE(page_answers_again()) << read_log();
        EXPECT_EQ(window_lines(),
                  (std::vector<std::string>{c.line, ended + "(it was terminated); the page comes back in 1 s"}))
            << read_log();

        control(control_, {{"op", "close"}});
        std::optional<int> code = wait_exit(pid_, HANG_LIMIT);
        EXPECT_EQ(code, std::optional<int>(0)) << read_log();
        if (code) pid_ = -1;
    }
}

}  // namespace
}  // namespace qsp
