// The shipped program under wine with the stand-in of WebView2 in place of
// its loader: its own glue to WebView2 (src/shell/windows/webview2_host.cpp)
// and its window, as they call WebView2's interfaces, with the test playing
// the page and the browser.
#include <gtest/gtest.h>

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_assets.hpp"
#include "app/app_permissions.hpp"
#include "base/error.hpp"
#include "platform/paths.hpp"
#include "platform/update_installer.hpp"
#include "shell/windows/webview2/standin_program.hpp"
#include "shell/windows/webview2_host.hpp"
#include "state/json.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::Fields;
using test::StandinProgram;
using test::StandinRecord;

constexpr const char* PAGE = "http://qsp.localhost/index.html";
constexpr const char* S_OK_TEXT = "0x00000000";
constexpr const char* IDENTIFIER = "com.quelmsadrin.pluginmanager";
// The page's dark surface, as the window and the view show it before the
// page draws.
constexpr const char* DARK = "18181B";
constexpr const char* DARK_VIEW_COLOR = "255,24,24,27";
// The view's own background where the program set none (the IDL's white).
constexpr const char* WHITE_VIEW_COLOR = "255,255,255,255";
// The controller made with options, where the runtime offers them.
constexpr const char* WITH_OPTIONS = "CreateCoreWebView2ControllerWithOptions";
constexpr const char* E_ABORT_TEXT = "0x80004004";
constexpr const char* E_FAIL_TEXT = "0x80004005";
constexpr const char* ENVIRONMENT = "CreateCoreWebView2EnvironmentWithOptions";
constexpr const char* SCRIPT_ADDED = "AddScriptToExecuteOnDocumentCreated";
// COREWEBVIEW2_PROCESS_FAILED_KIND and _REASON values.
constexpr const char* BROWSER_EXITED = "0";
constexpr const char* PAGE_EXITED = "1";
constexpr const char* CRASHED = "3";
// The program's lines on standard error for a lost page or view.
constexpr const char* PAGE_LOST = "Window main: the page's process ended (";
constexpr const char* BROWSER_LOST = "Window main: the browser process ended (unexpected); the page comes back ";
constexpr const char* NOT_MADE_AGAIN = "Window main: the web view could not be made again: ";
constexpr const char* NOT_LOADED = "Window main: the page could not be loaded: ";

// Each test starts with neither the program's data folder nor its web
// view's profile, and leaves none.
class WebView2Program : public ::testing::Test {
protected:
    void SetUp() override { remove_program_folders(); }
    void TearDown() override {
        program_.reset();
        remove_program_folders();
    }

    static void remove_program_folders() {
        for (const char* name : {"Quelm Sadrin Plugins", IDENTIFIER}) {
            std::error_code ec;
            fs::remove_all(test::program_local_app_data() / name, ec);
        }
    }

    // Starts the program and waits until its web view has its page: the
    // view went to it, and its document came in.
    StandinProgram& start() {
        StandinProgram& program = start_with({});
        EXPECT_TRUE(program.wait_for("Navigate")) << "the program never navigated";
        EXPECT_EQ(program.command({"content-loading"}), Fields{S_OK_TEXT});
        return program;
    }

    // Starts the program with orders for its first calls into WebView2.
    StandinProgram& start_with(const std::vector<Fields>& orders) {
        program_.emplace(orders);
        EXPECT_TRUE(program_->connected()) << "the program never called the stand-in";
        return *program_;
    }

    // The program's settings.json, before it starts.
    // (A catalog address of its own counts in developer mode.)
    static void write_settings(const std::string& theme, const std::string& catalog = "", bool developer = false) {
        Json settings = {{"catalogUrl", catalog.empty() ? Json() : Json(catalog)},
                         {"channel", "stable"},
                         {"theme", theme},
                         {"developerMode", developer}};
        test::write_file(test::program_local_app_data() / "Quelm Sadrin Plugins" / "settings.json", settings.dump(2));
    }

    // One call of the page, "<number>:<call>", from the program's page; the
    // reply that the program posted back to the page ("R<json>" or
    // "E<text>").
    std::string call(const std::string& number, const std::string& json, const std::string& source = PAGE) {
        EXPECT_EQ(program_->command({"message", number + ":" + json, source}), Fields{S_OK_TEXT});
        std::optional<StandinRecord> reply = program_->wait_for("PostWebMessageAsString", [&](const StandinRecord& r) {
            return !r.args.empty() && r.args[0].starts_with(number + ":");
        });
        if (!reply) return "<no reply>";
        return reply->args[0].substr(number.size() + 1);
    }

    // Every call came on the window's thread, none into a method the
    // stand-in does not imitate, and none failed.
    // (But for the calls of `may_fail`, which fail as WebView2 has them
    // fail.)
    void expect_calls_in_order(const Fields& may_fail = {}) {
        for (const StandinRecord& r : program_->records()) {
            SCOPED_TRACE(r.method);
            EXPECT_TRUE(r.window_thread);
            EXPECT_NE(r.method, "E_NOTIMPL") << (r.args.size() > 1 ? r.args[1] : "");
            const bool call =
                !r.method.starts_with("event:") && !r.method.starts_with("window:") && !r.method.starts_with("drop:");
            if (call && std::find(may_fail.begin(), may_fail.end(), r.method) == may_fail.end()) {
                EXPECT_EQ(r.last(), S_OK_TEXT);
            }
        }
    }

    std::optional<StandinProgram> program_;
};

// The position of the first record of `method` whose arguments start with
// `args` (the record's sequence number; 0 when there is none).
std::uint64_t seq_of(const std::vector<StandinRecord>& records, const std::string& method, const Fields& args = {}) {
    for (const StandinRecord& r : records) {
        if (r.method == method && r.args.size() >= args.size() &&
            std::equal(args.begin(), args.end(), r.args.begin())) {
            return r.seq;
        }
    }
    return 0;
}

// The same, of the first such record after the one numbered `after`.
std::uint64_t seq_after(const std::vector<StandinRecord>& records, std::uint64_t after, const std::string& method,
                        const Fields& args = {}) {
    for (const StandinRecord& r : records) {
        if (r.seq > after && r.method == method && r.args.size() >= args.size() &&
            std::equal(args.begin(), args.end(), r.args.begin())) {
            return r.seq;
        }
    }
    return 0;
}

// The record numbered `seq`.
const StandinRecord& record_at(const std::vector<StandinRecord>& records, std::uint64_t seq) {
    static const StandinRecord none;
    for (const StandinRecord& r : records) {
        if (r.seq == seq) return r;
    }
    return none;
}

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // (Without the CR of a text-mode stream's line end.)
        const std::size_t cr = end > at && text[end - 1] == '\r' ? 1 : 0;
        lines.push_back(text.substr(at, end - at - cr));
        at = end + 1;
    }
    return lines;
}

// The records of `method`.
std::vector<StandinRecord> records_of(const std::vector<StandinRecord>& records, const std::string& method) {
    std::vector<StandinRecord> found;
    for (const StandinRecord& r : records) {
        if (r.method == method) found.push_back(r);
    }
    return found;
}

// The first argument of each record of `method`.
Fields firsts_of(const std::vector<StandinRecord>& records, const std::string& method) {
    Fields found;
    for (const StandinRecord& r : records_of(records, method)) found.push_back(r.args.empty() ? "" : r.args[0]);
    return found;
}

