// The Windows window under wine, with a stand-in in place of WebView2: a real
// Win32 window on the display, built and run as run_app builds it (the
// program's setup hook, command road and shell commands), its web view's
// operations noted and its page played by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.hpp"
#include "lib/app_run.hpp"
#include "lib/commands.hpp"
#include "lib/shell_commands.hpp"
#include "platform/child_process.hpp"
#include "platform/single_instance.hpp"
#include "platform/unwaited_work.hpp"
#include "platform/update_installer.hpp"
#include "platform/windows/win_text.hpp"
#include "shell/event_listeners.hpp"
#include "shell/page_scripts.hpp"
#include "shell/windows/standin_web_view.hpp"
#include "shell/windows/win_shell.hpp"
#include "shell/windows/window_frame.hpp"
#include "state/json.hpp"
#include "support/fresh_data_dir.hpp"
#include "support/sandbox.hpp"
#include "support/waits.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::StandInWeb;
using test::ViewCall;

constexpr const char* PAGE = "http://qsp.localhost/index.html";

// A call of the page to the opener, as the shell-command handler got it.
struct OpenerCall {
    std::string window;
    std::string url;
    // Whether it came while the web view was reporting an event.
    bool inside_event = false;
};

class WindowsWindow : public test::FreshDataDir {
protected:
    void TearDown() override {
        if (loop_.joinable()) {
            if (HWND w = web_.parent()) ::PostMessageW(w, WM_CLOSE, 0, 0);
            // The loop's thread is joined, never detached: MinGW's thread
            // library takes back the record of a thread detached after its
            // work ended while that thread is still ending, and a later
            // thread can then start with another's state. A loop that does
            // not end would run on into the next test with this fixture's
            // settings, so the program ends here.
            if (ended_.wait_for(test::HANG_LIMIT) != std::future_status::ready) {
                std::cerr << "the window's loop did not end after the test; ending the test program" << std::endl;
                std::_Exit(EXIT_FAILURE);
            }
            loop_.join();
        }
        test::FreshDataDir::TearDown();
    }

    // The builder's settings of run_app: the URL opener, the setup hook, the
    // command road, the shell's own commands and the theme. Calls of the
    // opener are noted here instead of starting the system's browser.
    ShellBuilder::Settings settings_of_run_app() {
        ShellBuilder::Settings s;
        s.opener = true;
        s.setup = [](DesktopShell& app) { setup_app(app); };
        s.invoke = [](CommandCall call) { return dispatch_command(std::move(call)); };
        s.shell_commands = [this](const ShellCommandCall& call) {
            if (call.name != "opener.open_url") return run_shell_command(call);
            {
                std::lock_guard lock(opened_mutex_);
                opened_.push_back(OpenerCall{call.window, call.args.value("url", ""), web_.in_event()});
            }
            send_answer(call.responder.resolve, JSON_NULL);
            return true;
        };
        s.theme = [](DesktopShell& app, Theme theme) { apply_window_theme(app, theme); };
        return s;
    }

    // Builds the shell around the stand-in and runs its loop on a thread of
    // its own; returns once the window has asked for its web view.
    void start(ShellBuilder::Settings settings, StandInWeb::Creation creation = StandInWeb::Creation::Succeeds,
               std::unique_ptr<SingleInstance> guard = nullptr) {
        shell_ = win32::build_window_shell(settings, build_app_context(embedded_page_assets()), std::move(guard),
                                           std::nullopt, web_.host(creation));
        std::shared_ptr<DesktopBackend> shell = shell_;
        auto done = std::make_shared<std::promise<int>>();
        ended_ = done->get_future().share();
        loop_ = std::thread([shell, done] { done->set_value(shell->run()); });
        ASSERT_TRUE(web_.wait_for_request()) << "the window never asked for its web view";
    }

    void start_as_run_app() {
        start(settings_of_run_app());
        ASSERT_TRUE(web_.wait_for_view());
    }

    // Starts as run_app does, with one more command, "slow", whose answer
    // the test gives: the page, ready and listening to the event "e", calls
    // it as its call 3. The responder of that call.
    std::future<Responder> start_with_a_call_held() {
        ShellBuilder::Settings settings = settings_of_run_app();
        auto held = std::make_shared<std::promise<Responder>>();
        settings.invoke = [held](CommandCall call) {
            if (call.name != "slow") return dispatch_command(std::move(call));
            held->set_value(call.responder);
            return true;
        };
        start(settings);
        EXPECT_TRUE(web_.wait_for_view());
        EXPECT_EQ(call("1", R"({"cmd":"__qsp.ready","args":{}})"), "Rnull");
        EXPECT_EQ(call("2", R"({"cmd":"event.listen","args":{"event":"e","handler":1}})").substr(0, 1), "R");
        web_.page_posts(R"(3:{"cmd":"slow","args":{}})");
        return held->get_future();
    }

    // The exit code of the loop, once it has ended (-1 if it hangs).
    int loop_result() {
        if (ended_.wait_for(test::HANG_LIMIT) != std::future_status::ready) return -1;
        loop_.join();
        return ended_.get();
    }

    HWND main_window() { return web_.parent(); }

    // One call of the page, "<number>:<call>", and its reply without the
    // number ("R<json>" or "E<text>").
    std::string call(const std::string& number, const std::string& json, const std::string& source = PAGE) {
        web_.page_posts(number + ":" + json, source);
        std::optional<ViewCall> reply = web_.wait_for_call("post", number + ":");
        if (!reply) return "<no reply>";
        EXPECT_EQ(reply->thread, loop_thread()) << "the reply of " << json << " left another thread";
        return reply->text.substr(number.size() + 1);
    }

    // The window's thread (a default id when it no longer runs).
    std::thread::id loop_thread() {
        auto id = std::make_shared<std::thread::id>();
        web_.on_loop([id] { *id = std::this_thread::get_id(); });
        return *id;
    }

