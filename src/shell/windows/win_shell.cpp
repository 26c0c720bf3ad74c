#include "shell/windows/win_shell.hpp"

#include <objbase.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/data_dir.hpp"
#include "platform/paths.hpp"
#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"
#include "shell/comeback.hpp"
#include "shell/event_listeners.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_scripts.hpp"
#include "shell/windows/transport_channel.hpp"
#include "shell/windows/window_frame.hpp"
#include "state/json.hpp"

namespace qsp::win32 {

namespace {

// The class of the hidden window through which work reaches the event loop.
constexpr const wchar_t* LOOP_WINDOW_CLASS = L"QuelmSadrinPluginsLoop";
// "Run what was posted".
constexpr UINT WM_RUN_POSTED = WM_APP + 1;
// The timers of a window whose web view is made again, or whose page is
// loaded again, after a pause.
constexpr UINT_PTR REMAKE_VIEW_TIMER = 1;
constexpr UINT_PTR LOAD_PAGE_TIMER = 2;

std::string origin_prefix() { return std::string(ORIGIN) + "/"; }

// The longest call number that the page's transport sends (its numbers stay
// below 2^53).
constexpr std::size_t MAX_CALL_NUMBER_DIGITS = 16;

// Splits a posted call "<call number>:<call>". False for a post without a
// number, which has no reply to go to.
bool split_call(std::string_view text, std::string_view& number, std::string_view& call) {
    std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > MAX_CALL_NUMBER_DIGITS) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    number = text.substr(0, colon);
    call = text.substr(colon + 1);
    return true;
}

// A script that runs only in the top document of a page of the program's
// origin: the injected scripts reach no other page or frame.
std::string own_origin_only(std::string_view source) {
    std::string script = "if (window === window.top && window.location.origin === \"";
    script += ORIGIN;
    script += "\") {\n";
    script += source;
    script += "}\n";
    return script;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        default: return "Internal Server Error";
    }
}

}  // namespace

bool is_own_uri(std::string_view uri) {
    const std::string prefix = origin_prefix();
    return uri.substr(0, prefix.size()) == prefix || uri == ORIGIN;
}

// ---- the shell --------------------------------------------------------------------

namespace {

class WindowsShell;

// One window of the shell; it keeps its place in the shell's map while the
// shell lives, with no handle once it is closed.
struct Window {
    WindowsShell* shell = nullptr;
    WindowConfig config;
    HWND hwnd = nullptr;
    std::unique_ptr<WebView> view;
    // The web view being made, if one is. Each attempt to make one has its
    // number (the first is the start's); what an attempt that is not the
    // current one reports goes nowhere.
    std::unique_ptr<WebViewHost::Attempt> making;
    std::uint64_t attempt = 0;
    // When a lost page or web view comes back: one rule for both.
    ComebackRule comeback;
    // The window's page (of the program's origin, no error page) has come
    // into its current web view: a lost one is loaded again from then on
    // (before, there is nothing to load again, and it is asked for by its
    // address).
    bool page_came_in = false;
    // The view is hidden while the window is minimized.
    bool view_hidden = false;
    // A new document starts a new generation: replies to an earlier page
    // are dropped.
    std::uint64_t generation = 0;
    Theme theme = Theme::System;
    // The scale of the monitor the window is on, as the system last said.
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    HICON big_icon = nullptr;
    HICON small_icon = nullptr;

    ~Window() {
        if (big_icon) ::DestroyIcon(big_icon);
        if (small_icon) ::DestroyIcon(small_icon);
    }
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK loop_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

void register_window_classes() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        // The window paints its own background, in its theme's colour.
        wc.hbrBackground = nullptr;
        wc.lpszClassName = WINDOW_CLASS;
        ::RegisterClassExW(&wc);
        WNDCLASSEXW loop{};
        loop.cbSize = sizeof loop;
        loop.lpfnWndProc = loop_window_proc;
        loop.hInstance = ::GetModuleHandleW(nullptr);
        loop.lpszClassName = LOOP_WINDOW_CLASS;
        ::RegisterClassExW(&loop);
    });
}