// The middle of the window's client area: its colour ("RRGGBB").
std::string middle_pixel(StandinProgram& program) {
    Fields window = program.command({"window"});
    const std::string size = window.at(3);
    const int width = std::stoi(size.substr(0, size.find(',')));
    const int height = std::stoi(size.substr(size.find(',') + 1));
    return program.command({"pixel", std::to_string(width / 2), std::to_string(height / 2)}).at(0);
}

TEST_F(WebView2Program, MakesItsWebViewInItsShownWindowAndGoesToItsPage) {
    write_settings("dark");
    // The controller is held back a while: the window is there, without its
    // view.
    StandinProgram& program = start_with({{"hold", WITH_OPTIONS}});
    ASSERT_TRUE(program.wait_for(WITH_OPTIONS));
    // Already dark: the window never shows white before the page draws.
    EXPECT_EQ(middle_pixel(program), DARK);
    EXPECT_EQ(program.command({"release", WITH_OPTIONS}), Fields{"1"});
    ASSERT_TRUE(program.wait_for("Navigate")) << "the program never navigated";
    const std::vector<StandinRecord> records = program.records();

    // The installed runtime as it comes (no browser folder, no options), the
    // profile in the program's own folder beside its data folder.
    const std::string user_data = (test::program_local_app_data() / IDENTIFIER).string();
    const std::uint64_t environment =
        seq_of(records, "CreateCoreWebView2EnvironmentWithOptions", {"<null>", user_data, "<null>", S_OK_TEXT});
    EXPECT_GT(environment, seq_of(records, "GetAvailableCoreWebView2BrowserVersionString"));
    EXPECT_TRUE(fs::is_directory(user_data));

    // The controller for the program's window, shown and top-level by then,
    // made with options that start its view in the dark background (the
    // runtime offers them).
    std::optional<StandinRecord> controller = program.wait_for(WITH_OPTIONS);
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->args.size(), 6u);
    EXPECT_EQ(Fields(controller->args.begin() + 1, controller->args.end()),
              (Fields{"1", "1", "1", DARK_VIEW_COLOR, S_OK_TEXT}));
    EXPECT_EQ(controller->env, 1);
    EXPECT_EQ(seq_of(records, "CreateCoreWebView2Controller"), 0u);

    // The program's windows carry its identifier as their application user
    // model ID from before the first window. (Wine's
    // GetCurrentProcessExplicitAppUserModelID is a stub: the stand-in sees
    // the program's call to set it.)
    std::vector<StandinRecord> ids = records_of(records, "SetCurrentProcessExplicitAppUserModelID");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(Fields(ids[0].args.begin() + 1, ids[0].args.end()), (Fields{IDENTIFIER, S_OK_TEXT}));
    const std::uint64_t application_id = ids[0].seq;

    // Then, in this order: the options with the dark background, the
    // controller made with them; the view's dark background again, before
    // anything else is set on it, the settings (swiping back and forth off),
    // the program's origin served, the document scripts, taken by WebView2
    // before the page loads, the colour scheme of settings.json, and the
    // page.
    std::vector<StandinRecord> added = records_of(records, "complete:AddScriptToExecuteOnDocumentCreated");
    ASSERT_EQ(added.size(), 2u);
    const std::uint64_t created =
        seq_of(records, std::string("complete:") + WITH_OPTIONS, {controller->args[0], DARK_VIEW_COLOR, S_OK_TEXT});
    const std::uint64_t options = seq_of(records, "CreateCoreWebView2ControllerOptions", {S_OK_TEXT});
    const std::uint64_t background =
        seq_after(records, created, "put_DefaultBackgroundColor", {DARK_VIEW_COLOR, S_OK_TEXT});
    const std::vector<std::uint64_t> order = {
        application_id,
        environment,
        seq_of(records, "complete:CreateCoreWebView2EnvironmentWithOptions", {S_OK_TEXT}),
        seq_of(records, "QueryInterface", {"ICoreWebView2Environment10", S_OK_TEXT}),
        options,
        seq_after(records, options, "QueryInterface", {"ICoreWebView2ControllerOptions3", S_OK_TEXT}),
        seq_after(records, options, "put_DefaultBackgroundColor", {DARK_VIEW_COLOR, S_OK_TEXT}),
        controller->seq,
        created,
        background,
        seq_of(records, "get_CoreWebView2"),
        seq_of(records, "put_AreDevToolsEnabled", {"0"}),
        seq_of(records, "put_IsZoomControlEnabled", {"0"}),
        seq_of(records, "put_IsSwipeNavigationEnabled", {"0"}),
        seq_of(records, "AddWebResourceRequestedFilter", {"http://qsp.localhost/*", "0"}),
        seq_of(records, "add_WebResourceRequested"),
        seq_of(records, "AddScriptToExecuteOnDocumentCreated"),
        added[0].seq,
        added[1].seq,
        seq_of(records, "put_PreferredColorScheme", {"2", S_OK_TEXT}),
        seq_of(records, "Navigate", {PAGE, S_OK_TEXT}),
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(order[i], 0u);
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]);
        }
    }
    // The transport and the opener's link-click script, each on the
    // program's own pages only.
    std::vector<std::string> scripts;
    for (const StandinRecord& r : records) {
        if (r.method == "AddScriptToExecuteOnDocumentCreated") scripts.push_back(r.args.at(0));
    }
    ASSERT_EQ(scripts.size(), 2u);
    for (const std::string& script : scripts) {
        EXPECT_TRUE(
            script.starts_with("if (window === window.top && window.location.origin === \"http://qsp.localhost\") {\n"))
            << script;
    }

    // The view fills the window's client area.
    Fields window = program.command({"window"});
    ASSERT_EQ(window.size(), 4u);
    EXPECT_EQ(window[0], "1");
    EXPECT_EQ(window[1], "0");
    const std::string size = window[3];
    const std::string bounds = "0,0," + size.substr(0, size.find(',')) + "," + size.substr(size.find(',') + 1);
    EXPECT_NE(seq_of(records, "put_Bounds", {bounds}), 0u) << size;
    // Nothing was set on the controller between its making and its dark
    // background.
    for (const StandinRecord& r : records) {
        if (r.seq > created && r.seq < background) {
            EXPECT_EQ(r.method, "QueryInterface") << r.method;
        }
    }
    // The view shows the dark background where the page has not drawn.
    EXPECT_EQ(middle_pixel(program), DARK);
    expect_calls_in_order();
}

