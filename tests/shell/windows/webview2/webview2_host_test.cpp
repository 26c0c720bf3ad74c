// The shipped program under wine with the stand-in of WebView2 in place of
// its loader: its own glue to WebView2 (src/shell/windows/webview2_host.cpp)
// and its window, as they call WebView2's interfaces, with the test playing
// the page and the browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_assets.hpp"
#include "shell/windows/webview2/standin_program.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::Fields;
using test::StandinProgram;
using test::StandinRecord;

constexpr const char* PAGE = "http://qsp.localhost/index.html";
constexpr const char* S_OK_TEXT = "0x00000000";
constexpr const char* IDENTIFIER = "com.quelmsadrin.pluginmanager";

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

    // Starts the program and waits until its web view has its page.
    StandinProgram& start() {
        program_.emplace();
        EXPECT_TRUE(program_->connected()) << "the program never called the stand-in";
        EXPECT_TRUE(program_->wait_for("Navigate")) << "the program never navigated";
        return *program_;
    }

    // Every call came on the window's thread, none into a method the
    // stand-in does not imitate, and none failed.
    void expect_calls_in_order() {
        for (const StandinRecord& r : program_->records()) {
            SCOPED_TRACE(r.method);
            EXPECT_TRUE(r.window_thread);
            EXPECT_NE(r.method, "E_NOTIMPL") << (r.args.size() > 1 ? r.args[1] : "");
            if (!r.method.starts_with("event:")) {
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

TEST_F(WebView2Program, MakesItsWebViewInItsShownWindowAndGoesToItsPage) {
    StandinProgram& program = start();
    const std::vector<StandinRecord> records = program.records();

    // The installed runtime as it comes (no browser folder, no options), the
    // profile in the program's own folder beside its data folder.
    const std::string user_data = (test::program_local_app_data() / IDENTIFIER).string();
    const std::uint64_t environment =
        seq_of(records, "CreateCoreWebView2EnvironmentWithOptions", {"<null>", user_data, "<null>", S_OK_TEXT});
    EXPECT_GT(environment, seq_of(records, "GetAvailableCoreWebView2BrowserVersionString"));
    EXPECT_TRUE(fs::is_directory(user_data));

    // The controller for the program's window, shown and top-level by then.
    std::optional<StandinRecord> controller = program.wait_for("CreateCoreWebView2Controller");
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->args.size(), 5u);
    EXPECT_EQ(Fields(controller->args.begin() + 1, controller->args.end()), (Fields{"1", "1", "1", S_OK_TEXT}));
    EXPECT_EQ(controller->env, 1);

    // Then, in this order: the settings, the program's origin served, the
    // document scripts, and the page.
    const std::vector<std::uint64_t> order = {
        environment,
        seq_of(records, "complete:CreateCoreWebView2EnvironmentWithOptions", {S_OK_TEXT}),
        controller->seq,
        seq_of(records, "complete:CreateCoreWebView2Controller", {controller->args[0], S_OK_TEXT}),
        seq_of(records, "put_AreDevToolsEnabled", {"0"}),
        seq_of(records, "put_IsZoomControlEnabled", {"0"}),
        seq_of(records, "AddWebResourceRequestedFilter", {"http://qsp.localhost/*", "0"}),
        seq_of(records, "add_WebResourceRequested"),
        seq_of(records, "AddScriptToExecuteOnDocumentCreated"),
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
    expect_calls_in_order();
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

TEST_F(WebView2Program, AnswersThePagesCallsThroughItsMessages) {
    StandinProgram& program = start();
    EXPECT_EQ(program.command({"message", R"(1:{"cmd":"__qsp.ready","args":{}})", PAGE}), Fields{S_OK_TEXT});
    std::optional<StandinRecord> reply = program.wait_for("PostWebMessageAsString");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->args, (Fields{"1:Rnull", S_OK_TEXT}));
    EXPECT_FALSE(reply->in_handler);
    expect_calls_in_order();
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

TEST_F(WebView2Program, ClosingItsWindowClosesTheWebViewAndEndsTheProgram) {
    StandinProgram& program = start();
    program.command({"close"});
    test::ProgramEnd end = program.wait_for_exit();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.err, "");
    std::vector<StandinRecord> records = program.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().method, "Close");
    EXPECT_EQ(records.back().args, Fields{S_OK_TEXT});
    expect_calls_in_order();
}

}  // namespace
}  // namespace qsp
