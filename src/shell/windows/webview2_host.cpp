// The WebView2 web view. Every operation here is one or two calls into
// WebView2, and every event is handed to the window as it comes; what to do
// with it is the window's (win_shell.cpp). The SDK's header gives the
// interfaces; its completion and event handlers are small COM objects of our
// own around a function.
#include "shell/windows/webview2_host.hpp"

#include <WebView2.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/paths.hpp"
#include "platform/update_installer.hpp"
#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"

namespace qsp::win32 {

namespace {

// One reference to a COM object, released when it goes.
template <class T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference that the caller holds.
    explicit ComRef(T* p) : p_(p) {}
    ComRef(const ComRef& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComRef() { reset(); }

    // A reference of its own to an object that someone else holds.
    static ComRef share(T* p) {
        if (p) p->AddRef();
        return ComRef(p);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The place for a call to put a new reference in.
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }

private:
    T* p_ = nullptr;
};

// A completion or event handler of WebView2 around a function. A function
// that throws fails the call: nothing is thrown back into WebView2.
template <class Interface, class... Args>
class Handler final : public Interface {
public:
    using Fn = std::function<HRESULT(Args...)>;

    static ComRef<Interface> make(const IID& iid, Fn fn) { return ComRef<Interface>(new Handler(iid, std::move(fn))); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return fn_(args...);
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    Handler(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}

    const IID iid_;
    std::atomic<ULONG> refs_{1};
    Fn fn_;
};

using EnvironmentCompleted =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using MessageReceived =
    Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ResourceRequested =
    Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting =
    Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested =
    Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ContentLoading =
    Handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using ProcessFailed =
    Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using BrowserExited = Handler<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                              ICoreWebView2BrowserProcessExitedEventArgs*>;

using CreateEnvironmentFn = decltype(&CreateCoreWebView2EnvironmentWithOptions);
using BrowserVersionFn = decltype(&GetAvailableCoreWebView2BrowserVersionString);

// "<context>: <system message> (HRESULT 0x80070002)".
Error hresult_error(const std::string& context, HRESULT hr) {
    char code[32];
    std::snprintf(code, sizeof code, " (HRESULT 0x%08lX)", static_cast<unsigned long>(hr));
    std::string text = win::os_error(static_cast<unsigned long>(hr)).message();
    text = text.substr(0, text.rfind(" (os error ")) + code;
    return Error(context, Error(text));
}

void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) throw hresult_error(what, hr);
}

// A text that WebView2 handed over, released.
std::string take_text(LPWSTR text) {
    if (text == nullptr) return {};
    std::string out = win::narrow(text);
    ::CoTaskMemFree(text);
    return out;
}

COREWEBVIEW2_PREFERRED_COLOR_SCHEME color_scheme(Theme theme) {
    switch (theme) {
        case Theme::Light: return COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT;
        case Theme::Dark: return COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK;
        case Theme::System: break;
    }
    return COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO;
}

// The answer to a request that cannot be served.
WebResource server_error() { return WebResource{500, "Internal Server Error", {}, {}}; }

// The background of a view, opaque.
COREWEBVIEW2_COLOR view_color(COLORREF color) {
    return COREWEBVIEW2_COLOR{255, GetRValue(color), GetGValue(color), GetBValue(color)};
}

// Why a process of the browser ended, as WebView2 says it.
std::string failure_reason(ICoreWebView2ProcessFailedEventArgs* args) {
    ComRef<ICoreWebView2ProcessFailedEventArgs2> args2;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
    if (FAILED(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs2, reinterpret_cast<void**>(args2.put()))) ||
        !args2 || FAILED(args2->get_Reason(&reason))) {
        return "no reason given";
    }
    switch (reason) {
        case COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED: return "unexpected";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE: return "unresponsive";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED: return "terminated";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED: return "crashed";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED: return "launch failed";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY: return "out of memory";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_PROFILE_DELETED: return "profile deleted";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_NORMAL_EXIT: return "normal exit";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_ABNORMAL_EXIT: return "abnormal exit";
        case COREWEBVIEW2_PROCESS_FAILED_REASON_INTEGRITY_FAILURE: return "integrity failure";
    }
    return "no reason given";
}

