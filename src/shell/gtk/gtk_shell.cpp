#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <future>
#include <span>
#include <thread>

#include "base/error.hpp"
#include "shell/comeback.hpp"
#include "shell/event_listeners.hpp"
#include "shell/font_stacks.hpp"
#include "shell/gtk/font_families.hpp"
#include "shell/gtk/window_module.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_scripts.hpp"
#include "state/json.hpp"

#ifdef QSP_TEST_HOOKS
#include "shell/gtk/test_hooks.hpp"
#include "shell/startup_marks.hpp"
#endif

namespace qsp::gtk {

namespace {

struct Callable {
    std::function<void()> fn;
};

gboolean run_callable(gpointer data) {
    static_cast<Callable*>(data)->fn();
    return G_SOURCE_REMOVE;
}

void free_callable(gpointer data) { delete static_cast<Callable*>(data); }

std::string origin_prefix() { return std::string(ORIGIN) + "/"; }

bool is_local_uri(const char* uri) {
    if (uri == nullptr) return false;
    std::string u = uri;
    std::string p = origin_prefix();
    return u.compare(0, p.size(), p) == 0 || u == ORIGIN;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_callable, new Callable{std::move(fn)}, free_callable);
}

// ---- the pieces of one window ------------------------------------------------

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The page's address, as the window first loads it.
    std::string address;
    // Whether a page of the program's origin has committed in the view.
    // Until then there is nothing to reload: a lost page comes back by a
    // load of its address.
    bool page_committed = false;
    // A new page load starts a new generation: replies to an earlier page
    // are dropped.
    std::uint64_t generation = 0;
    // When the page comes back after its web process ended, and the load or
    // reload waiting for that moment (0: none).
    ComebackRule comeback;
    guint comeback_source = 0;
};

struct GtkShell::Impl {
    AppContext context;
    ShellBuilder::Settings settings;
    std::unique_ptr<SingleInstance> guard;
    std::optional<UpdaterSettings> updater;
    // Set on the event-loop thread when the program was asked to end.
    std::optional<int> exit_code;

    WebKitWebContext* web_context = nullptr;
    gboolean initial_prefer_dark = FALSE;
    std::map<std::string, Window> windows;
    EventListeners listeners{[this](const EventDelivery& d) { deliver(d); }};
    std::thread::id main_thread;
    std::weak_ptr<GtkShell> self;
    // The page's font stacks without the families this system lacks (see
    // add_font_stacks), worked out once the toolkit has started.
    std::shared_future<std::string> font_stacks_sheet;

    Window* find(std::string_view label) {
        auto it = windows.find(std::string(label));
        return it == windows.end() || it->second.window == nullptr ? nullptr : &it->second;
    }
    Window* find_by_view(WebKitWebView* view) {
        for (auto& [l, w] : windows) {
            if (w.view == view) return &w;
        }
        return nullptr;
    }
    Window* find_by_content_manager(WebKitUserContentManager* ucm) {
        for (auto& [l, w] : windows) {
            if (w.view != nullptr && webkit_web_view_get_user_content_manager(w.view) == ucm) return &w;
        }
        return nullptr;
    }

    void create_window(const WindowConfig& cfg);
    void page_replaced(Window& w);
    void web_process_ended(Window& w, WebKitWebProcessTerminationReason reason);
    void deliver(const EventDelivery& delivery);
    void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
};

// ---- the answer of one page call ------------------------------------------------

namespace {

// Holds the WebKit reply of one call until its one answer; used and released
// on the event-loop thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    std::weak_ptr<GtkShell> shell;
    std::string label;
    std::uint64_t generation = 0;
    std::atomic<bool> answered{false};

    ~PendingReply() {
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = js;
        if (r == nullptr && c == nullptr) return;
        auto release = [r, c] {
            if (r) webkit_script_message_reply_unref(r);
            if (c) g_object_unref(c);
        };
        post_to_main(release);
    }
};

