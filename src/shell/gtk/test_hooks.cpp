/*
 * Test-only control channel for driving the GTK window from outside. When QSP_TEST_CONTROL names a
 * socket path, start listens on a Unix socket, and a detached thread reads one newline-terminated
 * JSON request per connection. It posts each request to the event-loop thread, where handle acts
 * on the main window or web view and writes one JSON line back. The note_* functions fill records
 * under g_mutex or in atomics, and the "state" op reports them. The hooks can also hold back the
 * first scheme request, inject a page script and serve a delayed test command.
 */
#ifdef QSP_TEST_HOOKS

#include "shell/gtk/test_hooks.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <cairo.h>
#include <gtk/gtk.h>

#include "shell/gtk/gtk_shell.hpp"
#include "state/json.hpp"

namespace qsp::gtk::test_hooks {
namespace {

// Guards the three string lists below, which may be written off the event-loop thread; the two
// counters are atomic, so they need no lock.
std::mutex g_mutex;
std::vector<std::string> g_calls;
std::vector<std::string> g_themes;
std::vector<std::string> g_comebacks;
std::atomic<int> g_focus{0};
std::atomic<int> g_dropped{0};
// Held weakly so the control channel does not keep the shell alive; once the shell is gone, "emit"
// does nothing but still answers ok.
std::weak_ptr<GtkShell> g_shell;
// The request held back (event-loop thread only).
WebKitURISchemeRequest* g_held = nullptr;

// Sends the reply as one line, resuming after partial sends and giving up on an error or
// zero-length send. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. The fd is always
// closed, so each connection carries one reply.
void answer(int fd, const Json& reply) {
    std::string line = reply.dump() + "\n";
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fd);
}

struct Job {
    int fd;
};

// Picks the last entry of type GTK_WINDOW_TOPLEVEL in GTK's list, skipping popups; returns null
// when there is none.
GtkWindow* main_window() {
    GList* tops = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = tops; l; l = l->next) {
        if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL) found = GTK_WINDOW(l->data);
    }
    g_list_free(tops);
    return found;
}

// Yields a view only when the window's direct child is a web view; any other layout gives null,
// and the ops that need a view answer "no view".
WebKitWebView* main_view() {
    GtkWindow* w = main_window();
    if (!w) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Undefined, a failed conversion and unparseable text all come out as JSON null; parsing with
// exceptions off marks bad text as discarded rather than throwing.
Json value_json(JSCValue* v) {
    if (v == nullptr || jsc_value_is_undefined(v)) return nullptr;
    char* text = jsc_value_to_json(v, 0);
    Json j = text ? Json::parse(text, nullptr, false) : Json(nullptr);
    g_free(text);
    return j.is_discarded() ? Json(nullptr) : j;
}

// The socket fd rides in the user-data pointer as an integer, packed in handle.
void on_call_done(GObject* src, GAsyncResult* res, gpointer data) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (err) {
        answer(fd, Json{{"ok", false}, {"error", err->message}});
        g_error_free(err);
        return;
    }
    answer(fd, Json{{"ok", true}, {"value", value_json(v)}});
    if (v) g_object_unref(v);
}

// The pair is allocated in handle and owns the fd and PNG path; it is freed here on both the error
// and success paths. A failed PNG write still answers, with ok false.
void on_snapshot_done(GObject* src, GAsyncResult* res, gpointer data) {
    auto* pair = static_cast<std::pair<int, std::string>*>(data);
    GError* err = nullptr;
    cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (err) {
        answer(pair->first, Json{{"ok", false}, {"error", err->message}});
        g_error_free(err);
    } else {
        cairo_status_t st = cairo_surface_write_to_png(s, pair->second.c_str());
        cairo_surface_destroy(s);
        answer(pair->first, Json{{"ok", st == CAIRO_STATUS_SUCCESS}});
    }
    delete pair;
}

// Runs on the event-loop thread. Each branch answers exactly once: immediately, or from the async
// callback for "call" and "screenshot". A missing op reads as "" and gets "unknown op".
void handle(int fd, const Json& req) {
    std::string op = req.value("op", "");
    auto shell = g_shell.lock();
    GtkWindow* win = main_window();
    WebKitWebView* view = main_view();
    if (op == "call") {
        if (!view) return answer(fd, Json{{"ok", false}, {"error", "no view"}});
        std::string body = req.value("body", "");
        // The body is run as a function body; -1 means NUL-terminated, and no arguments, script
        // world or source URI are passed.
        webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_call_done, reinterpret_cast<gpointer>(intptr_t{fd}));
        return;
    }
    if (op == "emit") {
        // A missing payload is sent as the JSON text "null".
        if (shell) shell->emit(req.value("event", ""), req.value("payload", Json(nullptr)).dump());
        return answer(fd, Json{{"ok", true}});
    }
    if (op == "screenshot") {
        if (!view) return answer(fd, Json{{"ok", false}, {"error", "no view"}});
        auto* pair = new std::pair<int, std::string>(fd, req.value("path", ""));
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     on_snapshot_done, pair);
        return;
    }
    if (op == "close") {
        if (win) gtk_window_close(win);
        return answer(fd, Json{{"ok", true}});
    }
    if (op == "terminate") {
        // Ends the page's web process as WebKit's own call does.
        if (!view) return answer(fd, Json{{"ok", false}, {"error", "no view"}});
        webkit_web_view_terminate_web_process(view);
        return answer(fd, Json{{"ok", true}});
    }
    if (op == "hide") {
        if (win) gtk_widget_hide(GTK_WIDGET(win));
        return answer(fd, Json{{"ok", true}});
    }
    if (op == "iconify") {
        if (win) gtk_window_iconify(win);
        return answer(fd, Json{{"ok", true}});
    }
    if (op == "state") {
        Json st = Json::object();
        GList* tops = gtk_window_list_toplevels();
        int count = 0;
        for (GList* l = tops; l; l = l->next) {
            if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL) ++count;
        }
        g_list_free(tops);
        st["windows"] = count;
        st["focusCalls"] = g_focus.load();
        st["droppedReplies"] = g_dropped.load();
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        st["preferDark"] = dark != FALSE;
        if (win) {
            st["title"] = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
            st["visible"] = gtk_widget_get_visible(GTK_WIDGET(win)) != FALSE;
            int w = 0, h = 0;
            gtk_window_get_size(win, &w, &h);
            st["width"] = w;
            st["height"] = h;
        }
        if (view) st["uri"] = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
        // Empty text when no request is held.
        st["heldRequest"] = g_held != nullptr ? webkit_uri_scheme_request_get_uri(g_held) : "";
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            st["calls"] = g_calls;
            st["themes"] = g_themes;
            st["comebacks"] = g_comebacks;
        }
        return answer(fd, Json{{"ok", true}, {"value", st}});
    }
    answer(fd, Json{{"ok", false}, {"error", "unknown op"}});
}