// Where the runtime offers controller options (ICoreWebView2Environment10,
// ICoreWebView2ControllerOptions3), the view is made in the dark background
// and shows it from its first frame, before the program can set anything on
// it; where it does not, the controller is made as before. Either way the
// background is set on the controller once it is there.
TEST_F(WebView2Program, MakesItsViewInTheThemesBackgroundWhereTheRuntimeOffersControllerOptions) {
    struct Case {
        const char* refused;  // an interface the runtime does not offer
        const char* made_by;  // the environment's call that makes the controller
        const char* first_frame;
    };
    const Case cases[] = {
        {nullptr, WITH_OPTIONS, DARK_VIEW_COLOR},
        {"ICoreWebView2Environment10", "CreateCoreWebView2Controller", WHITE_VIEW_COLOR},
        {"ICoreWebView2ControllerOptions3", "CreateCoreWebView2Controller", WHITE_VIEW_COLOR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused ? c.refused : "all offered");
        write_settings("dark");
        std::vector<Fields> orders;
        if (c.refused) orders.push_back({"refuse", c.refused});
        StandinProgram& program = start_with(orders);
        ASSERT_TRUE(program.wait_for("Navigate")) << "the program never navigated";
        EXPECT_EQ(middle_pixel(program), DARK);

        const std::vector<StandinRecord> records = program.records();
        const bool with_options = std::string(c.made_by) == WITH_OPTIONS;
        EXPECT_EQ(records_of(records, "CreateCoreWebView2Controller").size(), with_options ? 0u : 1u);
        EXPECT_EQ(records_of(records, WITH_OPTIONS).size(), with_options ? 1u : 0u);
        std::vector<StandinRecord> created = records_of(records, std::string("complete:") + c.made_by);
        ASSERT_EQ(created.size(), 1u);
        ASSERT_EQ(created[0].args.size(), 3u);
        EXPECT_EQ(Fields(created[0].args.begin() + 1, created[0].args.end()), (Fields{c.first_frame, S_OK_TEXT}));
        EXPECT_NE(seq_after(records, created[0].seq, "put_DefaultBackgroundColor", {DARK_VIEW_COLOR, S_OK_TEXT}), 0u);
        expect_calls_in_order({"QueryInterface"});
        program.command({"close"});
        EXPECT_EQ(program.wait_for_exit().code, 0);
        program_.reset();
    }
}

// A view that cannot be made whole ends the start, with one line on the
// standard error: the window's view without its scripts would load a page
// that cannot reach the program. E_ABORT, while the window is still there,
// is such a failure too; and so is one that WebView2 says inside the call
// that asked. The window goes and the half-made view is closed once
// WebView2's handler has returned, as WebView2 advises.
TEST_F(WebView2Program, AWebViewThatCannotBeMadeWholeEndsTheStart) {
    struct Case {
        const char* method;
        const char* hr;
        std::string line;
        bool closes_a_controller;
        bool inside_the_call = false;
    };
    const std::string prefix = "Failed to setup app: cannot create the web view of the window main: ";
    const Case cases[] = {
        {ENVIRONMENT, E_FAIL_TEXT, prefix + "cannot start WebView2: ", false},
        {ENVIRONMENT, E_FAIL_TEXT, prefix + "cannot start WebView2: ", false, true},
        {WITH_OPTIONS, E_FAIL_TEXT, prefix + "cannot create the WebView2 controller: ", false},
        {WITH_OPTIONS, E_FAIL_TEXT, prefix + "cannot create the WebView2 controller: ", false, true},
        {WITH_OPTIONS, E_ABORT_TEXT, prefix + "cannot create the WebView2 controller: ", false},
        {SCRIPT_ADDED, E_FAIL_TEXT, prefix + "cannot add the page's scripts to the web view: ", true},
        {SCRIPT_ADDED, E_FAIL_TEXT, prefix + "cannot add the page's scripts to the web view: ", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.hr + (c.inside_the_call ? " inside the call" : ""));
        std::vector<Fields> orders = {{"fail-completion", c.method, c.hr}};
        if (c.inside_the_call) orders.push_back({"inline", c.method});
        StandinProgram& program = start_with(orders);
        test::ProgramEnd end = program.wait_for_exit();
        EXPECT_EQ(end.code, 101);
        EXPECT_TRUE(end.err.starts_with(c.line)) << end.err;
        EXPECT_NE(end.err.find(std::string("(HRESULT ") + c.hr + ")"), std::string::npos) << end.err;
        EXPECT_EQ(std::count(end.err.begin(), end.err.end(), '\n'), 1) << end.err;
        const std::vector<StandinRecord> records = program.records();
        EXPECT_EQ(seq_of(records, "Navigate"), 0u);
        // The failure came inside the call (its record, written as the call
        // returned, comes after it), or later.
        const std::uint64_t failed = seq_of(records, std::string("complete:") + c.method);
        EXPECT_NE(failed, 0u);
        EXPECT_EQ(record_at(records, failed).last(), c.hr);
        EXPECT_EQ(failed < seq_of(records, c.method), c.inside_the_call);
        // (Each case runs to its end, whatever fails. The stand-in sees the
        // window's end once a controller was asked for it.)
        std::vector<StandinRecord> destroyed = records_of(records, "window:WM_DESTROY");
        EXPECT_EQ(destroyed.size(), records_of(records, WITH_OPTIONS).empty() ? 0u : 1u);
        for (const StandinRecord& r : destroyed) EXPECT_FALSE(r.in_handler);
        std::vector<StandinRecord> closed = records_of(records, "Close");
        EXPECT_EQ(closed.size(), c.closes_a_controller ? 1u : 0u);
        for (const StandinRecord& r : closed) EXPECT_FALSE(r.in_handler);
        for (const StandinRecord& r : records) EXPECT_TRUE(r.window_thread) << r.method;
        program_.reset();
    }
}

// WebView2 may answer inside the call that asked (runtimes have completed
// the environment's creation so, and a handler may make the next call and
// get its answer inside it too): the answer is taken all the same, once the
// program's own call has returned. The view is made and shows the page,
// which answers its calls.
TEST_F(WebView2Program, TakesWebView2sAnswersAlsoInsideTheCallsThatAskedForThem) {
    const std::vector<std::vector<const char*>> cases = {
        {ENVIRONMENT},
        {WITH_OPTIONS},
        // All of it inside the environment's call.
        {ENVIRONMENT, WITH_OPTIONS, SCRIPT_ADDED, SCRIPT_ADDED},
    };
    for (const std::vector<const char*>& inside : cases) {
        std::string trace;
        for (const char* method : inside) trace += std::string(method) + " ";
        SCOPED_TRACE(trace);
        std::vector<Fields> orders;
        for (const char* method : inside) orders.push_back({"inline", method});
        StandinProgram& program = start_with(orders);
        ASSERT_TRUE(program.wait_for("Navigate", [](const StandinRecord& r) { return r.last() == S_OK_TEXT; }));
        EXPECT_EQ(call("1", R"({"cmd":"__qsp.ready","args":{}})"), "Rnull");
        EXPECT_EQ(call("2", R"({"cmd":"activity_log","args":{}})"), "R[]");

        const std::vector<StandinRecord> records = program.records();
        for (const char* method : inside) {
            SCOPED_TRACE(method);
            // The answer came inside the call: its record is written first.
            const std::uint64_t answer = seq_of(records, std::string("complete:") + method);
            ASSERT_NE(answer, 0u);
            EXPECT_LT(answer, seq_of(records, method));
        }
        EXPECT_EQ(records_of(records, ENVIRONMENT).size(), 1u);
        EXPECT_EQ(records_of(records, "Navigate").size(), 1u);
        expect_calls_in_order();
        program.command({"close"});
        test::ProgramEnd end = program.wait_for_exit();
        EXPECT_EQ(end.code, 0);
        EXPECT_EQ(end.err, "");
        program_.reset();
    }
}