    SIZE client_size() {
        RECT r{};
        ::GetClientRect(main_window(), &r);
        return SIZE{r.right - r.left, r.bottom - r.top};
    }

    // The colour of the window's client area in the middle, redrawn first
    // (the stand-in's view draws nothing over it).
    COLORREF client_pixel() {
        COLORREF colour = CLR_INVALID;
        web_.on_loop([&] {
            HWND w = main_window();
            ::RedrawWindow(w, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_UPDATENOW);
            RECT r{};
            ::GetClientRect(w, &r);
            HDC dc = ::GetDC(w);
            colour = ::GetPixel(dc, r.right / 2, r.bottom / 2);
            ::ReleaseDC(w, dc);
        });
        return colour;
    }

    SIZE outer_size() {
        RECT r{};
        ::GetWindowRect(main_window(), &r);
        return SIZE{r.right - r.left, r.bottom - r.top};
    }

    StandInWeb web_;
    std::shared_ptr<DesktopBackend> shell_;
    std::thread loop_;
    std::shared_future<int> ended_;
    std::mutex opened_mutex_;
    std::vector<OpenerCall> opened_;
};

// What the window writes on standard error, from any thread, while it is
// caught: the whole lines so far. Its buffer outlives every test, so that a
// loop still writing as a test ends writes nowhere harmful.
class CaughtStderr {
public:
    CaughtStderr() : old_(std::cerr.rdbuf(&buffer())) { buffer().clear(); }
    ~CaughtStderr() { std::cerr.rdbuf(old_); }
    CaughtStderr(const CaughtStderr&) = delete;
    CaughtStderr& operator=(const CaughtStderr&) = delete;

    std::vector<std::string> lines() const { return buffer().lines(); }
    // Waits (at most HANG_LIMIT) for `count` lines.
    bool wait_for_lines(std::size_t count) const {
        return test::eventually([&] { return lines().size() >= count; });
    }

private:
    class Buffer final : public std::streambuf {
    public:
        void clear() {
            std::lock_guard lock(m_);
            text_.clear();
        }
        std::vector<std::string> lines() const {
            std::lock_guard lock(m_);
            std::vector<std::string> out;
            std::size_t from = 0;
            for (std::size_t end = text_.find('\n'); end != std::string::npos; end = text_.find('\n', from)) {
                out.push_back(text_.substr(from, end - from));
                from = end + 1;
            }
            return out;
        }

    protected:
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
            std::lock_guard lock(m_);
            text_.push_back(traits_type::to_char_type(c));
            return c;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard lock(m_);
            text_.append(s, static_cast<std::size_t>(n));
            return n;
        }

    private:
        mutable std::mutex m_;
        std::string text_;
    };

    static Buffer& buffer() {
        static Buffer* caught = new Buffer;
        return *caught;
    }

    std::streambuf* old_;
};

// The theme words of the calls of one kind, in order.
std::vector<std::string> texts(const std::vector<ViewCall>& calls) {
    std::vector<std::string> out;
    for (const ViewCall& c : calls) out.push_back(c.text);
    return out;
}

TEST_F(WindowsWindow, OpensAWindowFilledByItsWebViewOnTheProgramsPage) {
    start_as_run_app();
    HWND w = main_window();
    ASSERT_TRUE(::IsWindow(w));

    wchar_t name[64] = L"";
    ::GetClassNameW(w, name, 64);
    EXPECT_EQ(std::wstring(name), win32::WINDOW_CLASS);
    wchar_t title[64] = L"";
    ::GetWindowTextW(w, title, 64);
    EXPECT_EQ(win::narrow(title), "Quelm Sadrin Plugins");
    EXPECT_TRUE(::IsWindowVisible(w));
    const LONG_PTR style = ::GetWindowLongPtrW(w, GWL_STYLE);
    for (LONG_PTR bit : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX}) {
        EXPECT_EQ(style & bit, bit) << std::hex << bit;
    }
    // This test program has no application icon: the window has none.
    EXPECT_EQ(::SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0);

    // At the scale of its monitor, 900 x 700 logical pixels of page.
    const UINT dpi = ::GetDpiForWindow(w);
    SIZE client = client_size();
    EXPECT_EQ(client.cx, win32::scale_to_dpi(900, dpi));
    EXPECT_EQ(client.cy, win32::scale_to_dpi(700, dpi));

    // The web view: in the program's own profile folder, serving the
    // program's origin, made with the transport and the opener's link-click
    // script on every page of that origin; then it fills the window, takes
    // the window's look and shows the page.
    EXPECT_EQ(web_.user_data(), test::data_dir_path().parent_path() / "com.quelmsadrin.pluginmanager");
    EXPECT_EQ(web_.origin(), "http://qsp.localhost");
    std::vector<ViewCall> calls = web_.calls();
    std::vector<std::string> order;
    for (const ViewCall& c : calls) {
        if (c.what != "focus" && (order.empty() || order.back() != c.what)) order.push_back(c.what);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"create", "script", "bounds", "background", "scheme", "visible", "navigate"}));
    EXPECT_EQ(texts(web_.calls_of("navigate")), std::vector<std::string>{PAGE});
    EXPECT_THAT(texts(web_.calls_of("bounds")),
                ::testing::Contains("0,0," + std::to_string(client.cx) + "," + std::to_string(client.cy)));
    std::vector<std::string> scripts = texts(web_.calls_of("script"));
    ASSERT_EQ(scripts.size(), 2u);
    const std::string guard = "if (window === window.top && window.location.origin === \"http://qsp.localhost\") {";
    for (const std::string& script : scripts) EXPECT_EQ(script.rfind(guard, 0), 0u) << script;
    EXPECT_NE(scripts[0].find("window.chrome.webview"), std::string::npos);
    EXPECT_NE(scripts[0].find("__QSP_IPC__"), std::string::npos);
    EXPECT_NE(scripts[1].find(LINK_CLICK_SCRIPT), std::string::npos);
    for (const ViewCall& c : calls) EXPECT_EQ(c.thread, calls.front().thread) << c.what;

    // The web view follows the window's size.
    ASSERT_TRUE(::SetWindowPos(w, nullptr, 0, 0, 1000, 800, SWP_NOMOVE | SWP_NOZORDER));
    client = client_size();
    EXPECT_TRUE(web_.wait_for_call("bounds", "0,0," + std::to_string(client.cx) + "," + std::to_string(client.cy)));
}

