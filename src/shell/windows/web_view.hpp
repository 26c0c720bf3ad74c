// The web view as the Windows window sees it: the few operations and events
// that the window uses, and the host that makes a web view for a window. The
// program's host is WebView2's (webview2_host.cpp), each of its operations one
// or two calls into WebView2; everything the window decides (what the page is
// served, where it may go, what its calls reach) stays on this side, so a
// stand-in host can take WebView2's place.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/theme.hpp"

namespace qsp::win32 {

// The answer to a request for one of the program's own addresses.
struct WebResource {
    int status = 200;
    std::string reason;   // "OK"
    std::string headers;  // header lines, each "Name: value", joined by CR LF
    std::string body;
};

// What a web view reports to its window. Every call comes on the window's
// thread.
struct WebViewEvents {
    // A text that the page posted, with the address of the document that
    // posted it. Posts that are not texts are not reported.
    std::function<void(const std::string& text, const std::string& source)> message;
    // A request of the page for an address of the program's origin; the web
    // view serves the answer.
    std::function<WebResource(const std::string& uri)> resource;
    // The page or one of its frames is about to go to `uri`; false cancels.
    std::function<bool(const std::string& uri)> navigation_starting;
    // The page asked for a new window showing `uri`; false refuses it (no
    // window of any kind opens).
    std::function<bool(const std::string& uri)> new_window;
    // A new document is loading into the view: the one before is gone.
    // `uri` is the address of the view's top document (empty when WebView2
    // does not say), and `error_page` whether the document is WebView2's
    // error page, shown in place of one that could not be loaded.
    std::function<void(const std::string& uri, bool error_page)> page_replaced;
    // The process that ran the page ended; the view shows nothing until it is
    // loaded again. `reason` says why, as WebView2 gives it ("crashed").
    std::function<void(const std::string& reason)> page_process_gone;
    // The browser process behind the view ended: the view is closed for good
    // and shows nothing more. Only a new web view shows the page again. It
    // may come while the view is still being made.
    std::function<void(const std::string& reason)> view_gone;
};

// What a new web view starts with.
struct WebViewStart {
    // Where its profile (local storage, caches) is kept.
    std::filesystem::path user_data;
    // Requests for addresses under this origin are reported through
    // WebViewEvents::resource and answered from there.
    std::string origin;
    // Scripts that run at the start of every document the view loads.
    std::vector<std::string> document_scripts;
    // The colour the view shows where the page has drawn nothing yet.
    COLORREF background = RGB(255, 255, 255);
    // Runs work on the window's thread once the web view's handler that is
    // running has returned (the window's loop): what the host tears down, it
    // tears down there, never inside a handler, and what it has to say
    // before create() has returned, it says there. Work that never runs
    // (the loop has ended) is destroyed, which releases what it holds.
    // Required: create() refuses a start without it.
    std::function<void(std::function<void()>)> after_handler;
};

// One web view, filling (part of) its window.
class WebView {
public:
    virtual ~WebView() = default;

    // The view's place in its window's client area, in physical pixels.
    virtual void set_bounds(const RECT& bounds) = 0;
    // Shows or hides the view (a minimized window's view is hidden, so that
    // the page knows it is not seen and its work slows down).
    virtual void set_visible(bool visible) = 0;
    // The window moved on the screen: the view's popups (the list of a
    // <select>) open at its new place.
    virtual void parent_moved() = 0;
    // Loads `url`, or the current document again. Throws Error when the web
    // view refuses (then nothing loads).
    virtual void navigate(const std::string& url) = 0;
    virtual void reload() = 0;
    // Posts a text to the current page (a "message" event of its
    // window.chrome.webview).
    virtual void post_message(const std::string& text) = 0;
    // Runs a script in the current page; its result is not wanted.
    virtual void execute_script(const std::string& source) = 0;
    // The page's colour scheme (prefers-color-scheme): the system's, light or
    // dark.
    virtual void set_color_scheme(Theme theme) = 0;
    // The colour the view shows where the page has drawn nothing.
    virtual void set_background(COLORREF color) = 0;
    // Gives the view the keyboard focus.
    virtual void focus() = 0;
};

// Makes the web views of the windows.
class WebViewHost {
public:
    using Created = std::function<void(std::unique_ptr<WebView> view)>;
    using Failed = std::function<void(const Error& error)>;

    // One attempt to make a web view. Dropping it before the view is made
    // ends the attempt: neither `created` nor `failed` is called afterwards,
    // nor the `view_gone` of a browser that ended while it was made (also
    // when WebView2 had answered before and the answer was still on its
    // way), and whatever was made for it so far is closed
    // (after the web view's handler that is running, if any, has returned).
    // Dropping it once the view was handed over, or the attempt failed,
    // changes nothing.
    class Attempt {
    public:
        virtual ~Attempt() = default;
    };

    virtual ~WebViewHost() = default;

    // Starts making a web view in the top-level window `parent`, in a new
    // browser of its own. While the caller holds the attempt, exactly one of
    // `created`, `failed` and the events' `view_gone` (the browser ended
    // before the view was made) is called later, on this thread (never
    // inside this call, however WebView2 answers), `created` once the
    // document scripts are in place, so that the first document already has
    // them; none is called when `parent` is destroyed before the view is made
    // (the window was closed, which is no failure). The view's events may
    // come before `created`. Throws Error, before anything is started, when
    // `start` has no after_handler.
    virtual std::unique_ptr<Attempt> create(HWND parent, WebViewStart start, WebViewEvents events, Created created,
                                            Failed failed) = 0;
};

}  // namespace qsp::win32