TEST_F(WebView2Program, ServesThePagesFilesThroughItsOwnHandler) {
    StandinProgram& program = start();
    const AssetTable assets = embedded_page_assets();
    const std::string document = lookup_asset(assets, "/index.html").value_or("<none>");
    const std::string html = "Content-Type: text/html; charset=utf-8";
    struct Case {
        std::string uri;
        Fields answer;  // after the handler's HRESULT
    };
    const std::vector<Case> cases = {
        {PAGE, {"200", "OK", html, document}},
        {"http://qsp.localhost/", {"200", "OK", html, document}},
        {"http://qsp.localhost", {"200", "OK", html, document}},
        {"http://qsp.localhost/index.html?lang=en#top", {"200", "OK", html, document}},
        // A path without a file gets the document.
        {"http://qsp.localhost/no/such/file.js", {"200", "OK", html, document}},
        {"http://qsp.localhost/third-party-notices.txt",
         {"200", "OK", "Content-Type: text/plain; charset=utf-8",
          lookup_asset(assets, "/third-party-notices.txt").value_or("<none>")}},
        // Other addresses are not the program's to serve: they go to the
        // network.
        {"https://qsp.localhost/index.html", {}},
        {"http://qsp.localhost.example.com/index.html", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        Fields got = program.command({"resource", c.uri});
        if (c.answer.empty()) {
            EXPECT_EQ(got, Fields{"unfiltered"});
            continue;
        }
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[0], S_OK_TEXT);
        EXPECT_EQ(Fields(got.begin() + 1, got.begin() + 4), Fields(c.answer.begin(), c.answer.begin() + 3));
        EXPECT_TRUE(got[4] == c.answer[3]) << got[4].size() << " bytes";
    }

    // The files that the document names, each with its own type.
    std::size_t named = 0;
    for (const char* attribute : {"src=\"", "href=\""}) {
        for (std::size_t at = document.find(attribute); at != std::string::npos;
             at = document.find(attribute, at + 1)) {
            const std::size_t from = at + std::string(attribute).size();
            const std::string path = document.substr(from, document.find('"', from) - from);
            SCOPED_TRACE(path);
            Fields got = program.command({"resource", "http://qsp.localhost" + path});
            ASSERT_EQ(got.size(), 5u);
            EXPECT_EQ(got[1], "200");
            EXPECT_EQ(got[3], "Content-Type: " + mime_type_for(path) + "; charset=utf-8");
            EXPECT_TRUE(got[4] == lookup_asset(assets, path).value_or("<none>"));
            ++named;
        }
    }
    EXPECT_EQ(named, 2u) << document;
    expect_calls_in_order();
}

// A request of the program's origin is answered whatever fails on the way,
// with an error status at worst: one left unanswered would go on to the
// network, where whatever answers for qsp.localhost (the loopback address)
// would be taken for the program's own page.
TEST_F(WebView2Program, AnswersEveryRequestOfItsOriginAlsoWhenServingItFails) {
    StandinProgram& program = start();
    const Fields error = {"500", "Internal Server Error", "", ""};
    struct Case {
        const char* fails;  // the call that fails once
        Fields answer;      // status, reason, headers, body
    };
    const Case cases[] = {
        {"CreateWebResourceResponse", error},
        {"get_Uri", error},
        {"get_Request", error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fails);
        program.command({"fail-next", c.fails, "0x8007000E"});
        Fields got = program.command({"resource", PAGE});
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(Fields(got.begin() + 1, got.end()), c.answer);
    }
    // And the next one is served as always.
    Fields got = program.command({"resource", PAGE});
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], "200");
}

TEST_F(WebView2Program, AnswersThePagesCallsThroughItsMessages) {
    StandinProgram& program = start();
    EXPECT_EQ(call("1", R"({"cmd":"__qsp.ready","args":{}})"), "Rnull");
    EXPECT_EQ(call("2", R"({"cmd":"activity_log","args":{}})"), "R[]");
    // A page of another origin reaches nothing.
    EXPECT_EQ(call("3", R"({"cmd":"activity_log","args":{}})", "https://example.com/"),
              "E" + command_not_allowed_text("activity_log"));
    // A post that is not a text is no call, and gets no answer.
    EXPECT_EQ(program.command({"message-json", R"({"cmd":"activity_log"})", PAGE}), Fields{S_OK_TEXT});

    // The theme of set_theme reaches the page's colour scheme and the view's
    // background before the call's answer does.
    EXPECT_EQ(call("4", R"({"cmd":"set_theme","args":{"theme":"dark"}})"), "Rnull");
    const std::vector<StandinRecord> records = program.records();
    const std::uint64_t answered = seq_of(records, "PostWebMessageAsString", {"4:Rnull"});
    std::vector<StandinRecord> schemes = records_of(records, "put_PreferredColorScheme");
    ASSERT_FALSE(schemes.empty());
    EXPECT_EQ(schemes.back().args[0], "2");
    EXPECT_LT(schemes.back().seq, answered);
    std::vector<StandinRecord> backgrounds = records_of(records, "put_DefaultBackgroundColor");
    ASSERT_FALSE(backgrounds.empty());
    EXPECT_EQ(backgrounds.back().args[0], DARK_VIEW_COLOR);
    EXPECT_LT(backgrounds.back().seq, answered);
    for (const StandinRecord& r : records_of(records, "PostWebMessageAsString")) EXPECT_FALSE(r.in_handler);
    EXPECT_EQ(records_of(records, "PostWebMessageAsString").size(), 4u);
    // (The post that was no text is not one.)
    expect_calls_in_order({"TryGetWebMessageAsString"});
}