TEST_F(WindowsWindow, ServesThePageFilesAsTheLinuxWindowDoes) {
    start_as_run_app();
    const AssetTable assets = embedded_page_assets();
    const std::string document = lookup_asset(assets, "/index.html").value_or("<none>");
    const std::string notices = lookup_asset(assets, "/third-party-notices.txt").value_or("<none>");
    struct Case {
        std::string uri;
        int status;
        std::string headers;
        std::string body;
    };
    const std::string html = "Content-Type: text/html; charset=utf-8";
    const std::vector<Case> cases = {
        {PAGE, 200, html, document},
        {"http://qsp.localhost/", 200, html, document},
        {"http://qsp.localhost", 200, html, document},
        {"http://qsp.localhost/index%2Ehtml", 200, html, document},
        {"http://qsp.localhost/index.html?lang=en#top", 200, html, document},
        {"http://qsp.localhost/assets/", 200, html, document},
        {"http://qsp.localhost/no/such/file.js", 200, html, document},
        {"http://qsp.localhost/third-party-notices.txt", 200, "Content-Type: text/plain; charset=utf-8", notices},
        {"http://qsp.localhost/third-party-notices.txt/", 200, "Content-Type: text/plain; charset=utf-8", notices},
        // Not the program's origin: nothing of the program's files.
        {"http://qsp.localhost.example.com/index.html", 404, "", ""},
        {"https://qsp.localhost/index.html", 404, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        win32::WebResource got = web_.page_asks(c.uri);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.reason, c.status == 200 ? "OK" : "Not Found");
        EXPECT_EQ(got.headers, c.headers);
        EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes";
    }

    // Every file that the document names comes with its own type.
    std::vector<std::string> named;
    for (const char* attribute : {"src=\"", "href=\""}) {
        for (std::size_t at = document.find(attribute); at != std::string::npos;
             at = document.find(attribute, at + 1)) {
            std::size_t from = at + std::strlen(attribute);
            named.push_back(document.substr(from, document.find('"', from) - from));
        }
    }
    ASSERT_EQ(named.size(), 2u) << document;
    for (const std::string& path : named) {
        SCOPED_TRACE(path);
        win32::WebResource got = web_.page_asks(std::string("http://qsp.localhost") + path);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.headers, "Content-Type: " + mime_type_for(path) + "; charset=utf-8");
        EXPECT_TRUE(got.body == lookup_asset(assets, path).value_or("<none>"));
        EXPECT_FALSE(got.body.empty());
    }
}

TEST_F(WindowsWindow, PageCallsGetTheirAnswersOnTheWindowsThread) {
    start_as_run_app();
    // A command with an answer.
    EXPECT_EQ(call("1", R"({"cmd":"activity_log","args":{}})"), "R[]");
    EXPECT_EQ(call("2", R"({"cmd":"preferences"})"),
              R"(R{"theme":"system","developerMode":false,"developerModeLocked":false})");
    // Arguments that cannot be read, names that no handler has, shell
    // commands that are not granted, texts that are no call.
    EXPECT_EQ(call("3", R"({"cmd":"plugin_versions","args":{}})").substr(0, 36),
              "Einvalid args `pluginId` for command");
    EXPECT_EQ(call("4", R"({"cmd":"no_such_command","args":{}})"), "ECommand no_such_command not found");
    EXPECT_EQ(call("5", R"({"cmd":"opener.open_path","args":{"path":"C:\\"}})"),
              "E" + command_not_allowed_text("opener.open_path"));
    EXPECT_EQ(call("6", R"({"cmd":"updater.check","args":{}})"), "E" + command_not_allowed_text("updater.check"));
    EXPECT_EQ(call("7", "not a call"), "Einvalid message");
    EXPECT_EQ(call("8", std::string(200, '[')), "Einvalid message: nested deeper than 128 levels");
    // A page from anywhere else reaches nothing, not even the program's
    // commands.
    EXPECT_EQ(call("9", R"({"cmd":"activity_log","args":{}})", "https://example.com/"),
              "E" + command_not_allowed_text("activity_log"));
    EXPECT_EQ(call("10", R"({"cmd":"event.listen","args":{}})", "about:blank"),
              "E" + command_not_allowed_text("event.listen"));

    // A failing command: its CommandError. (settings.json cannot be read.)
    fs::create_directories(test::data_dir_path() / "settings.json");
    std::string failed = call("11", R"({"cmd":"set_channel","args":{"channel":"beta"}})");
    ASSERT_EQ(failed.substr(0, 1), "E");
    Json error = Json::parse(failed.substr(1), nullptr, false);
    ASSERT_TRUE(error.is_object()) << failed;
    EXPECT_TRUE(error.contains("code") && error.contains("summary"));
    EXPECT_NE(error.value("details", "").find("settings.json"), std::string::npos) << failed;

    // Posts without a call number cannot be answered and are left alone.
    const std::size_t replies = web_.calls_of("post").size();
    for (const char* post : {R"({"cmd":"activity_log"})", ":x", "x1:{}", "12345678901234567:{}", ""}) {
        web_.page_posts(post);
    }
    EXPECT_EQ(call("12", R"({"cmd":"activity_log","args":{}})"), "R[]");
    EXPECT_EQ(web_.calls_of("post").size(), replies + 1);
}