// Why the browser process ended, as BrowserProcessExited says it: the words
// of failure_reason() (a browser that failed is the "unexpected" end that
// ProcessFailed reports for it).
std::string exit_reason(ICoreWebView2BrowserProcessExitedEventArgs* args) {
    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind{};
    if (args == nullptr || FAILED(args->get_BrowserProcessExitKind(&kind))) return "no reason given";
    switch (kind) {
        case COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL: return "normal exit";
        case COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED: return "unexpected";
    }
    return "no reason given";
}

// A controller that is closed when its owner goes. Work that lets a
// controller go holds it in one: the controller is closed exactly once,
// whether that work runs or is dropped with the loop's queue.
class ClosingController {
public:
    explicit ClosingController(ComRef<ICoreWebView2Controller> controller) : controller_(std::move(controller)) {}
    ClosingController(const ClosingController&) = delete;
    ClosingController& operator=(const ClosingController&) = delete;
    ~ClosingController() {
        if (controller_) controller_->Close();
    }

private:
    ComRef<ICoreWebView2Controller> controller_;
};

class WebView2View final : public WebView {
public:
    WebView2View(ComRef<ICoreWebView2Environment> environment, ComRef<ICoreWebView2Controller> controller,
                 const WebViewStart& start, WebViewEvents events)
        : environment_(std::move(environment)),
          controller_(std::move(controller)),
          events_(std::make_shared<WebViewEvents>(std::move(events))) {
        // First of all, before anything is drawn: the view is never white
        // in a dark window.
        set_background(start.background);
        check(controller_->get_CoreWebView2(view_.put()), "cannot reach the web view");
        configure();
        listen(start.origin);
    }

    ~WebView2View() override { controller_->Close(); }

    // Adds the scripts that run at the start of every document. WebView2
    // takes them asynchronously: `done` is called later, once it has taken
    // all of them, or with the first failure. A call that WebView2 refuses at
    // once is thrown instead, and `done` is not called.
    void add_document_scripts(const std::vector<std::string>& scripts, std::function<void(const Error*)> done) {
        struct Waiting {
            std::size_t left = 0;
            bool ended = false;
            std::function<void(const Error*)> done;
        };
        auto waiting = std::make_shared<Waiting>();
        waiting->left = scripts.size();
        waiting->done = std::move(done);
        for (const std::string& script : scripts) {
            auto added = ScriptAdded::make(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                           [waiting](HRESULT result, LPCWSTR) {
                                               if (waiting->ended) return S_OK;
                                               if (FAILED(result)) {
                                                   waiting->ended = true;
                                                   Error e = hresult_error(SCRIPTS_FAILED, result);
                                                   waiting->done(&e);
                                               } else if (--waiting->left == 0) {
                                                   waiting->ended = true;
                                                   waiting->done(nullptr);
                                               }
                                               return S_OK;
                                           });
            HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(win::widen(script).c_str(), added.get());
            if (FAILED(hr)) {
                waiting->ended = true;
                throw hresult_error(SCRIPTS_FAILED, hr);
            }
        }
        if (scripts.empty()) waiting->done(nullptr);
    }