class WindowsShell final : public DesktopBackend, public std::enable_shared_from_this<WindowsShell> {
public:
    WindowsShell(const ShellBuilder::Settings& settings, AppContext context, std::unique_ptr<SingleInstance> guard,
                 std::optional<UpdaterSettings> updater, std::unique_ptr<WebViewHost> host,
                 std::filesystem::path user_data)
        : settings_(settings),
          context_(std::move(context)),
          guard_(std::move(guard)),
          updater_(std::move(updater)),
          host_(std::move(host)),
          user_data_(std::move(user_data)) {}

    ~WindowsShell() override {
        // run() closes the windows as it ends; a window of a shell that never
        // ran its loop to the end no longer reaches it.
        for (auto& [label, w] : windows_) {
            if (w->hwnd) ::SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, 0);
        }
    }

    void listen_for_second_starts();

    int run() override;

    void emit(std::string_view event, std::string payload_json) override;
    void apply_window_theme(Theme theme) override;
    void open_url(const std::string& url) override;
    std::optional<UpdaterSettings> updater() const override { return updater_; }
    // Closes the windows on the event-loop thread, which ends the loop; run()
    // then returns `code`. The calling thread is held until the process ends.
    [[noreturn]] void exit_process(int code) override;

    bool has_window(std::string_view label) override { return find(label) != nullptr; }
    bool set_window_theme(std::string_view label, Theme theme) override;
    bool unminimize_window(std::string_view label) override;
    bool show_window(std::string_view label) override;
    bool focus_window(std::string_view label) override;

    // Runs fn on the event-loop thread (later, never inline). What is posted
    // before the loop runs waits for it; what is posted after it ended, or
    // has not run when it ends, is never run (and is destroyed).
    void post(std::function<void()> fn);
    void run_posted();
    // Runs fn on the event-loop thread, outside the web view's handlers, and
    // waits for it; its error is thrown here. Once the loop has ended, on a
    // thread of its own. Either way in a single-threaded apartment, as the
    // system's shell calls want it: they may show a dialog of their own.
    void run_in_apartment(const std::function<void()>& fn);

    LRESULT window_message(HWND hwnd, Window& w, UINT msg, WPARAM wp, LPARAM lp);

private:
    bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_.load(); }
    Window* find(std::string_view label) {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() || it->second->hwnd == nullptr ? nullptr : it->second.get();
    }

    void loop_ready();
    void create_window(const WindowConfig& cfg);
    void show_and_start(Window& w);
    void make_view(Window& w);
    void view_created(const std::string& label, std::uint64_t attempt, std::unique_ptr<WebView> view);
    void view_failed(const std::string& label, std::uint64_t attempt, const Error& e);
    std::chrono::milliseconds lost(Window& w, const std::string& what);
    void page_process_lost(Window& w, const std::string& reason);
    void load_page(Window& w);
    void load_page_after(Window& w, std::chrono::milliseconds pause);
    void view_lost(Window& w, const std::string& what);
    void remake_view(Window& w, std::chrono::milliseconds pause);
    void setup_failed(const std::string& text);
    void close_all_windows();
    void window_destroyed(Window& w);
    void apply_look(Window& w);

    void page_replaced(Window& w);
    void page_message(const std::string& label, std::uint64_t generation, const std::string& text,
                      const std::string& source);
    Responder make_responder(const Window& w, std::string number);
    void send_reply(const std::string& label, std::uint64_t generation, const std::string& text);
    void deliver(const EventDelivery& delivery);
    WebResource serve(const std::string& uri) const;

    ShellBuilder::Settings settings_;
    AppContext context_;
    std::unique_ptr<SingleInstance> guard_;
    std::optional<UpdaterSettings> updater_;
    std::unique_ptr<WebViewHost> host_;
    std::filesystem::path user_data_;

    // Used on the event-loop thread only.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    EventListeners listeners_{[this](const EventDelivery& d) { deliver(d); }};
    std::optional<int> exit_code_;
    int failure_ = 0;
    bool loop_ended_ = false;

    std::atomic<std::thread::id> loop_thread_{};
    std::mutex post_mutex_;
    std::deque<std::function<void()>> posted_;
    HWND loop_window_ = nullptr;
    bool wake_pending_ = false;
    bool loop_gone_ = false;
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
        auto* w = static_cast<Window*>(create->lpCreateParams);
        w->hwnd = hwnd;
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
    }
    auto* w = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (w == nullptr || w->shell == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return w->shell->window_message(hwnd, *w, msg, wp, lp);
}