TEST_F(WindowsWindow, EventsReachTheListeningPageOnTheWindowsThread) {
    start_as_run_app();
    EXPECT_EQ(call("1", R"({"cmd":"__qsp.ready","args":{}})"), "Rnull");
    std::string id = call("2", R"({"cmd":"event.listen","args":{"event":"plugin-progress","target":{"kind":"Any"},)"
                               R"("handler":7}})");
    ASSERT_EQ(id.substr(0, 1), "R");

    // From a worker thread, as a plugin action reports its progress; names
    // beyond ASCII arrive as they are.
    const std::string payload = R"({"pluginId":"Плагины 插件 🎛","phase":"downloading"})";
    std::thread([shell = shell_, payload] { shell->emit("plugin-progress", payload); }).join();
    std::optional<ViewCall> delivered = web_.wait_for_call("execute", "window.__QSP_IPC_DELIVER__");
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->text,
              delivery_script(EventDelivery{"main", std::stoull(id.substr(1)), 7, "plugin-progress", payload}));
    EXPECT_EQ(delivered->thread, loop_thread());

    // A payload that is not JSON never reaches the page.
    std::thread([shell = shell_] { shell->emit("plugin-progress", "{broken"); }).join();
    std::thread([shell = shell_] { shell->emit("plugin-progress", "2"); }).join();
    std::optional<ViewCall> next = web_.wait_for_calls("execute", 2);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text, delivery_script(EventDelivery{"main", std::stoull(id.substr(1)), 7, "plugin-progress", "2"}));
    EXPECT_EQ(web_.calls_of("execute").size(), 2u);
}

TEST_F(WindowsWindow, AReplacedPageGetsNeitherTheOldRepliesNorEvents) {
    std::future<Responder> responder = start_with_a_call_held();
    ASSERT_EQ(responder.wait_for(test::HANG_LIMIT), std::future_status::ready);

    web_.new_document();
    std::thread([r = responder.get()] { r.resolve("\"late\""); }).join();
    std::thread([shell = shell_] { shell->emit("e", "1"); }).join();
    // The new page's own call is answered; the old one's answer and the event
    // went nowhere.
    EXPECT_EQ(call("4", R"({"cmd":"activity_log","args":{}})"), "R[]");
    for (const ViewCall& c : web_.calls_of("post")) EXPECT_NE(c.text.rfind("3:", 0), 0u) << c.text;
    EXPECT_TRUE(web_.calls_of("execute").empty());

    // A page whose process ended is loaded again, as a new page.
    web_.page_process_ends();
    EXPECT_TRUE(web_.wait_for_call("reload", ""));
}

TEST_F(WindowsWindow, AViewWhoseBrowserEndedIsMadeAgainNotOverAndOver) {
    std::future<Responder> responder = start_with_a_call_held();
    ASSERT_EQ(responder.wait_for(test::HANG_LIMIT), std::future_status::ready);

    // The browser ends: a new view is asked for at once, with the same
    // start, and shows the page again.
    web_.browser_ends();
    ASSERT_TRUE(web_.wait_for_view(2));
    ASSERT_TRUE(web_.wait_for_calls("navigate", 2));
    EXPECT_EQ(texts(web_.calls_of("script")).size(), 4u);

    // Nothing more reaches the closed view: neither the old page's answer
    // nor an event; the new page's calls are answered by the new view.
    std::thread([r = responder.get()] { r.resolve("\"late\""); }).join();
    std::thread([shell = shell_] { shell->emit("e", "1"); }).join();
    EXPECT_EQ(call("4", R"({"cmd":"activity_log","args":{}})"), "R[]");
    for (const ViewCall& c : web_.calls()) EXPECT_NE(c.what.rfind("closed ", 0), 0u) << c.what << " " << c.text;
    for (const ViewCall& c : web_.calls_of("post")) EXPECT_NE(c.text.rfind("3:", 0), 0u) << c.text;

    // Lost again soon after: the next one waits a while, and the one after
    // that longer.
    auto pause_before_next = [&](std::size_t views) {
        const auto lost = std::chrono::steady_clock::now();
        web_.browser_ends();
        EXPECT_TRUE(web_.wait_for_view(views));
        return std::chrono::steady_clock::now() - lost;
    };
    EXPECT_GE(pause_before_next(3), std::chrono::milliseconds(1000));
    EXPECT_GE(pause_before_next(4), std::chrono::milliseconds(2000));
    EXPECT_TRUE(web_.wait_for_calls("navigate", 4));
}

TEST_F(WindowsWindow, APageWhoseProcessKeepsEndingIsReloadedAfterPausesOnceTheEventIsOver) {
    CaughtStderr err;
    start_as_run_app();
    ASSERT_TRUE(web_.wait_for_call("navigate", PAGE));
    web_.new_document();
    const std::thread::id loop = loop_thread();
    // The page's process ends again after every reload: the first comes
    // back at once, the next after 1 s, then 2 s; each reload comes after
    // the web view's event, on the window's thread.
    struct Case {
        const char* reason;
        std::chrono::milliseconds at_least;
        const char* when;
    };
    const Case cases[] = {
        {"crashed", std::chrono::milliseconds(0), "at once"},
        {"out of memory", std::chrono::milliseconds(1000), "in 1 s"},
        {"unresponsive", std::chrono::milliseconds(2000), "in 2 s"},
    };
    std::size_t reloads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto lost = std::chrono::steady_clock::now();
        web_.page_process_ends(c.reason);
        std::optional<ViewCall> reload = web_.wait_for_calls("reload", ++reloads);
        ASSERT_TRUE(reload);
        EXPECT_GE(std::chrono::steady_clock::now() - lost, c.at_least);
        EXPECT_FALSE(reload->in_event);
        EXPECT_EQ(reload->thread, loop);
        ASSERT_TRUE(err.wait_for_lines(reloads));
        EXPECT_EQ(err.lines().back(), std::string("Window main: the page's process ended (") + c.reason +
                                          "); the page comes back " + c.when);
    }
    // One view all along, and one line for each loss; the page that came
    // back answers its calls.
    EXPECT_EQ(web_.calls_of("create").size(), 1u);
    EXPECT_EQ(web_.calls_of("reload").size(), 3u);
    EXPECT_EQ(call("1", R"({"cmd":"activity_log","args":{}})"), "R[]");
    EXPECT_EQ(err.lines().size(), 3u);
}