    void set_bounds(const RECT& bounds) override { controller_->put_Bounds(bounds); }
    void set_visible(bool visible) override { controller_->put_IsVisible(visible ? TRUE : FALSE); }
    void parent_moved() override { controller_->NotifyParentWindowPositionChanged(); }
    void navigate(const std::string& url) override {
        check(view_->Navigate(win::widen(url).c_str()), "cannot go to the page's address");
    }
    void reload() override { check(view_->Reload(), "cannot load the page again"); }
    void post_message(const std::string& text) override { view_->PostWebMessageAsString(win::widen(text).c_str()); }
    void execute_script(const std::string& source) override {
        view_->ExecuteScript(win::widen(source).c_str(), nullptr);
    }
    void set_color_scheme(Theme theme) override {
        ComRef<ICoreWebView2_13> view13;
        ComRef<ICoreWebView2Profile> profile;
        if (FAILED(view_->QueryInterface(IID_ICoreWebView2_13, reinterpret_cast<void**>(view13.put())))) return;
        if (FAILED(view13->get_Profile(profile.put())) || !profile) return;
        profile->put_PreferredColorScheme(color_scheme(theme));
    }
    void set_background(COLORREF color) override {
        ComRef<ICoreWebView2Controller2> controller2;
        if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                                  reinterpret_cast<void**>(controller2.put())))) {
            controller2->put_DefaultBackgroundColor(view_color(color));
        }
    }
    void focus() override { controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC); }