LRESULT CALLBACK loop_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_RUN_POSTED) {
        if (auto* shell = reinterpret_cast<WindowsShell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
            shell->run_posted();
        }
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- the event loop ------------------------------------------------------------------

void WindowsShell::post(std::function<void()> fn) {
    std::lock_guard lock(post_mutex_);
    if (loop_gone_) return;
    posted_.push_back(std::move(fn));
    if (loop_window_ != nullptr && !wake_pending_) {
        wake_pending_ = ::PostMessageW(loop_window_, WM_RUN_POSTED, 0, 0) != FALSE;
    }
}

void WindowsShell::run_posted() {
    std::deque<std::function<void()>> now;
    {
        std::lock_guard lock(post_mutex_);
        now.swap(posted_);
        wake_pending_ = false;
    }
    for (auto& fn : now) fn();
}

void WindowsShell::run_in_apartment(const std::function<void()>& fn) {
    if (on_loop_thread()) {
        fn();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    post([&fn, done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    try {
        ran.get();
        return;
    } catch (const std::future_error&) {
        // The loop ended before it came to it.
    }
    std::exception_ptr failure;
    std::thread([&fn, &failure] {
        HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        if (SUCCEEDED(com)) ::CoUninitialize();
    }).join();
    if (failure) std::rethrow_exception(failure);
}

int WindowsShell::run() {
    loop_thread_ = std::this_thread::get_id();
    // The web view wants its thread in a single-threaded apartment.
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    register_window_classes();
    HWND loop_window = ::CreateWindowExW(0, LOOP_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         ::GetModuleHandleW(nullptr), nullptr);
    if (loop_window == nullptr) {
        std::cerr << "Failed to setup app: " << Error("cannot start the event loop", win::last_error()).full()
                  << std::endl;
        if (SUCCEEDED(com)) ::CoUninitialize();
        return 101;
    }
    ::SetWindowLongPtrW(loop_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
        std::lock_guard lock(post_mutex_);
        loop_window_ = loop_window;
    }
    std::weak_ptr<WindowsShell> weak = weak_from_this();
    post([weak] {
        if (auto sh = weak.lock()) sh->loop_ready();
    });

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }

    loop_ended_ = true;
    close_all_windows();
    // What was posted and not run is never run: a thread that waits for it
    // learns so as it goes.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(post_mutex_);
        loop_window_ = nullptr;
        loop_gone_ = true;
        dropped.swap(posted_);
    }
    dropped.clear();
    ::DestroyWindow(loop_window);
    if (SUCCEEDED(com)) ::CoUninitialize();
    return exit_code_.value_or(failure_);
}

// The loop is ready: the windows are made, the setup hook gives them their
// look (the stored theme) before they are first drawn, and then they are
// shown and get their web views.
void WindowsShell::loop_ready() {
    try {
        for (const WindowConfig& cfg : context_.config.windows) create_window(cfg);
    } catch (const std::exception& e) {
        setup_failed(e.what());
        return;
    }
    if (settings_.setup) settings_.setup(*this);
    for (auto& [label, w] : windows_) {
        if (w->hwnd) show_and_start(*w);
    }
}

void WindowsShell::setup_failed(const std::string& text) {
    if (failure_ != 0 || loop_ended_) return;
    std::cerr << "Failed to setup app: " << text << std::endl;
    failure_ = 101;
    close_all_windows();
    ::PostQuitMessage(0);
}

void WindowsShell::close_all_windows() {
    std::vector<HWND> open;
    for (auto& [label, w] : windows_) {
        if (w->hwnd) open.push_back(w->hwnd);
    }
    for (HWND hwnd : open) ::DestroyWindow(hwnd);
}

// ---- windows --------------------------------------------------------------------------

void WindowsShell::create_window(const WindowConfig& cfg) {
    auto owned = std::make_unique<Window>();
    Window& w = *owned;
    w.shell = this;
    w.config = cfg;
    // Made hidden, where the system places new windows, and then given its
    // size at the scale of the monitor it is on.
    HWND hwnd = ::CreateWindowExW(WINDOW_EX_STYLE, WINDOW_CLASS, win::widen(cfg.title).c_str(), WINDOW_STYLE,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), &w);
    if (hwnd == nullptr) throw Error("cannot create the window " + cfg.label, win::last_error());
    windows_[cfg.label] = std::move(owned);
    listeners_.add_window(cfg.label);

    UINT dpi = ::GetDpiForWindow(hwnd);
    w.dpi = dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
    SIZE size = window_size_for_client(cfg.width, cfg.height, w.dpi);
    ::SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // The application icon at the system's sizes; none when it cannot load.
    int big = ::GetSystemMetrics(SM_CXICON);
    int small = ::GetSystemMetrics(SM_CXSMICON);
    w.big_icon = load_app_icon(::GetModuleHandleW(nullptr), big > 0 ? big : 32);
    w.small_icon = load_app_icon(::GetModuleHandleW(nullptr), small > 0 ? small : 16);
    if (w.big_icon) ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(w.big_icon));
    if (w.small_icon) ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(w.small_icon));
    apply_look(w);
}