TEST_F(WebView2Program, KeepsThePageOnItsOriginInItsOneWindow) {
    StandinProgram& program = start();
    struct Case {
        Fields command;
        Fields answer;
    };
    const std::vector<Case> cases = {
        {{"navigate", PAGE}, {S_OK_TEXT, "0"}},
        {{"navigate", "http://qsp.localhost/other.html#x"}, {S_OK_TEXT, "0"}},
        {{"navigate", "https://example.com/"}, {S_OK_TEXT, "1"}},
        {{"navigate", "http://qsp.localhost.example.com/"}, {S_OK_TEXT, "1"}},
        {{"frame-navigate", PAGE}, {S_OK_TEXT, "0"}},
        {{"frame-navigate", "https://example.com/"}, {S_OK_TEXT, "1"}},
        // No new window of any kind: handled, without one.
        {{"new-window", "https://example.com/"}, {S_OK_TEXT, "1", "0"}},
        {{"new-window", PAGE}, {S_OK_TEXT, "1", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command[1]);
        EXPECT_EQ(program.command(c.command), c.answer);
    }
    expect_calls_in_order();
}

// The system's shell calls (the opener's, and the reveal in the file
// manager) can show dialogs of their own, which WebView2 forbids inside its
// event handlers: they run after the handler has returned, on the window's
// thread, a single-threaded apartment as the shell wants it. So do those of
// the program's commands, which run on other threads. (The stand-in notes
// them and carries none out.)
TEST_F(WebView2Program, RunsTheShellsCallsOutsideTheWebViewsHandlersOnItsThread) {
    // A copy of the demo catalog, for the release notes of a plugin.
    const fs::path catalog = test::make_temp_dir("catalog") / "catalog";
    fs::copy(fs::path(QSP_SOURCE_DIR) / "demo" / "catalog", catalog, fs::copy_options::recursive);
    write_settings("system", path_display(catalog / "index.json"), true);
    StandinProgram& program = start();
    const std::string folder = path_display(program.program().parent_path());
    struct Case {
        std::string call;
        std::string method;  // the shell's call it makes
        std::string target;  // what it opens
    };
    const Case cases[] = {
        {R"({"cmd":"opener.open_url","args":{"url":"https://example.com/notes"}})", "ShellExecuteW",
         "https://example.com/notes"},
        {R"({"cmd":"opener.open_url","args":{"url":"mailto:support@example.com"}})", "ShellExecuteW",
         "mailto:support@example.com"},
        {Json{{"cmd", "opener.reveal_item_in_dir"}, {"args", {{"path", folder}}}}.dump(), "SHOpenFolderAndSelectItems",
         folder},
        {R"({"cmd":"open_release_notes","args":{"pluginId":"com.quelmsadrin.glow"}})", "ShellExecuteW",
         "https://quelmsadrin.com/plugins/glow/releases"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(call(std::to_string(++number), c.call), "Rnull");
        std::optional<StandinRecord> shell = program.wait_for(c.method, [&](const StandinRecord& r) {
            return std::find(r.args.begin(), r.args.end(), c.target) != r.args.end();
        });
        ASSERT_TRUE(shell);
        EXPECT_FALSE(shell->in_handler);
        EXPECT_TRUE(shell->window_thread);
        EXPECT_TRUE(shell->args.at(0) == "mainsta" || shell->args.at(0) == "sta") << shell->args.at(0);
    }
}

// The view hears of what happens to its window: a move (its popups, the
// list of a <select>, open at the window's new place), and minimizing (it
// is hidden meanwhile, as WebView2 advises).
TEST_F(WebView2Program, TellsItsWebViewOfMovesAndMinimizing) {
    StandinProgram& program = start();
    const std::size_t moves = records_of(program.records(), "NotifyParentWindowPositionChanged").size();
    program.command({"move", "50", "60"});
    EXPECT_EQ(records_of(program.records(), "NotifyParentWindowPositionChanged").size(), moves + 1);

    program.command({"minimize"});
    EXPECT_EQ(program.command({"window"}).at(1), "1");
    program.command({"restore"});
    EXPECT_EQ(firsts_of(program.records(), "put_IsVisible"), (Fields{"1", "0", "1"}));
    expect_calls_in_order();
}

// When a process of the browser ends: the page's process is reloaded, once
// WebView2's handler has returned; the browser's own takes the view with it
// for good, and a new one, from a new environment, shows the page again;
// the others WebView2 restarts itself. Each loss says so on the standard
// error, with the reason WebView2 gives (none where it gives none).
TEST_F(WebView2Program, ReactsToEachKindOfProcessFailure) {
    StandinProgram& program = start();
    struct Case {
        int kind;
        bool reloads;
    };
    const Case cases[] = {{1, true},  {2, false}, {3, false}, {4, false}, {5, false},
                          {6, false}, {7, false}, {8, false}, {9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Fields failure = {"process-failed", std::to_string(c.kind)};
        if (c.reloads) failure.push_back(CRASHED);
        EXPECT_EQ(program.command(failure), Fields{S_OK_TEXT});
        if (c.reloads) {
            EXPECT_EQ(program.wait_for_count("Reload", 1).size(), 1u);
        }
    }
    // Without ICoreWebView2ProcessFailedEventArgs2 there is no reason to
    // tell. (Lost again soon after, the page comes back after a pause.)
    program.command({"refuse", "ICoreWebView2ProcessFailedEventArgs2"});
    EXPECT_EQ(program.command({"process-failed", PAGE_EXITED}), Fields{S_OK_TEXT});
    std::vector<StandinRecord> reloads = program.wait_for_count("Reload", 2);
    ASSERT_EQ(reloads.size(), 2u);
    for (const StandinRecord& r : reloads) EXPECT_FALSE(r.in_handler);
    EXPECT_EQ(call("1", R"({"cmd":"__qsp.ready","args":{}})"), "Rnull");
    EXPECT_EQ(records_of(program.records(), "CreateCoreWebView2EnvironmentWithOptions").size(), 1u);
    expect_calls_in_order({"QueryInterface"});
    program.command({"close"});
    test::ProgramEnd end = program.wait_for_exit();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(records_of(program.records(), "Reload").size(), 2u);
    EXPECT_EQ(lines_of(end.err), (std::vector<std::string>{
                                     std::string(PAGE_LOST) + "crashed); the page comes back at once",
                                     std::string(PAGE_LOST) + "no reason given); the page comes back in 1 s",
                                 }));
}

// A page whose process ends again after every reload is not reloaded over
// and over: the first loss at once, the next ones after pauses that grow.
// Each reload comes after WebView2's handler has returned.
TEST_F(WebView2Program, APageThatEndsAgainAfterEveryReloadComesBackAfterGrowingPauses) {
    StandinProgram& program = start();
    EXPECT_EQ(call("1", R"({"cmd":"__qsp.ready","args":{}})"), "Rnull");
    program.command({"crash-on-reload", "2", CRASHED});
    EXPECT_EQ(program.command({"process-failed", PAGE_EXITED, CRASHED}), Fields{S_OK_TEXT});
    std::vector<StandinRecord> reloads = program.wait_for_count("Reload", 3);
    ASSERT_EQ(reloads.size(), 3u);
    const std::vector<StandinRecord> records = program.records();
    std::vector<StandinRecord> losses = records_of(records, "event:ProcessFailed");
    ASSERT_EQ(losses.size(), 3u);
    for (std::size_t i = 0; i < losses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(losses[i].args.at(0), PAGE_EXITED);
        EXPECT_GT(reloads[i].seq, losses[i].seq);
        if (i + 1 < losses.size()) {
            EXPECT_LT(reloads[i].seq, losses[i + 1].seq);
        }
        EXPECT_FALSE(reloads[i].in_handler);
    }
    EXPECT_GE(reloads[1].ms - losses[1].ms, 1000);
    EXPECT_GE(reloads[2].ms - losses[2].ms, 2000);
    // The page is back and answers.
    EXPECT_EQ(call("2", R"({"cmd":"activity_log","args":{}})"), "R[]");
    expect_calls_in_order();
    program.command({"close"});
    test::ProgramEnd end = program.wait_for_exit();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(lines_of(end.err), (std::vector<std::string>{
                                     std::string(PAGE_LOST) + "crashed); the page comes back at once",
                                     std::string(PAGE_LOST) + "crashed); the page comes back in 1 s",
                                     std::string(PAGE_LOST) + "crashed); the page comes back in 2 s",
                                 }));
}

// Until the page's document has come in (ContentLoading of a page of the
// program's origin that is no error page), there is nothing to load again:
// a page whose process ends is asked for again by its address. Once it has
// come in, it is loaded again as it is.
TEST_F(WebView2Program, APageLostBeforeItCameInIsAskedForByItsAddress) {
    StandinProgram& program = start_with({});
    ASSERT_TRUE(program.wait_for("Navigate"));
    struct Case {
        const char* loading;  // the document that came in before (none; "1": an error page; "0": the page)
        const char* comes_back_by;
        const char* when;
    };
    const Case cases[] = {
        {nullptr, "Navigate", "at once"},
        {"1", "Navigate", "in 1 s"},
        {"0", "Reload", "in 2 s"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loading ? c.loading : "nothing came in");
        if (c.loading) {
            EXPECT_EQ(program.command({"content-loading", c.loading}), Fields{S_OK_TEXT});
        }
        const std::size_t navigations = records_of(program.records(), "Navigate").size();
        const std::size_t reloads = records_of(program.records(), "Reload").size();
        EXPECT_EQ(program.command({"process-failed", PAGE_EXITED, CRASHED}), Fields{S_OK_TEXT});
        const bool navigates = std::string(c.comes_back_by) == "Navigate";
        std::vector<StandinRecord> back =
            program.wait_for_count(c.comes_back_by, (navigates ? navigations : reloads) + 1);
        ASSERT_EQ(back.size(), (navigates ? navigations : reloads) + 1);
        EXPECT_FALSE(back.back().in_handler);
        if (navigates) {
            EXPECT_EQ(back.back().args, (Fields{PAGE, S_OK_TEXT}));
        }
        EXPECT_EQ(records_of(program.records(), "Navigate").size(), navigations + (navigates ? 1 : 0));
        EXPECT_EQ(records_of(program.records(), "Reload").size(), reloads + (navigates ? 0 : 1));
        // The page is back and answers.
        EXPECT_EQ(call(std::to_string(++number), R"({"cmd":"activity_log","args":{}})"), "R[]");
    }
    expect_calls_in_order();
    program.command({"close"});
    test::ProgramEnd end = program.wait_for_exit();
    EXPECT_EQ(end.code, 0);
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(std::string(PAGE_LOST) + "crashed); the page comes back " + c.when);
    EXPECT_EQ(lines_of(end.err), expected);
}

// A navigation or reload that WebView2 refuses brings nothing back: it is
// one more loss, said as the others, and the page is asked for again as the
// comeback rule says.
TEST_F(WebView2Program, ALoadThatWebView2RefusesCountsAsALoss) {
    // The view's first navigation is refused.
    StandinProgram& program = start_with({{"fail-next", "Navigate", E_FAIL_TEXT}});
    std::vector<StandinRecord> navigations = program.wait_for_count("Navigate", 2);
    ASSERT_EQ(navigations.size(), 2u);
    EXPECT_EQ(navigations[0].args, (Fields{PAGE, E_FAIL_TEXT}));
    EXPECT_EQ(navigations[1].args, (Fields{PAGE, S_OK_TEXT}));
    EXPECT_FALSE(navigations[1].in_handler);
    // The page came in; its process ends, and the reload is refused: loaded
    // again after the next pause.
    EXPECT_EQ(program.command({"content-loading"}), Fields{S_OK_TEXT});
    program.command({"fail-next", "Reload", E_FAIL_TEXT});
    EXPECT_EQ(program.command({"process-failed", PAGE_EXITED, CRASHED}), Fields{S_OK_TEXT});
    std::vector<StandinRecord> reloads = program.wait_for_count("Reload", 2);
    ASSERT_EQ(reloads.size(), 2u);
    EXPECT_EQ(reloads[0].last(), E_FAIL_TEXT);
    EXPECT_EQ(reloads[1].last(), S_OK_TEXT);
    EXPECT_GE(reloads[1].ms - reloads[0].ms, 2000);
    EXPECT_EQ(call("1", R"({"cmd":"activity_log","args":{}})"), "R[]");
    expect_calls_in_order({"Navigate", "Reload"});

    program.command({"close"});
    test::ProgramEnd end = program.wait_for_exit();
    EXPECT_EQ(end.code, 0);
    std::vector<std::string> lines = lines_of(end.err);
    ASSERT_EQ(lines.size(), 3u) << end.err;
    struct Line {
        std::string what;
        const char* when;
    };
    const Line expected[] = {
        {std::string(NOT_LOADED) + "cannot go to the page's address: ", "at once"},
        {std::string(PAGE_LOST) + "crashed)", "in 1 s"},
        {std::string(NOT_LOADED) + "cannot load the page again: ", "in 2 s"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(lines[i].starts_with(expected[i].what));
        EXPECT_TRUE(lines[i].ends_with(std::string("; the page comes back ") + expected[i].when));
        if (expected[i].what.starts_with(NOT_LOADED)) {
            EXPECT_NE(lines[i].find(std::string("(HRESULT ") + E_FAIL_TEXT + ")"), std::string::npos);
        }
    }
}

// What reached the closed objects of environment `env` after the program
// heard of their browser's end (record `heard`): nothing but their Close,
// made outside WebView2's handlers, and the reading of the events (the view's
// ProcessFailed, the environment's BrowserProcessExited). (Before,
// the window's focus may have: the browser's window went first, as with
// WebView2.)
void expect_nothing_reached_the_closed_view(const std::vector<StandinRecord>& records, int env, std::uint64_t heard) {
    for (const StandinRecord& r : records) {
        if (r.env != env || r.seq <= heard) continue;
        EXPECT_TRUE(r.method == "Close" || r.method == "QueryInterface" || r.method == "get_ProcessFailedKind" ||
                    r.method == "get_Reason" || r.method == "event:BrowserProcessExited" ||
                    r.method == "get_BrowserProcessExitKind")
            << r.method;
        if (r.method == "Close") {
            EXPECT_FALSE(r.in_handler);
        }
    }
}

// The time from record `from` to the first record of `method` after it, in
// the stand-in's milliseconds.
std::int64_t ms_until(const std::vector<StandinRecord>& records, std::uint64_t from, const std::string& method) {
    const std::uint64_t to = seq_after(records, from, method);
    if (to == 0) return -1;
    return record_at(records, to).ms - record_at(records, from).ms;
}

TEST_F(WebView2Program, MakesANewWebViewWhenTheBrowserEndsButNotOverAndOver) {
    StandinProgram& program = start();
    EXPECT_EQ(call("1", R"({"cmd":"__qsp.ready","args":{}})"), "Rnull");
    EXPECT_EQ(call("2", R"({"cmd":"event.listen","args":{"event":"e","handler":1}})").substr(0, 1), "R");

    // The browser ends: a new environment and view show the page again in
    // the same window, and the page's calls reach the new view.
    EXPECT_EQ(program.command({"process-failed", BROWSER_EXITED}), Fields{S_OK_TEXT});
    auto in_environment = [](int env) { return [env](const StandinRecord& r) { return r.env == env; }; };
    ASSERT_TRUE(program.wait_for("Navigate", in_environment(2)));
    std::vector<StandinRecord> records = program.records();
    EXPECT_EQ(records_of(records, "CreateCoreWebView2EnvironmentWithOptions").size(), 2u);
    EXPECT_EQ(call("3", R"({"cmd":"activity_log","args":{}})"), "R[]");
    EXPECT_EQ(records_of(program.records(), "PostWebMessageAsString").back().env, 2);
    // Once the program heard of it, nothing went to the closed view: no
    // answer, no event, no page (only its Close).
    expect_nothing_reached_the_closed_view(program.records(), 1,
                                           seq_of(program.records(), "event:ProcessFailed", {BROWSER_EXITED}));

    // Lost again soon after: the next view waits a while, and the one after
    // that longer, so that a browser that cannot run is not started over
    // and over.
    auto pause_before_view = [&](int env) {
        program.command({"process-failed", BROWSER_EXITED});
        EXPECT_TRUE(program.wait_for("Navigate", in_environment(env)));
        const std::vector<StandinRecord> now = program.records();
        const std::uint64_t lost = records_of(now, "event:ProcessFailed").back().seq;
        expect_nothing_reached_the_closed_view(now, env - 1, lost);
        return ms_until(now, lost, "CreateCoreWebView2EnvironmentWithOptions");
    };
    EXPECT_GE(pause_before_view(3), 1000);
    EXPECT_GE(pause_before_view(4), 2000);
    EXPECT_EQ(call("4", R"({"cmd":"activity_log","args":{}})"), "R[]");

    program.command({"close"});
    test::ProgramEnd end = program.wait_for_exit();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(lines_of(end.err), (std::vector<std::string>{
                                     std::string(BROWSER_LOST) + "at once",
                                     std::string(BROWSER_LOST) + "in 1 s",
                                     std::string(BROWSER_LOST) + "in 2 s",
                                 }));
}

// The browser ends while the view is being made, its document scripts still
// pending: WebView2 does not promise that their completions ever come (here
// they never do). That view is given up and closed, and a new environment
// and view show the page, through the same rule as any loss.
TEST_F(WebView2Program, ABrowserThatEndsWhileTheViewsScriptsArePendingIsMadeAgain) {
    // The first script's completion is held back; the second comes.
    StandinProgram& program = start_with({{"hold", "AddScriptToExecuteOnDocumentCreated"}});
    ASSERT_TRUE(program.wait_for("complete:AddScriptToExecuteOnDocumentCreated"));
    EXPECT_EQ(program.command({"process-failed", BROWSER_EXITED}), Fields{S_OK_TEXT});
    // The held completion is dropped with its browser: nothing is left to
    // release.
    EXPECT_EQ(program.command({"release", "AddScriptToExecuteOnDocumentCreated"}), Fields{"0"});
    ASSERT_TRUE(program.wait_for("Navigate", [](const StandinRecord& r) { return r.env == 2; }));
    EXPECT_EQ(call("1", R"({"cmd":"__qsp.ready","args":{}})"), "Rnull");
    EXPECT_EQ(call("2", R"({"cmd":"activity_log","args":{}})"), "R[]");

    const std::vector<StandinRecord> records = program.records();
    EXPECT_EQ(records_of(records, "drop:AddScriptToExecuteOnDocumentCreated").size(), 1u);
    const std::uint64_t heard = seq_of(records, "event:ProcessFailed", {BROWSER_EXITED});
    ASSERT_NE(heard, 0u);
    expect_nothing_reached_the_closed_view(records, 1, heard);
    // The given-up view was closed, and never went to a page.
    std::vector<StandinRecord> closed = records_of(records, "Close");
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed[0].env, 1);
    for (const StandinRecord& r : records_of(records, "Navigate")) EXPECT_EQ(r.env, 2);
    EXPECT_EQ(records_of(records, "PostWebMessageAsString").back().env, 2);

    program.command({"close"});
    test::ProgramEnd end = program.wait_for_exit();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(lines_of(end.err), std::vector<std::string>{std::string(BROWSER_LOST) + "at once"});
}

// The browser ends while the controller is being made, and the controller's
// completion never comes (it goes with its browser). Where the runtime tells
// of the browser's end (ICoreWebView2Environment5), the attempt listens to
// it from the environment's arrival until the view watches its browser
// itself: the attempt ends, and a new environment and view show the page,
// through the same rule as any loss. Without that interface nothing tells
// the program: the window stays without its view until it is closed.
TEST_F(WebView2Program, ABrowserThatEndsWhileTheControllerIsMadeIsMadeAgain) {
    struct Case {
        const char* refused;
        bool made_again;
    };
    const Case cases[] = {{nullptr, true}, {"ICoreWebView2Environment5", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused ? c.refused : "all offered");
        std::vector<Fields> orders = {{"hold", WITH_OPTIONS}};
        if (c.refused) orders.push_back({"refuse", c.refused});
        StandinProgram& program = start_with(orders);
        ASSERT_TRUE(program.wait_for(WITH_OPTIONS));
        EXPECT_EQ(program.command({"end-browser"}), Fields{S_OK_TEXT});
        // The held completion went with its browser: nothing is left to
        // release.
        EXPECT_EQ(program.command({"release", WITH_OPTIONS}), Fields{"0"});
        auto in_environment = [](int env) { return [env](const StandinRecord& r) { return r.env == env; }; };
        if (c.made_again) {
            ASSERT_TRUE(program.wait_for("Navigate", in_environment(2)));
            EXPECT_EQ(call("1", R"({"cmd":"__qsp.ready","args":{}})"), "Rnull");
        }
        program.command({"close"});
        test::ProgramEnd end = program.wait_for_exit();
        EXPECT_EQ(end.code, 0);

        const std::vector<StandinRecord> records = program.records();
        EXPECT_EQ(records_of(records, std::string("drop:") + WITH_OPTIONS).size(), 1u);
        std::vector<StandinRecord> exited = records_of(records, "event:BrowserProcessExited");
        ASSERT_FALSE(exited.empty());
        // Exit kind "failed", and the handlers it went to.
        EXPECT_EQ(exited[0].args, (Fields{"1", c.made_again ? "1" : "0"}));
        EXPECT_EQ(records_of(records, ENVIRONMENT).size(), c.made_again ? 2u : 1u);
        if (!c.made_again) {
            EXPECT_EQ(end.err, "");
            EXPECT_EQ(seq_of(records, "Navigate"), 0u);
            EXPECT_EQ(seq_of(records, "add_BrowserProcessExited"), 0u);
            program_.reset();
            continue;
        }
        EXPECT_EQ(lines_of(end.err), std::vector<std::string>{std::string(BROWSER_LOST) + "at once"});
        expect_nothing_reached_the_closed_view(records, 1, exited[0].seq);
        // Each environment's end was listened to from its arrival (before
        // its controller was asked for) until its view was made: the new one
        // stopped listening before it went to its page.
        auto of_environment = [&](const std::string& method, int env) {
            std::vector<StandinRecord> found = records_of(records, method);
            std::erase_if(found, [&](const StandinRecord& r) { return r.env != env; });
            return found;
        };
        for (int env : {1, 2}) {
            SCOPED_TRACE(env);
            std::vector<StandinRecord> added = of_environment("add_BrowserProcessExited", env);
            std::vector<StandinRecord> asked = of_environment(WITH_OPTIONS, env);
            ASSERT_EQ(added.size(), 1u);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(added[0].last(), S_OK_TEXT);
            EXPECT_LT(added[0].seq, asked[0].seq);
        }
        std::vector<StandinRecord> removed = records_of(records, "remove_BrowserProcessExited");
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].env, 2);
        EXPECT_EQ(removed[0].args, (Fields{of_environment("add_BrowserProcessExited", 2)[0].args.at(0), S_OK_TEXT}));
        EXPECT_LT(removed[0].seq, seq_of(records, "Navigate"));
        program_.reset();
    }
}

// A view that cannot be made again after a loss (also E_ABORT while the
// window is still there, and a failure that WebView2 says inside the call
// that asked) is one more loss: it says so, and the next one comes after a
// pause.
TEST_F(WebView2Program, AViewThatCannotBeMadeAgainIsTriedAgainAfterAPause) {
    struct Case {
        const char* method;
        const char* hr;
        std::string error;
        bool inside_the_call = false;
    };
    const Case cases[] = {
        {WITH_OPTIONS, E_ABORT_TEXT, "cannot create the WebView2 controller: "},
        {WITH_OPTIONS, E_FAIL_TEXT, "cannot create the WebView2 controller: ", true},
        {ENVIRONMENT, E_FAIL_TEXT, "cannot start WebView2: "},
        {ENVIRONMENT, E_FAIL_TEXT, "cannot start WebView2: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.hr + (c.inside_the_call ? " inside the call" : ""));
        StandinProgram& program = start();
        program.command({"fail-completion", c.method, c.hr});
        if (c.inside_the_call) program.command({"inline", c.method});
        EXPECT_EQ(program.command({"process-failed", BROWSER_EXITED}), Fields{S_OK_TEXT});
        const std::string failed = std::string("complete:") + c.method;
        ASSERT_TRUE(program.wait_for(failed, [&](const StandinRecord& r) { return r.last() == c.hr; }));
        ASSERT_TRUE(program.wait_for("Navigate", [](const StandinRecord& r) { return r.env > 1; }));
        EXPECT_EQ(call("1", R"({"cmd":"activity_log","args":{}})"), "R[]");
        const std::vector<StandinRecord> records = program.records();
        std::uint64_t failure = 0;
        for (const StandinRecord& r : records_of(records, failed)) {
            if (r.last() == c.hr) failure = r.seq;
        }
        ASSERT_NE(failure, 0u);
        // (A failure inside the environment's call is noted before that call.)
        if (c.inside_the_call && std::string(c.method) == ENVIRONMENT)
            failure = seq_after(records, failure, ENVIRONMENT);
        EXPECT_GE(ms_until(records, failure, ENVIRONMENT), 1000);

        program.command({"close"});
        test::ProgramEnd end = program.wait_for_exit();
        EXPECT_EQ(end.code, 0);
        std::vector<std::string> lines = lines_of(end.err);
        ASSERT_EQ(lines.size(), 2u) << end.err;
        EXPECT_EQ(lines[0], std::string(BROWSER_LOST) + "at once");
        EXPECT_TRUE(lines[1].starts_with(NOT_MADE_AGAIN + c.error)) << lines[1];
        EXPECT_NE(lines[1].find(std::string("(HRESULT ") + c.hr + ")"), std::string::npos) << lines[1];
        EXPECT_TRUE(lines[1].ends_with("; the page comes back in 1 s")) << lines[1];
        program_.reset();
    }
}

// Closing the window while its web view is being made is the user's close,
// not a failed start: the program ends with 0 and says nothing. WebView2
// ends a controller's making with E_ABORT when its window is destroyed
// (before DestroyWindow returns); no controller is asked for a window that
// is gone by the time its environment is there.
TEST_F(WebView2Program, ClosingTheWindowWhileItsWebViewIsMadeEndsTheProgramWithZero) {
    for (const char* held : {WITH_OPTIONS, "CreateCoreWebView2EnvironmentWithOptions"}) {
        SCOPED_TRACE(held);
        StandinProgram& program = start_with({{"hold", held}});
        ASSERT_TRUE(program.wait_for(held));
        // The held completion comes once the window is gone (for the
        // controller, the stand-in ends it with E_ABORT as the window goes).
        program.command({"close", held});
        test::ProgramEnd end = program.wait_for_exit();
        EXPECT_EQ(end.code, 0);
        EXPECT_EQ(end.err, "");
        std::vector<StandinRecord> records = program.records();
        const bool controller = std::string(held) == WITH_OPTIONS;
        EXPECT_EQ(records_of(records, WITH_OPTIONS).size(), controller ? 1u : 0u);
        if (controller) {
            std::vector<StandinRecord> ended = records_of(records, std::string("complete:") + WITH_OPTIONS);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].last(), "0x80004004");  // E_ABORT
        }
        EXPECT_EQ(seq_of(records, "Navigate"), 0u);
        program_.reset();
    }
}