// Until the page came into the view (a document of the program's origin that
// is no error page), there is nothing to load again: a lost page is asked
// for by its address. Once it came in, it is loaded again. A new view starts
// without it again.
TEST_F(WindowsWindow, APageLostBeforeItCameInIsAskedForByItsAddress) {
    CaughtStderr err;
    start_as_run_app();
    ASSERT_TRUE(web_.wait_for_call("navigate", PAGE));
    struct Case {
        std::optional<std::string> document;  // the document that came in before, if any
        bool error_page;
        const char* comes_back_by;
        const char* when;
    };
    const Case cases[] = {
        {std::nullopt, false, "navigate", "at once"},
        {PAGE, true, "navigate", "in 1 s"},
        {"about:blank", false, "navigate", "in 2 s"},
        {PAGE, false, "reload", "in 4 s"},
    };
    std::size_t losses = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.document.value_or("nothing")) + (c.error_page ? " (error page)" : ""));
        if (c.document) web_.new_document(*c.document, c.error_page);
        const std::size_t navigations = web_.calls_of("navigate").size();
        const std::size_t reloads = web_.calls_of("reload").size();
        web_.page_process_ends();
        const bool navigates = std::string(c.comes_back_by) == "navigate";
        std::optional<ViewCall> back = web_.wait_for_calls(c.comes_back_by, (navigates ? navigations : reloads) + 1);
        ASSERT_TRUE(back);
        EXPECT_FALSE(back->in_event);
        if (navigates) {
            EXPECT_EQ(back->text, PAGE);
        }
        EXPECT_EQ(web_.calls_of("navigate").size(), navigations + (navigates ? 1 : 0));
        EXPECT_EQ(web_.calls_of("reload").size(), reloads + (navigates ? 0 : 1));
        ASSERT_TRUE(err.wait_for_lines(++losses));
        EXPECT_EQ(err.lines().back(),
                  std::string("Window main: the page's process ended (crashed); the page comes back ") + c.when);
    }
    EXPECT_EQ(call("1", R"({"cmd":"activity_log","args":{}})"), "R[]");
    EXPECT_EQ(web_.calls_of("create").size(), 1u);
}

TEST_F(WindowsWindow, ANewViewStartsWithoutThePageThatCameIntoTheOneBefore) {
    start_as_run_app();
    ASSERT_TRUE(web_.wait_for_call("navigate", PAGE));
    web_.new_document();
    web_.browser_ends();
    ASSERT_TRUE(web_.wait_for_view(2));
    ASSERT_TRUE(web_.wait_for_calls("navigate", 2));
    // The new view's page has not come in: asked for by its address again.
    web_.page_process_ends();
    std::optional<ViewCall> back = web_.wait_for_calls("navigate", 3);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->view, 2u);
    EXPECT_TRUE(web_.calls_of("reload").empty());
}

// A navigation or reload that the web view refuses brings nothing back: it
// is one more loss, said as the others, and the page is loaded again as the
// comeback rule says.
TEST_F(WindowsWindow, ALoadThatTheWebViewRefusesCountsAsALoss) {
    CaughtStderr err;
    // The view's first navigation is refused: asked for again at once.
    web_.refuse("navigate");
    start_as_run_app();
    std::optional<ViewCall> navigated = web_.wait_for_calls("navigate", 2);
    ASSERT_TRUE(navigated);
    EXPECT_EQ(navigated->text, PAGE);
    EXPECT_FALSE(navigated->in_event);
    // The page came in; its process ends, and the reload is refused: loaded
    // again after the next pause.
    web_.new_document();
    web_.refuse("reload");
    const auto lost = std::chrono::steady_clock::now();
    web_.page_process_ends();
    ASSERT_TRUE(web_.wait_for_calls("reload", 2));
    EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(3000));
    EXPECT_EQ(call("1", R"({"cmd":"activity_log","args":{}})"), "R[]");
    ASSERT_TRUE(err.wait_for_lines(3));
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "Window main: the page could not be loaded: the stand-in refuses to navigate; "
                               "the page comes back at once",
                               "Window main: the page's process ended (crashed); the page comes back in 1 s",
                               "Window main: the page could not be loaded: the stand-in refuses to reload; "
                               "the page comes back in 2 s",
                           }));
    EXPECT_EQ(web_.calls_of("navigate").size(), 2u);
}

TEST_F(WindowsWindow, AViewWhoseBrowserEndsWhileItIsMadeIsGivenUpAndMadeAgain) {
    CaughtStderr err;
    // The first view's scripts never complete; its browser ends meanwhile.
    start(settings_of_run_app(), StandInWeb::Creation::Held);
    web_.browser_ends("crashed");
    // The window gives that attempt up and, as a first loss, asks for a new
    // view at once.
    ASSERT_TRUE(web_.wait_for_request(2));
    ASSERT_TRUE(err.wait_for_lines(1));
    EXPECT_EQ(err.lines(), std::vector<std::string>{
                               "Window main: the browser process ended (crashed); the page comes back at once"});
    std::vector<std::string> order;
    for (const ViewCall& c : web_.calls()) {
        if (c.what == "create" || c.what == "dropped") order.push_back(c.what + " " + std::to_string(c.view));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"create 1", "dropped 1", "create 2"}));

    // The given-up attempt's view, handed over late after all while the new
    // one is still being made, is let go, and nothing is asked of it; what
    // it reports goes nowhere.
    ASSERT_TRUE(web_.complete_held(1));
    std::optional<ViewCall> released = web_.wait_for_call("released", "");
    ASSERT_TRUE(released);
    EXPECT_EQ(released->view, 1u);
    EXPECT_FALSE(released->in_event);
    web_.browser_ends("crashed", 1);
    // The new view shows the page and answers its calls.
    ASSERT_TRUE(web_.complete_held(2));
    ASSERT_TRUE(web_.wait_for_call("navigate", PAGE));
    EXPECT_EQ(call("1", R"({"cmd":"activity_log","args":{}})"), "R[]");
    for (const ViewCall& c : web_.calls()) {
        if (c.view == 1) {
            EXPECT_THAT(c.what, ::testing::AnyOf("create", "script", "dropped", "released"));
        }
    }
    EXPECT_EQ(texts(web_.calls_of("navigate")), std::vector<std::string>{PAGE});
    EXPECT_EQ(web_.calls_of("create").size(), 2u);
    EXPECT_EQ(err.lines().size(), 1u);
}