void WindowsShell::show_and_start(Window& w) {
    ::ShowWindow(w.hwnd, SW_SHOWNORMAL);
    ::SetForegroundWindow(w.hwnd);
    make_view(w);
}

// Asks for the window's web view: in the shown window, in the window's look,
// with the transport and (with the opener) the link-click script on every
// page of the program's origin.
void WindowsShell::make_view(Window& w) {
    if (w.making || w.view) return;
    const std::uint64_t attempt = ++w.attempt;

    std::weak_ptr<WindowsShell> weak = weak_from_this();
    const std::string label = w.config.label;
    // What the web view reports; it may outlive the shell and the window,
    // and a view that was given up may still report something: only the
    // view of the window's current attempt, made or being made, is heard.
    auto on_window = [weak, label, attempt](auto fn) {
        return [weak, label, attempt, fn](auto&&... args) {
            if (auto sh = weak.lock()) {
                Window* w = sh->find(label);
                if (w != nullptr && w->attempt == attempt && (w->view || w->making)) {
                    fn(*sh, *w, std::forward<decltype(args)>(args)...);
                }
            }
        };
    };
    WebViewEvents events;
    // A call is taken once the web view's handler has returned: what it
    // starts may show a dialog of the system's, which must not run inside
    // the web view's events. The page that posted it is the one now shown.
    events.message = on_window([](WindowsShell& sh, Window& w, const std::string& text, const std::string& source) {
        std::weak_ptr<WindowsShell> weak = sh.weak_from_this();
        sh.post([weak, label = w.config.label, generation = w.generation, text, source] {
            if (auto sh = weak.lock()) sh->page_message(label, generation, text, source);
        });
    });
    events.resource = [weak](const std::string& uri) {
        auto sh = weak.lock();
        return sh ? sh->serve(uri) : WebResource{404, reason_phrase(404), {}, {}};
    };
    // The page stays on the program's origin, in its one window.
    events.navigation_starting = [](const std::string& uri) { return is_own_uri(uri); };
    events.new_window = [](const std::string&) { return false; };
    events.page_replaced = on_window([](WindowsShell& sh, Window& w, const std::string& uri, bool error_page) {
        sh.page_replaced(w);
        if (!error_page && is_own_uri(uri)) w.page_came_in = true;
    });
    events.page_process_gone =
        on_window([](WindowsShell& sh, Window& w, const std::string& reason) { sh.page_process_lost(w, reason); });
    events.view_gone = on_window([](WindowsShell& sh, Window& w, const std::string& reason) {
        sh.view_lost(w, "the browser process ended (" + reason + ")");
    });

    WebViewStart start;
    start.user_data = user_data_;
    start.origin = ORIGIN;
    start.document_scripts.push_back(own_origin_only(transport_script(TRANSPORT_CHANNEL)));
    if (settings_.opener) start.document_scripts.push_back(own_origin_only(LINK_CLICK_SCRIPT));
    start.background = window_background(uses_dark_look(w.theme));
    start.after_handler = [weak](std::function<void()> fn) {
        if (auto sh = weak.lock()) sh->post(std::move(fn));
    };

    w.making = host_->create(
        w.hwnd, std::move(start), std::move(events),
        [weak, label, attempt](std::unique_ptr<WebView> view) {
            if (auto sh = weak.lock()) sh->view_created(label, attempt, std::move(view));
        },
        [weak, label, attempt](const Error& e) {
            if (auto sh = weak.lock()) sh->view_failed(label, attempt, e);
        });
}