void send_reply(const std::shared_ptr<PendingReply>& p, std::string text) {
    if (p->answered.exchange(true)) return;
    post_to_main([p, text = std::move(text)] {
        auto shell = p->shell.lock();
        if (!shell) return;
        Window* w = shell->impl().find(p->label);
        // The page that asked has since been replaced: the answer is dropped.
        if (w == nullptr || w->generation != p->generation) {
#ifdef QSP_TEST_HOOKS
            test_hooks::note_dropped_reply();
#endif
            return;
        }
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        JSCValue* v = jsc_value_new_string_from_bytes(p->js, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(p->reply, v);
        g_object_unref(v);
    });
}

// The responder of one call from the page of window `w`: "R<json>" resolves
// it, "E<text>" rejects it.
Responder make_responder(const std::weak_ptr<GtkShell>& shell, const Window& w, JSCValue* value,
                         WebKitScriptMessageReply* reply) {
    auto p = std::make_shared<PendingReply>();
    p->reply = webkit_script_message_reply_ref(reply);
    p->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    p->shell = shell;
    p->label = w.label;
    p->generation = w.generation;
    return Responder{
        [p](std::string json) { send_reply(p, "R" + json); },
        [p](std::string text) { send_reply(p, "E" + text); },
    };
}

// Reads the call's text; only pages served from the program's own files may
// call in.
bool read_call(JSCValue* value, bool own_origin, PageMessage& msg, std::string& refused) {
    if (!jsc_value_is_string(value)) {
        refused = "invalid message";
        return false;
    }
    char* raw = jsc_value_to_string(value);
    bool read = read_page_call(raw ? raw : "", own_origin, msg, refused);
    g_free(raw);
    return read;
}

}  // namespace

// ---- events ----------------------------------------------------------------------

void GtkShell::Impl::page_replaced(Window& w) {
    ++w.generation;
    listeners.page_replaced(w.label);
}

namespace {

// Why the web process ended, in the words of the line on standard error.
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was terminated";
    }
    return "no reason given";
}

// Brings back the page of a window whose web process ended, once its pause
// is over: a reload of the committed page, or a load of the page's address
// when none had committed yet (a reload would then load nothing). It finds
// the window again by its label and does nothing when the window has gone
// meanwhile.
struct PendingComeback {
    std::weak_ptr<GtkShell> shell;
    std::string label;
};

gboolean bring_page_back(gpointer data) {
    auto* c = static_cast<PendingComeback*>(data);
    auto shell = c->shell.lock();
    if (!shell) return G_SOURCE_REMOVE;
    Window* w = shell->impl().find(c->label);
    if (w == nullptr) return G_SOURCE_REMOVE;
    w->comeback_source = 0;
    if (w->view == nullptr) return G_SOURCE_REMOVE;
#ifdef QSP_TEST_HOOKS
    test_hooks::note_comeback(w->page_committed ? "reload" : "load");
#endif
    if (w->page_committed) {
        webkit_web_view_reload(w->view);
    } else {
        webkit_web_view_load_uri(w->view, w->address.c_str());
    }
    return G_SOURCE_REMOVE;
}

void free_comeback(gpointer data) { delete static_cast<PendingComeback*>(data); }

}  // namespace

// The page is brought back through the window's rule, so that a page whose
// process keeps ending is not started over and over; its load or reload runs
// from the event loop, once the web view's signal has returned.
void GtkShell::Impl::web_process_ended(Window& w, WebKitWebProcessTerminationReason reason) {
    const std::chrono::milliseconds pause = w.comeback.lost();
    std::cerr << comeback_line(w.label, std::string("the web process ended (") + termination_reason(reason) + ")",
                               pause)
              << std::endl;
    if (w.comeback_source != 0) g_source_remove(w.comeback_source);
    w.comeback_source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(pause.count()), bring_page_back,
                                           new PendingComeback{self, w.label}, free_comeback);
}

void GtkShell::Impl::deliver(const EventDelivery& delivery) {
    Window* w = find(delivery.window);
    if (w == nullptr || w->view == nullptr) return;
    std::string script = delivery_script(delivery);
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- page calls ------------------------------------------------------------------

void GtkShell::Impl::handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    Responder responder = make_responder(self, w, value, reply);
    PageMessage msg;
    std::string refused;
    if (!read_call(value, is_local_uri(webkit_web_view_get_uri(w.view)), msg, refused)) {
        responder.reject(refused);
        return;
    }
#ifdef QSP_TEST_HOOKS
    test_hooks::note_call(msg.cmd);
    startup_marks::mark("call " + msg.cmd);
    responder = Responder{
        [cmd = msg.cmd, side = responder.resolve](std::string json) {
            startup_marks::mark("answer " + cmd);
            side(std::move(json));
        },
        [cmd = msg.cmd, side = responder.reject](std::string text) {
            startup_marks::mark("answer " + cmd);
            side(std::move(text));
        },
    };
#endif
#ifdef QSP_TEST_HOOKS
    if (test_hooks::handle_test_command(msg.cmd, msg.args, responder)) return;
#endif
    route_page_call(
        PageCallRoutes{context.permissions, listeners, settings.invoke, settings.shell_commands, self.lock()}, w.label,
        std::move(msg), responder);
}