TEST_F(WindowsWindow, ANewViewThatCannotBeMadeIsTriedAgainAfterAPause) {
    CaughtStderr err;
    start_as_run_app();
    ASSERT_TRUE(web_.wait_for_call("navigate", PAGE));
    // The browser ends, and the new view cannot be made (as when WebView2
    // ends its making with E_ABORT while the window is still there): the
    // window says so and tries again after a pause, which succeeds.
    web_.next_creations({StandInWeb::Creation::Fails});
    const auto lost = std::chrono::steady_clock::now();
    web_.browser_ends("launch failed");
    ASSERT_TRUE(web_.wait_for_view(2));
    EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(1000));
    ASSERT_TRUE(web_.wait_for_calls("navigate", 2));
    EXPECT_EQ(web_.calls_of("create").size(), 3u);
    EXPECT_EQ(texts(web_.calls_of("failed")), std::vector<std::string>{"window kept"});
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "Window main: the browser process ended (launch failed); the page comes back at once",
                               "Window main: the web view could not be made again: the stand-in makes no web view; "
                               "the page comes back in 1 s",
                           }));
    EXPECT_EQ(call("1", R"({"cmd":"activity_log","args":{}})"), "R[]");
}

TEST_F(WindowsWindow, AMinimizedWindowHidesItsViewAndAMovedOneSaysSo) {
    start_as_run_app();
    HWND w = main_window();
    ASSERT_TRUE(web_.wait_for_call("visible", "1"));
    const std::size_t moves = web_.calls_of("moved").size();
    ASSERT_TRUE(::SetWindowPos(w, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    EXPECT_TRUE(web_.wait_for_calls("moved", moves + 1));

    ::ShowWindow(w, SW_MINIMIZE);
    ASSERT_TRUE(::IsIconic(w));
    EXPECT_EQ(texts(web_.calls_of("visible")), (std::vector<std::string>{"1", "0"}));
    ::ShowWindow(w, SW_RESTORE);
    EXPECT_EQ(texts(web_.calls_of("visible")), (std::vector<std::string>{"1", "0", "1"}));
    // A resize of a shown window changes nothing about it.
    ASSERT_TRUE(::SetWindowPos(w, nullptr, 0, 0, 1000, 800, SWP_NOMOVE | SWP_NOZORDER));
    EXPECT_EQ(web_.calls_of("visible").size(), 3u);
}

TEST_F(WindowsWindow, ThePageStaysOnTheProgramsOriginInItsOneWindow) {
    start_as_run_app();
    struct Case {
        const char* uri;
        bool goes;
    };
    const Case cases[] = {
        {PAGE, true},
        {"http://qsp.localhost/", true},
        {"http://qsp.localhost", true},
        {"http://qsp.localhost/assets/x.js?v=1", true},
        {"http://qsp.localhost.example.com/", false},
        {"http://qsp.localhostx/", false},
        {"https://qsp.localhost/", false},
        {"http://example.com/", false},
        {"https://example.com/http://qsp.localhost/", false},
        {"file:///C:/windows/win.ini", false},
        {"about:blank", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(web_.navigation_starts(c.uri), c.goes) << c.uri;
        EXPECT_FALSE(web_.new_window_asked(c.uri)) << c.uri;
    }

    // Links go to the opener: the link-click script's call reaches it from
    // the window "main", once the web view's handler of the post has
    // returned (the system's handler may show a dialog).
    EXPECT_EQ(call("1", R"({"cmd":"opener.open_url","args":{"url":"https://example.com/release-notes"}})"), "Rnull");
    EXPECT_EQ(call("2", R"({"cmd":"opener.open_url","args":{"url":"mailto:support@example.com"}})"), "Rnull");
    std::lock_guard lock(opened_mutex_);
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[0].window, "main");
    EXPECT_EQ(opened_[0].url, "https://example.com/release-notes");
    EXPECT_EQ(opened_[1].url, "mailto:support@example.com");
    for (const OpenerCall& c : opened_) EXPECT_FALSE(c.inside_event) << c.url;
}

TEST_F(WindowsWindow, ThemesReachTheTitleBarAndThePageOnTheWindowsThread) {
    start_as_run_app();
    const std::thread::id loop = loop_thread();
    // set_theme runs on a worker thread; the window's change is posted to
    // the window's thread.
    int number = 0;
    for (const char* theme : {"dark", "light", "system"}) {
        EXPECT_EQ(
            call(std::to_string(++number), R"({"cmd":"set_theme","args":{"theme":")" + std::string(theme) + R"("}})"),
            "Rnull");
    }
    std::vector<ViewCall> schemes = web_.calls_of("scheme");
    std::vector<std::string> words = texts(schemes);
    ASSERT_GE(words.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(words.end() - 3, words.end()),
              (std::vector<std::string>{"dark", "light", "system"}));
    for (const ViewCall& c : schemes) EXPECT_EQ(c.thread, loop);
    EXPECT_NE(test::read_file(test::data_dir_path() / "settings.json").find("\"theme\": \"system\""),
              std::string::npos);

    // Straight from a worker thread, the same.
    std::thread([shell = shell_] { shell->apply_window_theme(Theme::Dark); }).join();
    std::optional<ViewCall> dark = web_.wait_for_calls("scheme", schemes.size() + 1);
    ASSERT_TRUE(dark);
    EXPECT_EQ(dark->text, "dark");
    EXPECT_EQ(dark->thread, loop);

    // Without a window "main", nothing happens and nothing fails.
    bool has_other = true;
    web_.on_loop([&] { has_other = static_cast<DesktopShell&>(*shell_).set_window_theme("other", Theme::Light); });
    EXPECT_FALSE(has_other);
}

TEST_F(WindowsWindow, TheStoredThemeIsThereBeforeTheWindowIsDrawn) {
    test::write_file(test::data_dir_path() / "settings.json",
                     R"({"catalogUrl":null,"channel":"stable","theme":"dark","developerMode":false})");
    ShellBuilder::Settings settings = settings_of_run_app();
    std::atomic<int> visible_at_setup{-1};
    settings.setup = [&visible_at_setup](DesktopShell& app) {
        HWND w = ::FindWindowW(win32::WINDOW_CLASS, nullptr);
        visible_at_setup = w != nullptr && ::IsWindowVisible(w) ? 1 : 0;
        setup_app(app);
    };
    start(settings);
    ASSERT_TRUE(web_.wait_for_view());
    ASSERT_TRUE(web_.wait_for_call("navigate", PAGE));
    EXPECT_EQ(visible_at_setup, 0) << "the window was shown before the setup hook gave it its theme";
    EXPECT_TRUE(::IsWindowVisible(main_window()));
    // The page's first document is loaded with the dark scheme in place.
    std::vector<std::string> order;
    for (const ViewCall& c : web_.calls()) {
        if (c.what == "scheme" || c.what == "navigate") order.push_back(c.what + " " + c.text);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"scheme dark", std::string("navigate ") + PAGE}));

    // Where the page has drawn nothing yet, the view and the window are the
    // page's dark surface from the start: no white flash.
    EXPECT_EQ(web_.start_background(), "18181B");
    EXPECT_EQ(texts(web_.calls_of("background")), std::vector<std::string>{"18181B"});
    EXPECT_EQ(client_pixel(), win32::DARK_BACKGROUND);

    // In the light theme, light again.
    web_.on_loop([&] { static_cast<DesktopShell&>(*shell_).set_window_theme("main", Theme::Light); });
    EXPECT_EQ(texts(web_.calls_of("background")), (std::vector<std::string>{"18181B", "FFFFFF"}));
    EXPECT_EQ(client_pixel(), win32::LIGHT_BACKGROUND);
}

TEST_F(WindowsWindow, TheSystemThemeIsTheSystemsAppMode) {
    // What the title bar of a window that follows the system takes.
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD before = 1;
    DWORD size = sizeof before;
    bool had = ::RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, nullptr, reinterpret_cast<BYTE*>(&before),
                                  &size) == ERROR_SUCCESS;
    auto set = [&](DWORD light) {
        ::RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&light), sizeof light);
    };
    set(0);
    EXPECT_TRUE(win32::system_uses_dark_theme());
    set(1);
    EXPECT_FALSE(win32::system_uses_dark_theme());
    ::RegDeleteValueW(key, L"AppsUseLightTheme");
    EXPECT_FALSE(win32::system_uses_dark_theme());
    if (had) set(before);
    ::RegCloseKey(key);
}