// The web view is there: it fills the window and takes the page, with the
// window's theme from its first document on.
void WindowsShell::view_created(const std::string& label, std::uint64_t attempt, std::unique_ptr<WebView> view) {
    Window* w = find(label);
    if (w == nullptr || w->attempt != attempt || !w->making || !view) {
        // A view of an attempt that was given up (or of a window that is
        // gone) is closed, once the handler that handed it over has returned.
        if (view) post([gone = std::shared_ptr<WebView>(std::move(view))] {});
        return;
    }
    w->making.reset();
    w->view = std::move(view);
    RECT client{};
    ::GetClientRect(w->hwnd, &client);
    w->view->set_bounds(client);
    // (The theme may have changed while the view was being made.)
    w->view->set_background(window_background(uses_dark_look(w->theme)));
    w->view->set_color_scheme(w->theme);
    w->view_hidden = ::IsIconic(w->hwnd) != FALSE;
    w->view->set_visible(!w->view_hidden);
    w->page_came_in = false;
    load_page(*w);
    if (::GetFocus() == w->hwnd) w->view->focus();
}

// The window's first web view cannot be made: the start fails, once the web
// view's handler that said so has returned. A later one (in place of a lost
// one) is tried again, as the comeback rule says.
void WindowsShell::view_failed(const std::string& label, std::uint64_t attempt, const Error& e) {
    Window* w = find(label);
    // Nothing is wanted of a window that is gone, nor of an attempt given up.
    if (w == nullptr || w->attempt != attempt || !w->making) return;
    w->making.reset();
    if (attempt == 1) {
        std::weak_ptr<WindowsShell> weak = weak_from_this();
        post([weak, text = Error("cannot create the web view of the window " + label, e).full()] {
            if (auto sh = weak.lock()) sh->setup_failed(text);
        });
        return;
    }
    remake_view(*w, lost(*w, "the web view could not be made again: " + e.full()));
}

// The window lost its page or its web view (`what` says how): the pause
// before it comes back, as the window's comeback rule gives it, said on
// standard error.
std::chrono::milliseconds WindowsShell::lost(Window& w, const std::string& what) {
    const std::chrono::milliseconds pause = w.comeback.lost();
    std::cerr << comeback_line(w.config.label, what, pause) << std::endl;
    return pause;
}

// The process that ran the window's page ended: the page is loaded again, as
// a new page, after the web view's handler has returned, and after a pause
// while it keeps ending. A view still being made has no page yet: its first
// navigation brings one.
void WindowsShell::page_process_lost(Window& w, const std::string& reason) {
    if (!w.view) return;
    page_replaced(w);
    load_page_after(w, lost(w, "the page's process ended (" + reason + ")"));
}

// Loads the window's page into its view: again, once it has come in, else by
// its address. A load that the web view refuses is one more loss: it is
// tried again as the comeback rule says.
void WindowsShell::load_page(Window& w) {
    if (!w.view) return;
    try {
        if (w.page_came_in) {
            w.view->reload();
        } else {
            w.view->navigate(origin_prefix() + w.config.url);
        }
    } catch (const Error& e) {
        load_page_after(w, lost(w, "the page could not be loaded: " + e.full()));
    }
}

// Loads the window's page after `pause` (at once: once the handler that is
// running has returned), unless its view is gone by then.
void WindowsShell::load_page_after(Window& w, std::chrono::milliseconds pause) {
    if (pause > std::chrono::milliseconds::zero()) {
        ::SetTimer(w.hwnd, LOAD_PAGE_TIMER, static_cast<UINT>(pause.count()), nullptr);
        return;
    }
    std::weak_ptr<WindowsShell> weak = weak_from_this();
    post([weak, label = w.config.label, attempt = w.attempt] {
        if (auto sh = weak.lock()) {
            Window* w = sh->find(label);
            if (w != nullptr && w->attempt == attempt) sh->load_page(*w);
        }
    });
}