// ---- the page's files --------------------------------------------------------------

namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_local_uri(uri)) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
#ifdef QSP_TEST_HOOKS
    startup_marks::mark(std::string("asked ") + (path ? path : "/"));
    if (test_hooks::hold_request(request)) return;
#endif
    AssetResponse res = resolve_asset_request(impl->context.assets, path ? path : "/");
    gsize size = res.body.size();
    auto* copy = static_cast<char*>(g_malloc(size ? size : 1));
    if (size) std::memcpy(copy, res.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
    const std::string type = served_content_type(res);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The loader takes the type from the line above; a script's fetch() sees
    // only the headers, so the type goes there too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        // Navigation stays on the program's origin.
        if (!is_local_uri(webkit_uri_request_get_uri(req))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
#ifdef QSP_TEST_HOOKS
    if (event == WEBKIT_LOAD_COMMITTED) startup_marks::mark("page committed");
    if (event == WEBKIT_LOAD_FINISHED) startup_marks::mark("page loaded");
#endif
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* impl = static_cast<GtkShell::Impl*>(data);
    Window* w = impl->find_by_view(view);
    if (w == nullptr) return;
    if (is_local_uri(webkit_web_view_get_uri(view))) w->page_committed = true;
    impl->page_replaced(*w);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    Window* w = impl->find_by_view(view);
    if (w == nullptr) return;
    impl->page_replaced(*w);
    impl->web_process_ended(*w, reason);
}

gboolean on_script_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    Window* w = impl->find_by_content_manager(ucm);
    if (w == nullptr) return FALSE;
    impl->handle_message(*w, value, reply);
    return TRUE;
}

void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    bool any_left = false;
    for (auto& [label, w] : impl->windows) {
        if (w.window == widget) {
            w.window = nullptr;
            w.view = nullptr;
            // A comeback still waiting for its pause has no page left to load.
            if (w.comeback_source != 0) g_source_remove(w.comeback_source);
            w.comeback_source = 0;
            impl->listeners.window_closed(label);
        } else if (w.window != nullptr) {
            any_left = true;
        }
    }
    if (!any_left) gtk_main_quit();
}

// What injected scripts and style sheets apply to: the page's own origin.
const char* const* own_origin_only() {
    static const std::string allow = origin_prefix() + "*";
    static const char* const list[] = {allow.c_str(), nullptr};
    return list;
}

void add_script(WebKitUserContentManager* ucm, const char* source) {
    WebKitUserScript* s =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_origin_only(), nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
}

GdkPixbuf* window_icon(std::span<const unsigned char> png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pix = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        pix = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pix) g_object_ref(pix);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pix;
}

// The custom properties that hold the page's font stacks: the sans-serif
// stack of its text and the monospace stack of versions and details, as its
// style framework names them.
constexpr std::string_view PAGE_FONT_STACKS[] = {"--font-sans", "--font-mono"};

// The page's style sheets say which font families it would draw with; the
// web view looks each family up at every new size and weight of text, and a
// family the system lacks costs it a search of fontconfig's aliases each
// time. A user style sheet hands the page its stacks without those
// families, which draws the same text with the same fonts.
std::string font_stacks_sheet_for(const AssetTable& assets) {
    std::vector<std::string> sheets;
    for (const AssetEntry& entry : assets.entries) {
        std::string_view path = entry.path;
        if (!path.ends_with(".css")) continue;
        if (auto css = lookup_asset(assets, path)) sheets.push_back(std::move(*css));
    }
    return trimmed_font_stacks_sheet(sheets, PAGE_FONT_STACKS,
                                     [](const FontStackFamily& f) { return web_view_can_use_family(f); });
}

void add_font_stacks(const std::shared_future<std::string>& font_stacks_sheet, WebKitUserContentManager* ucm) {
    const std::string& css = font_stacks_sheet.get();
    if (css.empty()) return;
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, own_origin_only(), nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, sheet);
    webkit_user_style_sheet_unref(sheet);
}

}  // namespace