private:
    static constexpr const char* SCRIPTS_FAILED = "cannot add the page's scripts to the web view";

    // No developer tools, no zoom by keys or wheel, no going back and forth
    // by swiping, and files dropped on the window are not opened in the view.
    void configure() {
        ComRef<ICoreWebView2Settings> settings;
        check(view_->get_Settings(settings.put()), "cannot read the web view's settings");
        check(settings->put_AreDevToolsEnabled(FALSE), "cannot turn the developer tools off");
        check(settings->put_IsZoomControlEnabled(FALSE), "cannot turn zooming off");
        ComRef<ICoreWebView2Settings6> settings6;
        if (SUCCEEDED(
                settings->QueryInterface(IID_ICoreWebView2Settings6, reinterpret_cast<void**>(settings6.put())))) {
            settings6->put_IsSwipeNavigationEnabled(FALSE);
        }
        ComRef<ICoreWebView2Controller4> controller4;
        if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller4,
                                                  reinterpret_cast<void**>(controller4.put())))) {
            controller4->put_AllowExternalDrop(FALSE);
        }
    }

    // The view's events, each handed to the window as it comes.
    void listen(const std::string& origin) {
        std::shared_ptr<WebViewEvents> events = events_;
        ComRef<ICoreWebView2Environment> environment = environment_;

        // Every request of the program's origin is answered here, with an
        // error status at worst: one left unanswered would go on to the
        // network, where whatever answers for that host would be taken for
        // the program's own page.
        auto serve = ResourceRequested::make(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [events, environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                // (A request that cannot be read, or a file that cannot be
                // found, leaves the error in place.)
                WebResource answer = server_error();
                try {
                    ComRef<ICoreWebView2WebResourceRequest> request;
                    LPWSTR uri = nullptr;
                    if (SUCCEEDED(args->get_Request(request.put())) && request && SUCCEEDED(request->get_Uri(&uri))) {
                        answer = events->resource(take_text(uri));
                    }
                } catch (...) {}
                HRESULT hr = respond(*environment.get(), *args, answer);
                if (FAILED(hr)) hr = respond(*environment.get(), *args, server_error());
                return hr;
            });
        auto take_message =
            MessageReceived::make(IID_ICoreWebView2WebMessageReceivedEventHandler,
                                  [events](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                      LPWSTR text = nullptr;
                                      LPWSTR source = nullptr;
                                      // A post of anything but a text is not a call.
                                      if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) return S_OK;
                                      std::string message = take_text(text);
                                      if (FAILED(args->get_Source(&source))) source = nullptr;
                                      events->message(message, take_text(source));
                                      return S_OK;
                                  });
        auto navigation = NavigationStarting::make(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [events](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                LPWSTR uri = nullptr;
                bool go = SUCCEEDED(args->get_Uri(&uri)) && events->navigation_starting(take_text(uri));
                return go ? S_OK : args->put_Cancel(TRUE);
            });
        auto new_window = NewWindowRequested::make(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [events](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                LPWSTR uri = nullptr;
                bool open = SUCCEEDED(args->get_Uri(&uri)) && events->new_window(take_text(uri));
                // Handled without a window of ours: none opens.
                return open ? S_OK : args->put_Handled(TRUE);
            });
        // (A document of which WebView2 cannot say whether it is an error
        // page counts as one.)
        auto loading =
            ContentLoading::make(IID_ICoreWebView2ContentLoadingEventHandler,
                                 [events](ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs* args) {
                                     BOOL error_page = TRUE;
                                     if (FAILED(args->get_IsErrorPage(&error_page))) error_page = TRUE;
                                     LPWSTR source = nullptr;
                                     if (sender == nullptr || FAILED(sender->get_Source(&source))) source = nullptr;
                                     events->page_replaced(take_text(source), error_page != FALSE);
                                     return S_OK;
                                 });
        auto process_failed = ProcessFailed::make(IID_ICoreWebView2ProcessFailedEventHandler,
                                                  [events](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                                      COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                                      if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
                                                      switch (kind) {
                                                          // The page is gone; loading it again brings it back.
                                                          case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
                                                              events->page_process_gone(failure_reason(args));
                                                              break;
                                                          // The view is closed for good.
                                                          case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
                                                              events->view_gone(failure_reason(args));
                                                              break;
                                                          // WebView2 starts the other processes again itself, and a
                                                          // page that stops answering may come back.
                                                          default: break;
                                                      }
                                                      return S_OK;
                                                  });

        EventRegistrationToken token{};
        check(view_->AddWebResourceRequestedFilter(win::widen(origin + "/*").c_str(),
                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
              "cannot serve the program's origin");
        check(view_->add_WebResourceRequested(serve.get(), &token), "cannot serve the program's origin");
        check(view_->add_WebMessageReceived(take_message.get(), &token), "cannot take the page's calls");
        check(view_->add_NavigationStarting(navigation.get(), &token), "cannot watch the page's navigation");
        check(view_->add_FrameNavigationStarting(navigation.get(), &token), "cannot watch the page's navigation");
        check(view_->add_NewWindowRequested(new_window.get(), &token), "cannot watch the page's new windows");
        check(view_->add_ContentLoading(loading.get(), &token), "cannot watch the page's loads");
        check(view_->add_ProcessFailed(process_failed.get(), &token), "cannot watch the page's process");
    }

    // Puts the answer to a request.
    static HRESULT respond(ICoreWebView2Environment& environment, ICoreWebView2WebResourceRequestedEventArgs& args,
                           const WebResource& answer) {
        ComRef<IStream> body;
        if (!answer.body.empty()) {
            body = ComRef<IStream>(::SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                                       static_cast<UINT>(answer.body.size())));
            if (!body) return E_OUTOFMEMORY;
        }
        ComRef<ICoreWebView2WebResourceResponse> response;
        HRESULT hr = environment.CreateWebResourceResponse(body.get(), answer.status, win::widen(answer.reason).c_str(),
                                                           win::widen(answer.headers).c_str(), response.put());
        if (FAILED(hr)) return hr;
        return args.put_Response(response.get());
    }

    ComRef<ICoreWebView2Environment> environment_;
    ComRef<ICoreWebView2Controller> controller_;
    ComRef<ICoreWebView2> view_;
    std::shared_ptr<WebViewEvents> events_;
};