// The window's web view is gone for good (its browser ended), also one still
// being made. Nothing more goes to it, and the answers to its page are
// dropped. A new one takes its place, as the comeback rule says, so that a
// browser that cannot run is not started over and over.
void WindowsShell::view_lost(Window& w, const std::string& what) {
    if (w.view) {
        // Released once the web view's handler that said so has returned.
        post([gone = std::shared_ptr<WebView>(std::move(w.view))] {});
    }
    // An attempt still running is given up: whatever it reports later goes
    // nowhere, and what it made is closed.
    w.making.reset();
    ::KillTimer(w.hwnd, LOAD_PAGE_TIMER);
    page_replaced(w);
    remake_view(w, lost(w, what));
}

// A new web view for the window, after `pause` (at once: once the handler
// that is running has returned).
void WindowsShell::remake_view(Window& w, std::chrono::milliseconds pause) {
    if (pause > std::chrono::milliseconds::zero()) {
        ::SetTimer(w.hwnd, REMAKE_VIEW_TIMER, static_cast<UINT>(pause.count()), nullptr);
        return;
    }
    std::weak_ptr<WindowsShell> weak = weak_from_this();
    post([weak, label = w.config.label] {
        if (auto sh = weak.lock()) {
            if (Window* w = sh->find(label)) sh->make_view(*w);
        }
    });
}

void WindowsShell::window_destroyed(Window& w) {
    // The web view goes with its window, and one being made is given up.
    w.making.reset();
    w.view.reset();
    w.hwnd = nullptr;
    listeners_.window_closed(w.config.label);
    for (auto& [label, other] : windows_) {
        if (other->hwnd) return;
    }
    if (!loop_ended_) ::PostQuitMessage(0);
}

// The window's title bar, its background and its web view's background, in
// its theme: "system" follows the system's app mode.
void WindowsShell::apply_look(Window& w) {
    const bool dark = uses_dark_look(w.theme);
    (void)set_dark_title_bar(w.hwnd, dark);
    ::InvalidateRect(w.hwnd, nullptr, TRUE);
    if (w.view) w.view->set_background(window_background(dark));
}