// Reads the request a byte at a time up to the newline or end of stream. A failed accept is simply
// retried, and a bad line is answered here without touching the event loop.
void serve(int listen_fd) {
    for (;;) {
        // Not inherited: a web process started while a request is open would
        // keep its connection open after the answer, and the test would wait
        // for its end.
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string line;
        char ch;
        while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
        Json req = Json::parse(line, nullptr, false);
        if (req.is_discarded()) {
            answer(c, Json{{"ok", false}, {"error", "bad request"}});
            continue;
        }
        // The request is copied into the closure; the connection stays open until handle or its
        // callback answers.
        post_to_main([c, req] { handle(c, req); });
    }
}

}  // namespace

// Stores the shell even when no socket is asked for. An unset or empty path starts no server. Any
// stale socket file is removed first so bind can succeed. A path longer than sun_path is
// truncated, and the zeroed address keeps it terminated. A bind or listen failure leaves the hooks
// without a server and reports nothing.
void start(std::shared_ptr<GtkShell> shell) {
    g_shell = shell;
    const char* path = std::getenv("QSP_TEST_CONTROL");
    if (path == nullptr || *path == 0) return;
    ::unlink(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    std::thread(serve, fd).detach();
}

void configure_context(WebKitWebContext*) {}

// Built once and kept in a static, so the returned pointer stays valid. It always records whether
// the page started in dark mode. The watch text is JSON-encoded, so quotes and backslashes arrive
// as a valid JavaScript string literal.
const char* page_script() {
    static const std::string script = [] {
        std::string s = "window.__QSP_TEST_START_DARK__ = window.matchMedia('(prefers-color-scheme: dark)').matches;";
        // For the start-up benchmark's timeline: when the text named by
        // QSP_TEST_WATCH_TEXT first shows in the page, and when the frame
        // that draws it is done.
        const char* watch = std::getenv("QSP_TEST_WATCH_TEXT");
        if (watch != nullptr && *watch != '\0') {
            s += "(function (text) {"
                 "  new MutationObserver(function (changes, observer) {"
                 "    if (!document.body || document.body.textContent.indexOf(text) < 0) return;"
                 "    observer.disconnect();"
                 "    window.__QSP_TEST_TEXT_SHOWN__ = performance.now();"
                 "    requestAnimationFrame(function () {"
                 "      setTimeout(function () { window.__QSP_TEST_TEXT_DRAWN__ = performance.now(); }, 0);"
                 "    });"
                 "  }).observe(document, {childList: true, subtree: true, characterData: true});"
                 "})(" +
                 Json(std::string(watch)).dump() + ");";
        }
        return s;
    }();
    return script.c_str();
}

void note_call(const std::string& command) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(command);
}

void note_theme(Theme theme) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_themes.push_back(to_word(theme));
}

void note_focus() { ++g_focus; }

void note_dropped_reply() { ++g_dropped; }

void note_comeback(const char* how) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_comebacks.emplace_back(how);
}

// Any request already held is first failed as cancelled and released. For example, with
// QSP_TEST_HOLD_FIRST_REQUEST set, the first request is kept and true is returned; the second
// request fails the first with "held back" and returns false.
bool hold_request(WebKitURISchemeRequest* request) {
    if (g_held != nullptr) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "held back");
        webkit_uri_scheme_request_finish_error(g_held, err);
        g_error_free(err);
        g_object_unref(g_held);
        g_held = nullptr;
    }
    // Only the first request of all is held, if any.
    static bool first_seen = false;
    // The first call sets the flag whether or not the variable is set, so the variable only
    // matters on that first call.
    if (std::exchange(first_seen, true)) return false;
    const char* hold = std::getenv("QSP_TEST_HOLD_FIRST_REQUEST");
    if (hold == nullptr || *hold == '\0') return false;
    g_held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    return true;
}

// Returns false for every other command, leaving it to the caller. A missing or non-integer "ms"
// means no delay. The responder is copied into a detached thread, which resolves with the JSON
// string "delayed" after the sleep.
bool handle_test_command(const std::string& command, const Json& args, const Responder& responder) {
    if (command != "__qsp.test.delay") return false;
    int ms = args.is_object() && args.contains("ms") && args["ms"].is_number_integer() ? args["ms"].get<int>() : 0;
    std::thread([ms, responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        responder.resolve("\"delayed\"");
    }).detach();
    return true;
}

}  // namespace qsp::gtk::test_hooks

#endif