// One attempt to make a web view: what it starts with, and what it made so
// far. Its completions, its browser's watch and its Attempt share it.
//
// Its outcome (the view, a failure, or the end of its browser) is decided in
// WebView2's handlers as they come, and said to the window as soon as
// create() has returned: at once once it has, else through after_handler.
// WebView2 may answer inside the call that asked (runtimes have completed
// the environment's creation so), when the window holds no attempt yet.
struct Making : std::enable_shared_from_this<Making> {
    HWND parent = nullptr;
    WebViewStart start;
    WebViewEvents events;
    WebViewHost::Created created;
    WebViewHost::Failed failed;
    // create() has returned: the window holds the Attempt.
    bool returned = false;
    // The outcome is decided (the view was handed over, the attempt failed,
    // its browser ended), or the Attempt was dropped: nothing more is
    // decided.
    bool ended = false;
    // The Attempt was dropped: nothing more is said, also of an outcome
    // decided before and still on its way.
    bool dropped = false;
    // The view, held here until its scripts are in place.
    std::unique_ptr<WebView2View> view;
    // The environment whose BrowserProcessExited the attempt listens to,
    // from the environment's arrival until the view watches its browser
    // itself (ProcessFailed) or the attempt ends; none where the runtime
    // has no ICoreWebView2Environment5.
    ComRef<ICoreWebView2Environment5> watched;
    EventRegistrationToken watch_token{};

    // The view is handed over.
    void succeed() {
        if (ended) return;
        ended = true;
        stop_watching();
        // (Should the Attempt be dropped before this is said, the view goes
        // with the work that would have said it: closed outside the
        // handlers.)
        auto made = std::make_shared<std::unique_ptr<WebView2View>>(std::move(view));
        tell([made, done = std::move(created)] { done(std::move(*made)); });
        failed = nullptr;
    }
    // The attempt failed: what it made is closed after the handler.
    void fail(const Error& e) {
        if (ended) return;
        ended = true;
        stop_watching();
        give_up_view();
        created = nullptr;
        tell([e, done = std::move(failed)] { done(e); });
    }
    // The browser ended before the view was made: the window hears it as
    // the view's end.
    void browser_ended(const std::string& reason) {
        if (ended) return;
        ended = true;
        // (Its handlers went with it.)
        watched.reset();
        give_up_view();
        created = nullptr;
        failed = nullptr;
        tell([gone = events.view_gone, reason] { gone(reason); });
    }
    // The attempt was dropped.
    void end() {
        dropped = true;
        if (ended) return;
        ended = true;
        stop_watching();
        give_up_view();
        created = nullptr;
        failed = nullptr;
    }

    // Says the outcome to the window: at once once create() has returned,
    // else as soon as it has.
    void tell(std::function<void()> say) {
        if (returned) {
            say();
            return;
        }
        after_handler([self = shared_from_this(), say = std::move(say)] {
            if (!self->dropped) say();
        });
    }

    // Listens to the end of the environment's browser, where the runtime
    // offers it (else a browser that ends before the view is made goes
    // unheard, as with older runtimes). A watch that cannot be set up is
    // done without.
    void watch_browser(const ComRef<ICoreWebView2Environment>& environment) {
        ComRef<ICoreWebView2Environment5> environment5;
        if (FAILED(environment->QueryInterface(IID_ICoreWebView2Environment5,
                                               reinterpret_cast<void**>(environment5.put()))) ||
            !environment5) {
            return;
        }
        std::weak_ptr<Making> weak = weak_from_this();
        auto exited =
            BrowserExited::make(IID_ICoreWebView2BrowserProcessExitedEventHandler,
                                [weak](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs* args) {
                                    // Heard only while the attempt watches: WebView2 says it too
                                    // at a normal end, once every view of the browser is closed.
                                    auto making = weak.lock();
                                    if (making && making->watched) making->browser_ended(exit_reason(args));
                                    return S_OK;
                                });
        EventRegistrationToken token{};
        if (FAILED(environment5->add_BrowserProcessExited(exited.get(), &token))) return;
        watched = std::move(environment5);
        watch_token = token;
    }
    void stop_watching() {
        if (!watched) return;
        watched->remove_BrowserProcessExited(watch_token);
        watched.reset();
    }