TEST_F(WindowsWindow, ASecondStartRestoresShowsAndFocusesTheWindow) {
    start_as_run_app();
    HWND w = main_window();
    auto focus_main = [&] {
        web_.on_loop([&] { focus_main_window(static_cast<DesktopShell&>(*shell_), {"--ignored"}, "C:\\"); });
    };

    ::ShowWindow(w, SW_MINIMIZE);
    ASSERT_TRUE(::IsIconic(w));
    focus_main();
    EXPECT_FALSE(::IsIconic(w));
    EXPECT_TRUE(::IsWindowVisible(w));
    EXPECT_EQ(::GetForegroundWindow(), w);

    ::ShowWindow(w, SW_HIDE);
    ASSERT_FALSE(::IsWindowVisible(w));
    focus_main();
    EXPECT_TRUE(::IsWindowVisible(w));
    EXPECT_EQ(::GetForegroundWindow(), w);
    // The page has the keyboard.
    EXPECT_FALSE(web_.calls_of("focus").empty());

    // Already in front: nothing changes.
    RECT before{};
    ::GetWindowRect(w, &before);
    focus_main();
    RECT after{};
    ::GetWindowRect(w, &after);
    EXPECT_TRUE(::EqualRect(&before, &after));
    EXPECT_EQ(::GetForegroundWindow(), w);
}

TEST_F(WindowsWindow, ASecondStartReachesTheWindowThroughTheGuard) {
    const std::string id = "com.quelmsadrin.test.window";
    std::unique_ptr<SingleInstance> guard = SingleInstance::acquire(id, ForwardedStart{});
    ASSERT_NE(guard, nullptr);
    ShellBuilder::Settings settings = settings_of_run_app();
    std::atomic<std::thread::id> called_on{};
    settings.on_second_start = [&called_on](DesktopShell& app, std::vector<std::string> args, std::string cwd) {
        called_on = std::this_thread::get_id();
        focus_main_window(app, args, cwd);
    };
    start(settings, StandInWeb::Creation::Succeeds, std::move(guard));
    ASSERT_TRUE(web_.wait_for_view());
    HWND w = main_window();
    ::ShowWindow(w, SW_MINIMIZE);
    ASSERT_TRUE(::IsIconic(w));

    EXPECT_EQ(SingleInstance::acquire(id, ForwardedStart{{"--second"}, "C:\\"}), nullptr);
    EXPECT_TRUE(test::eventually([&] { return !::IsIconic(w) && ::IsWindowVisible(w); }));
    EXPECT_EQ(called_on.load(), loop_thread());
}