TEST_F(WebView2Program, ClosingItsWindowClosesTheWebViewAndEndsTheProgram) {
    StandinProgram& program = start();
    program.command({"close"});
    test::ProgramEnd end = program.wait_for_exit();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.err, "");
    // The last call of the program (the window's end noted aside).
    std::vector<StandinRecord> records = program.records();
    std::erase_if(records, [](const StandinRecord& r) { return r.method.starts_with("window:"); });
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().method, "Close");
    EXPECT_EQ(records.back().args, Fields{S_OK_TEXT});
    expect_calls_in_order();
}

// The controller of an attempt that was given up (its browser ended while
// the controller was made) comes after all, but only once the window's loop
// has ended (the runtime had made it, and its completion was still on its
// way): it is closed all the same, exactly once. With no loop left to run
// it later, it is closed as it comes.
TEST_F(WebView2Program, AControllerThatComesOnlyAfterTheLoopHasEndedIsClosed) {
    StandinProgram& program = start_with({{"late", WITH_OPTIONS}});
    ASSERT_TRUE(program.wait_for(WITH_OPTIONS));
    EXPECT_EQ(program.command({"end-browser"}), Fields{S_OK_TEXT});
    ASSERT_TRUE(program.wait_for("Navigate", [](const StandinRecord& r) { return r.env == 2; }));
    EXPECT_EQ(call("1", R"({"cmd":"activity_log","args":{}})"), "R[]");
    program.command({"close"});
    test::ProgramEnd end = program.wait_for_exit();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(lines_of(end.err), std::vector<std::string>{std::string(BROWSER_LOST) + "at once"});

    const std::vector<StandinRecord> records = program.records();
    std::vector<StandinRecord> late = records_of(records, std::string("complete:") + WITH_OPTIONS);
    std::erase_if(late, [](const StandinRecord& r) { return r.env != 1; });
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].last(), S_OK_TEXT);
    EXPECT_GT(late[0].seq, seq_of(records, "window:WM_DESTROY"));
    // Each controller the program got was closed once: the late one (whose
    // browser is gone, so the call fails) and the one that showed the page.
    for (int env : {1, 2}) {
        SCOPED_TRACE(env);
        std::vector<StandinRecord> closed = records_of(records, "Close");
        std::erase_if(closed, [&](const StandinRecord& r) { return r.env != env; });
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_TRUE(closed[0].window_thread);
        if (env == 1) {
            EXPECT_GT(closed[0].seq, late[0].seq);
        }
    }
}