void GtkShell::Impl::create_window(const WindowConfig& cfg) {
    Window& w = windows[cfg.label];
    w.label = cfg.label;
    listeners.add_window(cfg.label);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    add_script(ucm, transport_script(TRANSPORT_CHANNEL).c_str());
    if (settings.opener) add_script(ucm, LINK_CLICK_SCRIPT);
#ifdef QSP_TEST_HOOKS
    add_script(ucm, test_hooks::page_script());
#endif
    add_font_stacks(font_stacks_sheet, ucm);
#ifdef QSP_TEST_HOOKS
    startup_marks::mark("font stacks");
#endif
    g_signal_connect(ucm, "script-message-with-reply-received::qsp", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qsp", nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // The page needs no GPU: drawn by the CPU it comes up sooner and the web
    // process takes some 60 MiB less than with its GL compositing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm,
                                          "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(w.view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // The page starts loading before the window is built: the web engine
    // starts its processes here, and they come up while the window is made.
    w.address = origin_prefix() + cfg.url;
    webkit_web_view_load_uri(w.view, w.address.c_str());

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), cfg.width, cfg.height);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = window_icon(context.window_icon)) {
        gtk_window_set_icon(GTK_WINDOW(w.window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    g_signal_connect(w.window, "destroy", G_CALLBACK(on_window_destroy), this);

    gtk_widget_show_all(w.window);
    gtk_window_present(GTK_WINDOW(w.window));
#ifdef QSP_TEST_HOOKS
    startup_marks::mark("window shown");
#endif
}

// ---- building the shell ----------------------------------------------------------

namespace {

// The program's names, GTK, and the desktop's dark preference as it was at
// start (the "system" theme goes back to it).
void start_gtk(GtkShell::Impl& impl) {
    g_set_prgname(impl.context.config.package_name.c_str());
    g_set_application_name(impl.context.config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) throw Error("Failed to initialize GTK: cannot open display");
    GtkSettings* gs = gtk_settings_get_default();
    if (gs) g_object_get(gs, "gtk-application-prefer-dark-theme", &impl.initial_prefer_dark, nullptr);
#ifdef QSP_TEST_HOOKS
    startup_marks::mark("toolkit");
#endif
}

// The web views' context: the program's own profile and its URI scheme.
void make_web_context(GtkShell::Impl& impl) {
    // The web view's profile (local storage, caches) belongs to this program
    // and persists between runs.
    std::string data = std::string(g_get_user_data_dir()) + "/" + impl.context.config.identifier;
    std::string cache = std::string(g_get_user_cache_dir()) + "/" + impl.context.config.identifier;
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    impl.web_context = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, SCHEME);
    webkit_web_context_register_uri_scheme(impl.web_context, SCHEME, serve_request, &impl, nullptr);
#ifdef QSP_TEST_HOOKS
    test_hooks::configure_context(impl.web_context);
    startup_marks::mark("web context");
#endif
}

// Add-on 1, once the shell exists: later starts reach the callback on the
// event-loop thread.
void listen_for_second_starts(const std::shared_ptr<GtkShell>& shell) {
    GtkShell::Impl& impl = shell->impl();
    if (!impl.guard || !impl.settings.on_second_start) return;
    std::weak_ptr<GtkShell> weak = shell;
    impl.guard->listen([weak](ForwardedStart s) {
        post_to_main([weak, s = std::move(s)]() mutable {
            if (auto sh = weak.lock()) sh->impl().settings.on_second_start(*sh, std::move(s.args), std::move(s.cwd));
        });
    });
}

}  // namespace

std::shared_ptr<DesktopBackend> build_shell(const ShellBuilder::Settings& settings, AppContext context,
                                            std::unique_ptr<SingleInstance> guard,
                                            std::optional<UpdaterSettings> updater) {
    auto impl = std::make_unique<GtkShell::Impl>();
    impl->guard = std::move(guard);
    impl->updater = std::move(updater);
    impl->settings = settings;
    impl->context = std::move(context);
    impl->main_thread = std::this_thread::get_id();
    // GTK's start sets the locale from the environment and takes the
    // desktop's start-up id out of it, which no other thread may read
    // meanwhile; fontconfig reads both as it loads its configuration. So the
    // font check starts once GTK has started, beside the web views' context.
    start_gtk(*impl);
    impl->font_stacks_sheet = std::async(std::launch::async, [assets = impl->context.assets] {
                                  return font_stacks_sheet_for(assets);
                              }).share();
    make_web_context(*impl);

    auto shell = std::make_shared<GtkShell>(std::move(impl));
    shell->impl().self = shell;
    listen_for_second_starts(shell);
    return shell;
}

// ---- the shell ----------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkShell::~GtkShell() = default;

int GtkShell::run() {
    int failure = 0;
    post_to_main([this, &failure] {
#ifdef QSP_TEST_HOOKS
        startup_marks::mark("loop ready");
#endif
        try {
            for (const WindowConfig& cfg : impl_->context.config.windows) impl_->create_window(cfg);
        } catch (const std::exception& e) {
            std::cerr << "Failed to setup app: " << e.what() << std::endl;
            failure = 101;
            gtk_main_quit();
            return;
        }
#ifdef QSP_TEST_HOOKS
        test_hooks::start(shared_from_this());
#endif
        if (impl_->settings.setup) impl_->settings.setup(*this);
    });
    gtk_main();
    return impl_->exit_code.value_or(failure);
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
    // Check the payload once here, so a page never receives broken script.
    Json parsed = Json::parse(payload_json, nullptr, false);
    if (parsed.is_discarded()) return;
    std::weak_ptr<GtkShell> weak = weak_from_this();
    post_to_main([weak, event = std::string(event), payload = std::move(payload_json)] {
        if (auto sh = weak.lock()) sh->impl().listeners.emit(event, payload);
    });
}

void GtkShell::apply_window_theme(Theme theme) {
    std::weak_ptr<GtkShell> weak = weak_from_this();
    auto apply = [weak, theme] {
        if (auto sh = weak.lock()) sh->impl().settings.apply_theme(*sh, theme);
    };
    if (std::this_thread::get_id() == impl_->main_thread) {
        apply();
    } else {
        post_to_main(apply);
    }
}

void GtkShell::open_url(const std::string& url) { open_url_in_opener_scope(impl_->context.permissions, url); }

std::optional<UpdaterSettings> GtkShell::updater() const { return impl_->updater; }

void GtkShell::exit_process(int code) {
    // The same road as closing the last window: the windows go, the loop
    // ends, run() returns and the start-up code ends the process.
    auto close_all = [](Impl& impl, int code) {
        if (!impl.exit_code) impl.exit_code = code;
        std::vector<GtkWidget*> open;
        for (auto& [label, w] : impl.windows) {
            if (w.window != nullptr) open.push_back(w.window);
        }
        for (GtkWidget* widget : open) gtk_widget_destroy(widget);
        if (open.empty()) gtk_main_quit();
    };
    if (std::this_thread::get_id() == impl_->main_thread) {
        // On the event-loop thread itself the loop cannot be waited for.
        close_all(*impl_, code);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    std::weak_ptr<GtkShell> weak = weak_from_this();
    post_to_main([weak, code, close_all] {
        if (auto sh = weak.lock()) close_all(sh->impl(), code);
    });
    // Should the event loop not come round to it, the process still ends.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

bool GtkShell::has_window(std::string_view label) { return impl_->find(label) != nullptr; }

bool GtkShell::set_window_theme(std::string_view label, Theme theme) {
    Window* w = impl_->find(label);
    if (w == nullptr) return false;
    // GTK's dark preference is what the web view's prefers-color-scheme
    // follows; "system" goes back to GTK's own setting.
    GtkSettings* gs = gtk_widget_get_settings(w->window);
    if (gs == nullptr) return false;
    gboolean dark = theme == Theme::Dark ? TRUE : theme == Theme::Light ? FALSE : impl_->initial_prefer_dark;
    g_object_set(gs, "gtk-application-prefer-dark-theme", dark, nullptr);
#ifdef QSP_TEST_HOOKS
    test_hooks::note_theme(theme);
#endif
    return true;
}

bool GtkShell::unminimize_window(std::string_view label) {
    Window* w = impl_->find(label);
    if (w == nullptr) return false;
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return true;
}

bool GtkShell::show_window(std::string_view label) {
    Window* w = impl_->find(label);
    if (w == nullptr) return false;
    gtk_widget_show(w->window);
    return true;
}

bool GtkShell::focus_window(std::string_view label) {
    Window* w = impl_->find(label);
    if (w == nullptr) return false;
    gtk_window_present(GTK_WINDOW(w->window));
#ifdef QSP_TEST_HOOKS
    test_hooks::note_focus();
#endif
    return true;
}

}  // namespace qsp::gtk

// The module's one exported function.
extern "C" __attribute__((visibility("default"))) const qsp::gtk::WindowModule* qsp_window_module() {
    static const qsp::gtk::WindowModule MODULE{&qsp::gtk::build_shell};
    return &MODULE;
}