TEST_F(WindowsWindow, NeverSmallerThanItsMinimumAtEveryScale) {
    start_as_run_app();
    HWND w = main_window();
    const UINT dpi = ::GetDpiForWindow(w);
    ASSERT_EQ(dpi, 96u) << "this suite runs at 96 dpi; WindowsWindowScale runs the window at 144";

    // Made as small as can be: the minimum of 640 x 520.
    ::SetWindowPos(w, nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER);
    SIZE outer = outer_size();
    SIZE min96 = win32::window_size_for_client(640, 520, 96);
    EXPECT_EQ(outer.cx, min96.cx);
    EXPECT_EQ(outer.cy, min96.cy);
    EXPECT_EQ(client_size().cx, 640);
    EXPECT_EQ(client_size().cy, 520);

    // Moved to a monitor at 150 %: the size that the system proposes for it
    // is taken, and the minimum is now 960 x 780 pixels.
    SIZE at144 = win32::window_size_for_client(900, 700, 144);
    RECT proposed{10, 10, 10 + at144.cx, 10 + at144.cy};
    ::SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&proposed));
    outer = outer_size();
    EXPECT_EQ(outer.cx, at144.cx);
    EXPECT_EQ(outer.cy, at144.cy);
    ::SetWindowPos(w, nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER);
    SIZE min144 = win32::window_size_for_client(640, 520, 144);
    outer = outer_size();
    EXPECT_EQ(outer.cx, min144.cx);
    EXPECT_EQ(outer.cy, min144.cy);
    EXPECT_GE(client_size().cx, 960);
    EXPECT_GE(client_size().cy, 780);
    // Proposed smaller than the minimum, it still keeps it.
    RECT tiny{0, 0, 100, 100};
    ::SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&tiny));
    EXPECT_EQ(outer_size().cx, min144.cx);
    EXPECT_EQ(outer_size().cy, min144.cy);

    // Back at 100 %.
    RECT back{0, 0, 50, 50};
    ::SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&back));
    EXPECT_EQ(outer_size().cx, min96.cx);
    EXPECT_EQ(outer_size().cy, min96.cy);

    // And it can be maximized.
    ::ShowWindow(w, SW_MAXIMIZE);
    EXPECT_TRUE(::IsZoomed(w));
}

TEST_F(WindowsWindow, ClosingTheWindowEndsTheLoopWithZero) {
    start_as_run_app();
    HWND w = main_window();
    ASSERT_TRUE(::PostMessageW(w, WM_CLOSE, 0, 0));
    EXPECT_EQ(loop_result(), 0);
    EXPECT_FALSE(::IsWindow(w));
}

TEST_F(WindowsWindow, AnExitAskedFromAWorkerThreadEndsTheLoopWithItsCode) {
    start_as_run_app();
    HWND w = main_window();
    // As install_app_update does once the installer runs: the thread that
    // asked never comes back.
    auto came_back = std::make_shared<std::atomic<bool>>(false);
    run_unwaited([shell = shell_, came_back] {
        shell->exit_process(7);
        *came_back = true;
    });
    EXPECT_EQ(loop_result(), 7);
    EXPECT_FALSE(::IsWindow(w));
    EXPECT_FALSE(*came_back);
}

TEST_F(WindowsWindow, AWebViewThatCannotBeMadeEndsTheStart) {
    std::ostringstream err;
    std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
    start(settings_of_run_app(), StandInWeb::Creation::Fails);
    int code = loop_result();
    std::cerr.rdbuf(old);
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err.str(),
              "Failed to setup app: cannot create the web view of the window main: the stand-in makes no web view\n");
    EXPECT_FALSE(::IsWindow(main_window()));
    // The window went once the web view's handler that said so had returned.
    EXPECT_EQ(texts(web_.calls_of("failed")), std::vector<std::string>{"window kept"});
}

TEST_F(WindowsWindow, TheWebViewKeepsOneProfileFolderOverStarts) {
    std::vector<fs::path> folders;
    for (int run = 0; run < 2; ++run) {
        test::StandInWeb web;
        std::shared_ptr<DesktopBackend> shell = win32::build_window_shell(
            settings_of_run_app(), build_app_context(embedded_page_assets()), nullptr, std::nullopt, web.host());
        std::thread loop([shell] { shell->run(); });
        EXPECT_TRUE(web.wait_for_view());
        folders.push_back(web.user_data());
        ::PostMessageW(web.parent(), WM_CLOSE, 0, 0);
        loop.join();
    }
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], folders[1]);
    EXPECT_EQ(folders[0], test::data_dir_path().parent_path() / "com.quelmsadrin.pluginmanager");
}

// Runs the window in a process of its own at `dpi` (wine takes the system's
// dpi from the user's LogPixels as a process starts); what it printed.
Json window_at_dpi(DWORD dpi) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                          &key, nullptr) != ERROR_SUCCESS) {
        return Json();
    }
    DWORD before = 0;
    DWORD size = sizeof before;
    bool had = ::RegQueryValueExW(key, L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&before), &size) ==
               ERROR_SUCCESS;
    ::RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi);
    std::string out;
    try {
        ChildProcess probe =
            ChildProcess::start(path_argument(running_program_path().parent_path() / "qsp-window-probe.exe"), {});
        ChildPipe pipe = probe.take_stdout();
        out = pipe.read_to_end();
        probe.wait();
    } catch (const Error& e) {
        ADD_FAILURE() << e.full();
    }
    if (had) {
        ::RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&before), sizeof before);
    } else {
        ::RegDeleteValueW(key, L"LogPixels");
    }
    ::RegCloseKey(key);
    Json got = Json::parse(out, nullptr, false);
    EXPECT_TRUE(got.is_object()) << out;
    return got;
}

TEST(WindowsWindowScale, At150PercentTheWindowAndItsMinimumGrowWithTheScale) {
    Json got = window_at_dpi(144);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got.value("dpi", 0), 144);
    EXPECT_EQ(got["client"], Json::parse("[1350,1050]"));
    EXPECT_EQ(got["minOuter"], got["expectedMinOuter"]);
    EXPECT_EQ(got["minClient"], Json::parse("[960,780]"));
    EXPECT_EQ(got.value("exit", -1), 0);
}

}  // namespace
}  // namespace qsp
