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
    // "moved", "navigate", "reload", "post", "execute", "scheme" ("system",
    // "light", "dark"), "background" ("RRGGBB"), "focus".
    std::string what;
    std::string text;
    std::thread::id thread;
};

class StandInWeb {
public:
    // How the stand-in answers the window's request for a web view.
    enum class Creation { Succeeds, Fails };

    StandInWeb();

    // The host to build the shell with; its views note their calls here.
    std::unique_ptr<win32::WebViewHost> host(Creation creation = Creation::Succeeds);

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
    void new_document();
    void page_process_ends();
    // The browser behind the newest view ends: that view is closed for good,
    // and the stand-in notes any later operation on it as "closed <what>".
    void browser_ends();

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
