// A stand-in of WebView2 for the window's tests: a host whose web views note
// every operation the window asks of them (with the thread that asked), and
// through which a test plays the page: posts calls, asks for files, starts
// navigations and new windows, loads a new document. Everything it reports to
// the window, it reports on the window's thread, as WebView2 does.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/windows/web_view.hpp"

namespace qsp::test {

// One operation that the window asked of its web view.
struct ViewCall {
    // "create" (a web view asked for), "script" (a document script it starts
    // with), "bounds" ("left,top,right,bottom"), "visible" ("1", "0"),
    // "moved", "navigate", "reload" (each also when the stand-in refused
    // it), "post", "execute", "scheme" ("system", "light", "dark"),
    // "background" ("RRGGBB"), "focus"; and what the
    // window did with the attempts: "dropped" (an attempt given up before
    // its view was made), "released" (a view let go), "failed" (the window
    // was told that its view cannot be made; "window kept" when the window
    // was still there as that call returned, else "window gone").
    std::string what;
    std::string text;
    std::thread::id thread;
    // The attempt that the view belongs to (1: the first view asked for).
    std::size_t view = 0;
    // Whether it came while the stand-in was reporting an event or a
    // completion to the window.
    bool in_event = false;
};

class StandInWeb {
public:
    // How the stand-in answers the window's request for a web view: with a
    // view, with a failure, or not until the test says so (complete_held).
    enum class Creation { Succeeds, Fails, Held };

    StandInWeb();

    // The host to build the shell with; its views note their calls here.
    std::unique_ptr<win32::WebViewHost> host(Creation creation = Creation::Succeeds);
    // How the views asked for from now on are answered.
    void set_creation(Creation creation);
    // How the next views asked for are answered, one after the other; after
    // them, as set_creation says.
    void next_creations(std::vector<Creation> creations);
    // Hands the view of the held attempt `view` to the window now, also when
    // the window has dropped that attempt (as a host that keeps no account
    // of attempts would: the window must drop it itself). False when that
    // attempt was not held or was completed already.
    bool complete_held(std::size_t view);

    // Waits (at most HANG_LIMIT) until the window asked for its web view, or
    // until the view exists; `count` counts the views asked for or made
    // since the start.
    bool wait_for_request(std::size_t count = 1);
    bool wait_for_view(std::size_t count = 1);

    // What the window asked for.
    HWND parent() const;
    std::filesystem::path user_data() const;
    std::string origin() const;
    // The background that the last view asked for starts with ("RRGGBB").
    std::string start_background() const;

    // Runs fn on the window's thread and waits for it; false when the
    // window's thread no longer runs (fn then never runs, so it may hold
    // references to the caller's locals).
    bool on_loop(std::function<void()> fn);

    // The page, on the window's thread.
    void page_posts(const std::string& text, const std::string& source = "http://qsp.localhost/index.html");
    win32::WebResource page_asks(const std::string& uri);
    bool navigation_starts(const std::string& uri);
    bool new_window_asked(const std::string& uri);
    // A new document loads into the newest view (the page's own, unless
    // another address is given), or an error page in place of one.
    void new_document(const std::string& uri = "http://qsp.localhost/index.html", bool error_page = false);
    // The process of the newest view's page ends, for `reason`.
    void page_process_ends(const std::string& reason = "crashed");
    // The browser behind the newest view (or the view of attempt `view`),
    // also one still being made, ends, for `reason`: that view is closed for
    // good, and the stand-in notes any later operation on it as "closed
    // <what>".
    void browser_ends(const std::string& reason = "crashed", std::size_t view = 0);

    // The next `count` navigations or reloads (`what`: "navigate",
    // "reload") are refused, as WebView2 refuses a call: noted, then thrown
    // as Error("the stand-in refuses to <what>").
    void refuse(const std::string& what, int count = 1);

    // Whether the stand-in is reporting an event to the window right now (on
    // the window's thread).
    bool in_event() const;

    // The operations so far, all of them or those of one kind.
    std::vector<ViewCall> calls() const;
    std::vector<ViewCall> calls_of(const std::string& what) const;
    // Waits (at most HANG_LIMIT) for an operation of `what` whose text
    // starts with `prefix`; the first such one.
    std::optional<ViewCall> wait_for_call(const std::string& what, const std::string& prefix);
    // Waits (at most HANG_LIMIT) until there are `count` operations of
    // `what`; the last of them.
    std::optional<ViewCall> wait_for_calls(const std::string& what, std::size_t count);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qsp::test