    void give_up_view() {
        if (view) after_handler([gone = std::shared_ptr<WebView2View>(std::move(view))] {});
    }
    // WebView2 wants nothing torn down inside its own handlers: such work
    // runs once the handler that is running has returned. (create() makes
    // sure that the start has a way to run it.)
    void after_handler(std::function<void()> fn) const { start.after_handler(std::move(fn)); }
    // Closes a controller once the handler that is running has returned; if
    // that work is dropped (the loop has ended), as it goes.
    void close_later(const ComRef<ICoreWebView2Controller>& controller) const {
        after_handler([owner = std::make_shared<ClosingController>(controller)] {});
    }
};

class WebView2Attempt final : public WebViewHost::Attempt {
public:
    explicit WebView2Attempt(std::shared_ptr<Making> making) : making_(std::move(making)) {}
    ~WebView2Attempt() override { making_->end(); }

private:
    std::shared_ptr<Making> making_;
};

class WebView2Host final : public WebViewHost {
public:
    explicit WebView2Host(CreateEnvironmentFn create_environment) : create_environment_(create_environment) {}

    // Each view starts from an environment of its own: a browser that ended
    // takes its environment with it, and WebView2 advises a new environment
    // whenever a view is made again.
    std::unique_ptr<Attempt> create(HWND parent, WebViewStart start, WebViewEvents events, Created created,
                                    Failed failed) override {
        if (!start.after_handler) throw Error("cannot make a web view without the start's after_handler");
        auto making = std::make_shared<Making>();
        making->parent = parent;
        making->start = std::move(start);
        making->events = std::move(events);
        making->created = std::move(created);
        making->failed = std::move(failed);

        auto environment_done = EnvironmentCompleted::make(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [making](HRESULT result, ICoreWebView2Environment* environment) {
                // (No view is asked for an attempt given up, nor for a window
                // that is already gone.)
                if (making->ended) return S_OK;
                if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
                    making->fail(Error(RUNTIME_MISSING_TEXT));
                } else if (FAILED(result) || environment == nullptr) {
                    making->fail(hresult_error(ENVIRONMENT_FAILED, FAILED(result) ? result : E_FAIL));
                } else if (::IsWindow(making->parent)) {
                    auto shared = ComRef<ICoreWebView2Environment>::share(environment);
                    making->watch_browser(shared);
                    HRESULT hr = create_controller(shared, controller_done(making, shared), making->parent,
                                                   making->start.background);
                    if (FAILED(hr)) making->fail(hresult_error(CONTROLLER_FAILED, hr));
                }
                return S_OK;
            });
        // No browser folder and no options: the runtime installed on the
        // system, as it comes.
        HRESULT hr = create_environment_(nullptr, making->start.user_data.c_str(), nullptr, environment_done.get());
        // (Said once this call has returned, as is all that was decided in it.)
        if (FAILED(hr)) making->fail(hresult_error(ENVIRONMENT_FAILED, hr));
        making->returned = true;
        return std::make_unique<WebView2Attempt>(making);
    }