LRESULT WindowsShell::window_message(HWND hwnd, Window& w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_GETMINMAXINFO: {
            // Never smaller than the configured minimum at the window's scale.
            SIZE min = window_size_for_client(w.config.min_width, w.config.min_height, w.dpi);
            auto* info = reinterpret_cast<MINMAXINFO*>(lp);
            info->ptMinTrackSize.x = min.cx;
            info->ptMinTrackSize.y = min.cy;
            return 0;
        }
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: the system proposes the
            // place and size that keep the window's logical size.
            w.dpi = HIWORD(wp);
            const auto* proposed = reinterpret_cast<const RECT*>(lp);
            ::SetWindowPos(hwnd, nullptr, proposed->left, proposed->top, proposed->right - proposed->left,
                           proposed->bottom - proposed->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (w.view) {
                // A minimized window's view is hidden, as WebView2 advises.
                const bool minimized = wp == SIZE_MINIMIZED;
                if (minimized != w.view_hidden) {
                    w.view_hidden = minimized;
                    w.view->set_visible(!minimized);
                }
                if (!minimized) {
                    RECT client{};
                    ::GetClientRect(hwnd, &client);
                    w.view->set_bounds(client);
                }
            }
            return 0;
        case WM_MOVE:
            if (w.view) w.view->parent_moved();
            return 0;
        case WM_ERASEBKGND: {
            // Where the page has not drawn yet, the window shows its theme's
            // background, never a white flash in a dark window.
            RECT client{};
            ::GetClientRect(hwnd, &client);
            HBRUSH brush = ::CreateSolidBrush(window_background(uses_dark_look(w.theme)));
            ::FillRect(reinterpret_cast<HDC>(wp), &client, brush);
            ::DeleteObject(brush);
            return 1;
        }
        case WM_TIMER:
            if (wp == REMAKE_VIEW_TIMER) {
                ::KillTimer(hwnd, REMAKE_VIEW_TIMER);
                make_view(w);
                return 0;
            }
            if (wp == LOAD_PAGE_TIMER) {
                ::KillTimer(hwnd, LOAD_PAGE_TIMER);
                load_page(w);
                return 0;
            }
            break;
        case WM_SETFOCUS:
            if (w.view) w.view->focus();
            return 0;
        case WM_SETTINGCHANGE:
            // The user chose another app mode: a window that follows the
            // system follows it.
            if (lp != 0 && std::wcscmp(reinterpret_cast<const wchar_t*>(lp), L"ImmersiveColorSet") == 0 &&
                w.theme == Theme::System) {
                apply_look(w);
            }
            break;
        case WM_DESTROY: window_destroyed(w); return 0;
        case WM_NCDESTROY: ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0); break;
        default: break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- page calls -------------------------------------------------------------------------

void WindowsShell::page_replaced(Window& w) {
    ++w.generation;
    listeners_.page_replaced(w.config.label);
}

void WindowsShell::page_message(const std::string& label, std::uint64_t generation, const std::string& text,
                                const std::string& source) {
    Window* w = find(label);
    // The page that posted it has since been replaced: its call is dropped.
    if (w == nullptr || w->generation != generation) return;
    std::string_view number;
    std::string_view call;
    if (!split_call(text, number, call)) return;
    Responder responder = make_responder(*w, std::string(number));
    PageMessage msg;
    std::string refused;
    if (!read_page_call(call, is_own_uri(source), msg, refused)) {
        send_answer(responder.reject, refused);
        return;
    }
    route_page_call(PageCallRoutes{context_.permissions, listeners_, settings_.invoke, settings_.shell_commands,
                                   shared_from_this()},
                    label, std::move(msg), responder);
}

// The responder of one call of the page now in window `w`: its one answer
// goes to that page as "<call number>:R<json>" (resolved) or
// "<call number>:E<text>" (rejected), on the event-loop thread.
Responder WindowsShell::make_responder(const Window& w, std::string number) {
    struct Pending {
        std::weak_ptr<WindowsShell> shell;
        std::string label;
        std::uint64_t generation = 0;
        std::string number;
        std::atomic<bool> answered{false};
    };
    auto p = std::make_shared<Pending>();
    p->shell = weak_from_this();
    p->label = w.config.label;
    p->generation = w.generation;
    p->number = std::move(number);
    auto answer = [p](char kind, std::string text) {
        if (p->answered.exchange(true)) return;
        auto sh = p->shell.lock();
        if (!sh) return;
        sh->post([p, reply = p->number + ":" + kind + text] {
            if (auto sh = p->shell.lock()) sh->send_reply(p->label, p->generation, reply);
        });
    };
    return Responder{
        [answer](std::string json) { answer('R', std::move(json)); },
        [answer](std::string text) { answer('E', std::move(text)); },
    };
}

void WindowsShell::send_reply(const std::string& label, std::uint64_t generation, const std::string& text) {
    Window* w = find(label);
    // The page that asked has since been replaced: the answer is dropped.
    if (w == nullptr || !w->view || w->generation != generation) return;
    w->view->post_message(text);
}

void WindowsShell::deliver(const EventDelivery& delivery) {
    Window* w = find(delivery.window);
    if (w == nullptr || !w->view) return;
    w->view->execute_script(delivery_script(delivery));
}

// ---- the page's files -----------------------------------------------------------------

// The same answers as the Linux window gives: the status and the content
// type, texts marked as UTF-8.
WebResource WindowsShell::serve(const std::string& uri) const {
    if (!is_own_uri(uri)) return WebResource{404, reason_phrase(404), {}, {}};
    std::string_view path = std::string_view(uri).substr(std::strlen(ORIGIN));
    path = path.substr(0, path.find_first_of("?#"));
    AssetResponse res = resolve_asset_request(context_.assets, path.empty() ? "/" : path);
    return WebResource{res.status, reason_phrase(res.status), "Content-Type: " + served_content_type(res),
                       std::move(res.body)};
}

// ---- the Shell --------------------------------------------------------------------------

void WindowsShell::emit(std::string_view event, std::string payload_json) {
    // Check the payload once here, so a page never receives broken script.
    Json parsed = Json::parse(payload_json, nullptr, false);
    if (parsed.is_discarded()) return;
    std::weak_ptr<WindowsShell> weak = weak_from_this();
    post([weak, event = std::string(event), payload = std::move(payload_json)] {
        if (auto sh = weak.lock()) sh->listeners_.emit(event, payload);
    });
}

void WindowsShell::apply_window_theme(Theme theme) {
    std::weak_ptr<WindowsShell> weak = weak_from_this();
    auto apply = [weak, theme] {
        if (auto sh = weak.lock()) sh->settings_.apply_theme(*sh, theme);
    };
    if (on_loop_thread()) {
        apply();
    } else {
        post(apply);
    }
}

void WindowsShell::open_url(const std::string& url) {
    run_in_apartment([&] { open_url_in_opener_scope(context_.permissions, url); });
}

void WindowsShell::exit_process(int code) {
    // The same road as closing the last window: the windows go, the loop
    // ends, run() returns and the start-up code ends the process.
    auto close = [](WindowsShell& sh, int code) {
        if (!sh.exit_code_) sh.exit_code_ = code;
        sh.close_all_windows();
        if (!sh.loop_ended_) ::PostQuitMessage(0);
    };
    if (on_loop_thread()) {
        // On the event-loop thread itself the loop cannot be waited for.
        close(*this, code);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> loop_took_it = taken->get_future();
    std::weak_ptr<WindowsShell> weak = weak_from_this();
    post([weak, code, close, taken] {
        if (auto sh = weak.lock()) close(*sh, code);
        taken->set_value();
    });
    // Once the loop has it, the process ends as run() returns. Should the
    // loop not come round to it, the process still ends.
    if (loop_took_it.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

bool WindowsShell::set_window_theme(std::string_view label, Theme theme) {
    Window* w = find(label);
    if (w == nullptr) return false;
    // The title bar, and the page's prefers-color-scheme; "system" follows
    // the system's app mode.
    w->theme = theme;
    apply_look(*w);
    if (w->view) w->view->set_color_scheme(theme);
    return true;
}

bool WindowsShell::unminimize_window(std::string_view label) {
    Window* w = find(label);
    if (w == nullptr) return false;
    if (::IsIconic(w->hwnd)) ::ShowWindow(w->hwnd, SW_RESTORE);
    return true;
}

bool WindowsShell::show_window(std::string_view label) {
    Window* w = find(label);
    if (w == nullptr) return false;
    ::ShowWindow(w->hwnd, SW_SHOW);
    return true;
}

bool WindowsShell::focus_window(std::string_view label) {
    Window* w = find(label);
    if (w == nullptr) return false;
    // The system may refuse to bring a window to the front (it then flashes
    // its task bar button instead).
    return ::SetForegroundWindow(w->hwnd) != FALSE;
}

// Later starts reach the guard's callback on the event-loop thread.
void WindowsShell::listen_for_second_starts() {
    if (!guard_ || !settings_.on_second_start) return;
    std::weak_ptr<WindowsShell> weak = weak_from_this();
    guard_->listen([weak](ForwardedStart s) {
        auto sh = weak.lock();
        if (!sh) return;
        sh->post([weak, s = std::move(s)]() mutable {
            if (auto sh = weak.lock()) sh->settings_.on_second_start(*sh, std::move(s.args), std::move(s.cwd));
        });
    });
}

}  // namespace

std::shared_ptr<DesktopBackend> build_window_shell(const ShellBuilder::Settings& settings, AppContext context,
                                                   std::unique_ptr<SingleInstance> guard,
                                                   std::optional<UpdaterSettings> updater,
                                                   std::unique_ptr<WebViewHost> host) {
    // The web view's profile belongs to this program and persists between
    // runs: in its own folder, named by its identifier, beside its data
    // folder.
    std::filesystem::path user_data = native_join(local_data_root(), context.config.identifier);
    auto shell = std::make_shared<WindowsShell>(settings, std::move(context), std::move(guard), std::move(updater),
                                                std::move(host), std::move(user_data));
    shell->listen_for_second_starts();
    return shell;
}

}  // namespace qsp::win32