// The host's start must say how work reaches the window's loop: without
// after_handler, create() refuses it before anything is asked of WebView2
// (here, with the stand-in loaded into the test, the profile folder that
// the environment's creation makes is never made).
TEST(WebView2Host, RefusesAStartWithoutAWayToTheWindowsLoop) {
    const fs::path folder = test::make_temp_dir("host-start");
    std::thread([&] {
        HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        std::unique_ptr<win32::WebViewHost> host;
        try {
            host = win32::load_webview2_host(running_program_path().parent_path() / "qsp-webview2-standin.dll");
        } catch (const Error& e) {
            ADD_FAILURE() << e.full();
        }
        if (host) {
            bool answered = false;
            auto created = [&](std::unique_ptr<win32::WebView>) { answered = true; };
            auto failed = [&](const Error&) { answered = true; };
            win32::WebViewStart start;
            start.user_data = folder / "profile";
            try {
                host->create(nullptr, start, {}, created, failed);
                ADD_FAILURE() << "a start without after_handler was taken";
            } catch (const Error& e) {
                EXPECT_NE(e.full().find("after_handler"), std::string::npos) << e.full();
            }
            EXPECT_FALSE(fs::exists(folder / "profile"));
            // With it, the same start goes to WebView2.
            std::vector<std::function<void()>> later;
            start.after_handler = [&](std::function<void()> fn) { later.push_back(std::move(fn)); };
            std::unique_ptr<win32::WebViewHost::Attempt> attempt = host->create(nullptr, start, {}, created, failed);
            EXPECT_TRUE(fs::is_directory(folder / "profile"));
            attempt.reset();
            later.clear();
            EXPECT_FALSE(answered);
        }
        host.reset();
        if (SUCCEEDED(com)) ::CoUninitialize();
    }).join();
}

}  // namespace
}  // namespace qsp