private:
    static constexpr const char* CONTROLLER_FAILED = "cannot create the WebView2 controller";
    static constexpr const char* ENVIRONMENT_FAILED = "cannot start WebView2";

    // Asks for the controller. Where the runtime offers it, the controller
    // starts with the window's background, so that not even its first frame
    // is white in a dark window; else it gets it as soon as it exists.
    static HRESULT create_controller(const ComRef<ICoreWebView2Environment>& environment,
                                     const ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>& done,
                                     HWND parent, COLORREF background) {
        ComRef<ICoreWebView2Environment10> environment10;
        ComRef<ICoreWebView2ControllerOptions> options;
        ComRef<ICoreWebView2ControllerOptions3> options3;
        if (SUCCEEDED(environment->QueryInterface(IID_ICoreWebView2Environment10,
                                                  reinterpret_cast<void**>(environment10.put()))) &&
            environment10 && SUCCEEDED(environment10->CreateCoreWebView2ControllerOptions(options.put())) && options &&
            SUCCEEDED(options->QueryInterface(IID_ICoreWebView2ControllerOptions3,
                                              reinterpret_cast<void**>(options3.put()))) &&
            options3 && SUCCEEDED(options3->put_DefaultBackgroundColor(view_color(background)))) {
            return environment10->CreateCoreWebView2ControllerWithOptions(parent, options.get(), done.get());
        }
        return environment->CreateCoreWebView2Controller(parent, done.get());
    }

    // The view is made, and handed over once its scripts are in place.
    static ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controller_done(
        const std::shared_ptr<Making>& making, const ComRef<ICoreWebView2Environment>& environment) {
        return ControllerCompleted::make(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [making, environment](HRESULT result, ICoreWebView2Controller* controller) {
                auto shared = ComRef<ICoreWebView2Controller>::share(controller);
                // A controller that the attempt does not take is closed at
                // once: one made for an attempt that ended, or one handed
                // over with a failure (which WebView2 does not do).
                if (shared && (making->ended || FAILED(result))) making->close_later(shared);
                if (making->ended) return S_OK;
                if (result == E_ABORT) {
                    // The window was destroyed before its view was made (the
                    // user closed it), which is no failure; while the window
                    // is there, it is one. WebView2 says so inside
                    // DestroyWindow, so the window is looked at afterwards.
                    making->after_handler([making] {
                        if (::IsWindow(making->parent)) making->fail(hresult_error(CONTROLLER_FAILED, E_ABORT));
                    });
                    return S_OK;
                }
                if (FAILED(result) || !shared) {
                    making->fail(hresult_error(CONTROLLER_FAILED, FAILED(result) ? result : E_FAIL));
                    return S_OK;
                }
                try {
                    making->view = std::make_unique<WebView2View>(environment, shared, making->start, making->events);
                } catch (const Error& e) {
                    making->close_later(shared);
                    making->fail(e);
                    return S_OK;
                }
                // From here on the view watches its browser itself.
                making->stop_watching();
                // A view without its scripts would load pages that cannot
                // reach the program.
                try {
                    making->view->add_document_scripts(making->start.document_scripts, [making](const Error* error) {
                        if (error != nullptr) {
                            making->fail(*error);
                        } else {
                            making->succeed();
                        }
                    });
                } catch (const Error& e) {
                    making->fail(e);
                }
                return S_OK;
            });
    }

    CreateEnvironmentFn create_environment_;
};

// A function of the loader.
template <class Fn>
Fn loader_function(HMODULE loader, const char* name, const std::filesystem::path& path) {
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(loader, name)));
    if (fn == nullptr) throw Error("the WebView2 loader " + path_display(path) + " has no " + name);
    return fn;
}

}  // namespace

std::unique_ptr<WebViewHost> load_webview2_host() {
    std::filesystem::path self;
    try {
        self = running_program_path();
    } catch (const Error& e) {
        throw Error("cannot find the program's own file", e);
    }
    return load_webview2_host(self.parent_path() / WEBVIEW2_LOADER);
}

std::unique_ptr<WebViewHost> load_webview2_host(const std::filesystem::path& path) {
    // Loaded once and kept: the web views use it as long as the process runs.
    HMODULE loader =
        ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loader == nullptr) throw Error("cannot load the WebView2 loader " + path_display(path), win::last_error());
    auto create_environment =
        loader_function<CreateEnvironmentFn>(loader, "CreateCoreWebView2EnvironmentWithOptions", path);
    auto browser_version =
        loader_function<BrowserVersionFn>(loader, "GetAvailableCoreWebView2BrowserVersionString", path);

    LPWSTR version = nullptr;
    HRESULT hr = browser_version(nullptr, &version);
    bool found = SUCCEEDED(hr) && version != nullptr;
    if (version != nullptr) ::CoTaskMemFree(version);
    if (!found && (SUCCEEDED(hr) || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))) throw Error(RUNTIME_MISSING_TEXT);
    if (!found) throw hresult_error("cannot find the Microsoft Edge WebView2 Runtime", hr);
    return std::make_unique<WebView2Host>(create_environment);
}

}  // namespace qsp::win32
