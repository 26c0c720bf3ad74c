/*
 * Stands in for the WebView2 host so the window code can run with no browser. Each create records
 * an attempt, and its success or failure reaches the window on a later turn of the window's
 * message loop, through a hidden message-only window. All shared data sits in one State behind one
 * mutex and condition variable. Every view call, creation, drop and release is noted as a ViewCall
 * that tests can read or wait for. Test-side methods such as page_posts run the window's event
 * callbacks on its own thread through on_loop, which blocks the test thread until that work has
 * run.
 */
#include "shell/windows/standin_web_view.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "support/waits.hpp"

namespace qsp::test {

namespace {

constexpr const wchar_t* STANDIN_CLASS = L"QspStandInWebView";
// Posted once for each queued item, but its handler drains the whole queue, so later messages may
// find the queue empty.
constexpr UINT WM_STANDIN_WORK = WM_APP + 7;

}  // namespace

// One attempt of the window to get a web view.
struct MadeView {
    // Counts attempts from 1 in creation order; a ViewCall with view 0 belongs to no attempt.
    std::size_t number = 0;
    win32::WebViewEvents events;
    // Whether its view is closed for good.
    bool closed = false;
    // Whether the window was told how it went, and whether it dropped it
    // before.
    bool done = false;
    // Set when the window destroys its Attempt before being answered; the queued completion then
    // does nothing.
    bool dropped = false;
    // The answer of a held attempt, until it is given.
    bool held = false;
    // The window's callbacks given to create; complete calls exactly one of them.
    win32::WebViewHost::Created created;
    win32::WebViewHost::Failed failed;
};

struct StandInWeb::State {
    mutable std::mutex m;
    std::condition_variable cv;
    // requested counts create calls, and created counts views handed over; wait_for_request and
    // wait_for_view wait on these counts.
    std::size_t requested = 0;
    std::size_t created = 0;
    HWND parent = nullptr;
    std::filesystem::path user_data;
    std::string origin;
    std::string background;
    // The outcome used when next_creations is empty; queued outcomes are used first, one per
    // attempt.
    StandInWeb::Creation creation = StandInWeb::Creation::Succeeds;
    std::deque<StandInWeb::Creation> next_creations;
    // Every attempt, the newest last.
    std::vector<std::shared_ptr<MadeView>> made;
    std::vector<ViewCall> calls;
    // The stand-in's own window on the window's thread, through which work
    // reaches that thread.
    HWND loop_window = nullptr;
    std::deque<std::function<void()>> work;
    // How deep the stand-in is in reporting events to the window.
    std::atomic<int> reporting{0};
    // How many navigations and reloads are still to be refused.
    std::map<std::string, int> refusals;

    // Reports an event to the window, on the window's thread.
    template <class Fn>
    void report(Fn fn) {
        // A count rather than a flag, so nested reports stay marked until the outermost one ends.
        // It is atomic because in_event and note read it from other threads.
        ++reporting;
        fn();
        --reporting;
    }

    void note(std::string what, std::string text, std::size_t view = 0) {
        std::lock_guard lock(m);
        calls.push_back(
            ViewCall{std::move(what), std::move(text), std::this_thread::get_id(), view, reporting.load() > 0});
        cv.notify_all();
    }

    // The newest attempt (on the window's thread).
    std::shared_ptr<MadeView> newest() {
        std::lock_guard lock(m);
        return made.empty() ? std::make_shared<MadeView>() : made.back();
    }

    void view_made() {
        std::lock_guard lock(m);
        ++created;
        cv.notify_all();
    }

    bool post(std::function<void()> fn) {
        std::lock_guard lock(m);
        // Work is refused until create has published the loop window.
        if (loop_window == nullptr) return false;
        work.push_back(std::move(fn));
        return ::PostMessageW(loop_window, WM_STANDIN_WORK, 0, 0) != FALSE;
    }

    void run_work() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(m);
            // Swapping under the lock and running the work outside it lets that work take the
            // mutex or post more work without deadlock; newly posted work waits for its own
            // message.
            now.swap(work);
        }
        for (auto& fn : now) fn();
    }
};

namespace {

LRESULT CALLBACK standin_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_STANDIN_WORK) {
        // create stores the State pointer in the window's user data; while it is still zero, the
        // message is ignored.
        if (auto* state = reinterpret_cast<StandInWeb::State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
            state->run_work();
        }
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

std::string rgb_text(COLORREF color) {
    char text[8];
    // Six hex digits with red first, e.g. RGB(255,128,0) gives FF8000; the 8-byte buffer holds
    // them and the terminator.
    std::snprintf(text, sizeof text, "%02X%02X%02X", GetRValue(color), GetGValue(color), GetBValue(color));
    return text;
}

class StandInView final : public win32::WebView {
public:
    StandInView(std::shared_ptr<StandInWeb::State> state, std::shared_ptr<MadeView> made)
        : state_(std::move(state)), made_(std::move(made)) {}
    ~StandInView() override { state_->note("released", "", made_->number); }

    void set_bounds(const RECT& r) override {
        note("bounds", std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
                           std::to_string(r.bottom));
    }
    void set_visible(bool visible) override { note("visible", visible ? "1" : "0"); }
    void parent_moved() override { note("moved", ""); }
    void navigate(const std::string& url) override {
        note("navigate", url);
        refuse_if_told("navigate");
    }
    void reload() override {
        note("reload", "");
        refuse_if_told("reload");
    }
    void post_message(const std::string& text) override { note("post", text); }
    void execute_script(const std::string& source) override { note("execute", source); }
    void set_color_scheme(Theme theme) override { note("scheme", to_word(theme)); }
    void set_background(COLORREF color) override { note("background", rgb_text(color)); }
    void focus() override { note("focus", ""); }

private:
    void note(const std::string& what, std::string text) {
        // Once browser_ends has marked the attempt closed, later calls are noted with a "closed "
        // prefix, e.g. "closed navigate".
        state_->note(made_->closed ? "closed " + what : what, std::move(text), made_->number);
    }
    void refuse_if_told(const std::string& what) {
        {
            std::lock_guard lock(state_->m);
            // operator[] creates a zero entry for a name never set, which means no refusal; each
            // refusal spends one of the count that refuse set.
            int& left = state_->refusals[what];
            if (left == 0) return;
            --left;
        }
        // Thrown after the call has been noted and after the lock is released.
        throw Error("the stand-in refuses to " + what);
    }

    std::shared_ptr<StandInWeb::State> state_;
    std::shared_ptr<MadeView> made_;
};

// The window's hold on one attempt.
class StandInAttempt final : public win32::WebViewHost::Attempt {
public:
    StandInAttempt(std::shared_ptr<StandInWeb::State> state, std::shared_ptr<MadeView> made)
        : state_(std::move(state)), made_(std::move(made)) {}
    ~StandInAttempt() override {
        // An attempt that was already answered is not a drop. Otherwise the flag stops the
        // completion still queued for it.
        if (made_->done) return;
        made_->dropped = true;
        state_->note("dropped", "", made_->number);
    }

private:
    std::shared_ptr<StandInWeb::State> state_;
    std::shared_ptr<MadeView> made_;
};

// Tells the window how its attempt went, as a completion of the web view.
void complete(const std::shared_ptr<StandInWeb::State>& state, const std::shared_ptr<MadeView>& made, bool succeeds) {
    // Marked done before either callback runs, so an Attempt the window destroys from inside the
    // callback does not note a drop.
    made->done = true;
    made->held = false;
    if (!succeeds) {
        state->report([&] { made->failed(Error("the stand-in makes no web view")); });
        HWND parent = nullptr;
        {
            std::lock_guard lock(state->m);
            parent = state->parent;
        }
        // Records whether the parent window still exists after the failure was reported, e.g.
        // "window gone" if the failure callback destroyed it.
        state->note("failed", ::IsWindow(parent) ? "window kept" : "window gone", made->number);
        return;
    }
    state->report([&] { made->created(std::make_unique<StandInView>(state, made)); });
    // Counted only after the created callback returns, so wait_for_view wakes once the window
    // already holds the view.
    state->view_made();
}

class StandInHost final : public win32::WebViewHost {
public:
    explicit StandInHost(std::shared_ptr<StandInWeb::State> state) : state_(std::move(state)) {}

    std::unique_ptr<Attempt> create(HWND parent, win32::WebViewStart start, win32::WebViewEvents events,
                                    Created created, Failed failed) override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = standin_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = STANDIN_CLASS;
        ::RegisterClassExW(&wc);  // fails harmlessly once it is registered
        HWND own = nullptr;
        {
            std::lock_guard lock(state_->m);
            own = state_->loop_window;
        }
        // The loop window is made once, by the first create on its calling thread; later attempts
        // reuse it, so posted work runs on that thread.
        if (own == nullptr) {
            own = ::CreateWindowExW(0, STANDIN_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
            ::SetWindowLongPtrW(own, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
        }
        auto made = std::make_shared<MadeView>();
        made->events = std::move(events);
        made->created = std::move(created);
        made->failed = std::move(failed);
        StandInWeb::Creation creation{};
        {
            std::lock_guard lock(state_->m);
            // The number is the attempt's position plus one, the same index that complete_held and
            // browser_ends read back as made[number - 1].
            made->number = state_->made.size() + 1;
            creation = state_->creation;
            if (!state_->next_creations.empty()) {
                creation = state_->next_creations.front();
                state_->next_creations.pop_front();
            }
            made->held = creation == StandInWeb::Creation::Held;
        }
        state_->note("create", "", made->number);
        // Each document script the window gave is noted as its own call, in order, right after the
        // create note.
        for (const std::string& script : start.document_scripts) state_->note("script", script, made->number);
        {
            std::lock_guard lock(state_->m);
            ++state_->requested;
            state_->parent = parent;
            state_->user_data = start.user_data;
            state_->origin = start.origin;
            state_->background = rgb_text(start.background);
            state_->made.push_back(made);
            // Publishing loop_window here is what lets post, and so on_loop, work from now on.
            state_->loop_window = own;
            state_->cv.notify_all();
        }
        // As WebView2 does, the answer comes on a later turn of the loop,
        // and none comes for an attempt that the window dropped.
        if (creation != StandInWeb::Creation::Held) {
            std::shared_ptr<StandInWeb::State> state = state_;
            // Posted rather than run now, so create returns its Attempt first; the dropped check
            // lets a destroyed Attempt cancel the answer.
            state_->post([state, made, creation] {
                if (!made->dropped) complete(state, made, creation == StandInWeb::Creation::Succeeds);
            });
        }
        return std::make_unique<StandInAttempt>(state_, made);
    }

private:
    std::shared_ptr<StandInWeb::State> state_;
};

}  // namespace

StandInWeb::StandInWeb() : state_(std::make_shared<State>()) {}

std::unique_ptr<win32::WebViewHost> StandInWeb::host(Creation creation) {
    set_creation(creation);
    return std::make_unique<StandInHost>(state_);
}

void StandInWeb::set_creation(Creation creation) {
    std::lock_guard lock(state_->m);
    state_->creation = creation;
}

void StandInWeb::next_creations(std::vector<Creation> creations) {
    std::lock_guard lock(state_->m);
    state_->next_creations.assign(creations.begin(), creations.end());
}

bool StandInWeb::complete_held(std::size_t view) {
    bool completed = false;
    on_loop([&] {
        std::shared_ptr<MadeView> made;
        {
            std::lock_guard lock(state_->m);
            // Numbers start at 1, so 0 or a number past the last attempt completes nothing and
            // returns false.
            if (view == 0 || view > state_->made.size()) return;
            made = state_->made[view - 1];
        }
        // Only a held attempt can be completed; complete clears held, so a second call for the
        // same view returns false.
        if (!made->held) return;
        complete(state_, made, true);
        completed = true;
    });
    return completed;
}

bool StandInWeb::wait_for_request(std::size_t count) {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, HANG_LIMIT, [&] { return state_->requested >= count; });
}

bool StandInWeb::wait_for_view(std::size_t count) {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, HANG_LIMIT, [&] { return state_->created >= count; });
}

HWND StandInWeb::parent() const {
    std::lock_guard lock(state_->m);
    return state_->parent;
}

std::filesystem::path StandInWeb::user_data() const {
    std::lock_guard lock(state_->m);
    return state_->user_data;
}

std::string StandInWeb::origin() const {
    std::lock_guard lock(state_->m);
    return state_->origin;
}

std::string StandInWeb::start_background() const {
    std::lock_guard lock(state_->m);
    return state_->background;
}

bool StandInWeb::on_loop(std::function<void()> fn) {
    // `fn` may hold references into the caller's frame. It runs only while
    // the caller still waits for it: a caller that gives up first takes it
    // back, and one whose `fn` has begun waits for its end.
    struct Turn {
        std::mutex m;
        std::condition_variable cv;
        enum class Stage { Queued, Running, Done, Withdrawn } stage = Stage::Queued;
    };
    // Shared, so the posted work can still read and set the stage after on_loop has returned with
    // it withdrawn.
    auto turn = std::make_shared<Turn>();
    if (!state_->post([fn = std::move(fn), turn] {
            {
                std::lock_guard lock(turn->m);
                // Withdrawn work must not run fn, whose references may point into a frame that is
                // gone.
                if (turn->stage == Turn::Stage::Withdrawn) return;
                turn->stage = Turn::Stage::Running;
            }
            fn();
            std::lock_guard lock(turn->m);
            turn->stage = Turn::Stage::Done;
            turn->cv.notify_all();
        })) {
        return false;
    }
    std::unique_lock lock(turn->m);
    const auto done = [&] { return turn->stage == Turn::Stage::Done; };
    if (turn->cv.wait_for(lock, HANG_LIMIT, done)) return true;
    // Still queued when the limit passed: setting Withdrawn under the same mutex that the loop
    // checks means the work can never start.
    if (turn->stage == Turn::Stage::Queued) {
        turn->stage = Turn::Stage::Withdrawn;
        return false;
    }
    // Begun on the window's thread, which hangs in it: the caller cannot
    // return while it may still write into the caller's frame.
    if (!turn->cv.wait_for(lock, HANG_LIMIT, done)) {
        std::fprintf(stderr, "work of the test hangs on the window's thread; ending the test program\n");
        std::fflush(stderr);
        // Returning would let fn keep writing into a dead frame, so the process ends at once,
        // without destructors or atexit handlers.
        std::_Exit(EXIT_FAILURE);
    }
    return true;
}

void StandInWeb::page_posts(const std::string& text, const std::string& source) {
    // Delivered only to the newest attempt, inside report, so any view call made by the handler is
    // marked as made during an event.
    on_loop([&] { state_->report([&] { state_->newest()->events.message(text, source); }); });
}

win32::WebResource StandInWeb::page_asks(const std::string& uri) {
    win32::WebResource answer;
    on_loop([&] { state_->report([&] { answer = state_->newest()->events.resource(uri); }); });
    return answer;
}

bool StandInWeb::navigation_starts(const std::string& uri) {
    bool go = false;
    // If on_loop cannot post the work or withdraws it, the initial value is returned: false here,
    // and true in new_window_asked.
    on_loop([&] { state_->report([&] { go = state_->newest()->events.navigation_starting(uri); }); });
    return go;
}

bool StandInWeb::new_window_asked(const std::string& uri) {
    bool open = true;
    on_loop([&] { state_->report([&] { open = state_->newest()->events.new_window(uri); }); });
    return open;
}

void StandInWeb::new_document(const std::string& uri, bool error_page) {
    on_loop([&] { state_->report([&] { state_->newest()->events.page_replaced(uri, error_page); }); });
}

void StandInWeb::refuse(const std::string& what, int count) {
    std::lock_guard lock(state_->m);
    // Replaces any earlier count: the next count calls of that name are noted and then throw.
    state_->refusals[what] = count;
}

void StandInWeb::page_process_ends(const std::string& reason) {
    on_loop([&] { state_->report([&] { state_->newest()->events.page_process_gone(reason); }); });
}

void StandInWeb::browser_ends(const std::string& reason, std::size_t view) {
    on_loop([&] {
        std::shared_ptr<MadeView> made = state_->newest();
        {
            std::lock_guard lock(state_->m);
            // A view of 0, or one past the last attempt, falls back to the newest attempt.
            if (view > 0 && view <= state_->made.size()) made = state_->made[view - 1];
        }
        // Marked closed before the event, so any view call the handler makes is noted with the
        // "closed " prefix.
        made->closed = true;
        state_->report([&] { made->events.view_gone(reason); });
    });
}

bool StandInWeb::in_event() const { return state_->reporting > 0; }

std::vector<ViewCall> StandInWeb::calls() const {
    std::lock_guard lock(state_->m);
    return state_->calls;
}

std::vector<ViewCall> StandInWeb::calls_of(const std::string& what) const {
    std::vector<ViewCall> found;
    // Iterates the copy that calls() returned, so entries can be moved out of it without touching
    // State.
    for (ViewCall& c : calls()) {
        if (c.what == what) found.push_back(std::move(c));
    }
    return found;
}

std::optional<ViewCall> StandInWeb::wait_for_call(const std::string& what, const std::string& prefix) {
    std::unique_lock lock(state_->m);
    std::optional<ViewCall> found;
    state_->cv.wait_for(lock, HANG_LIMIT, [&] {
        for (const ViewCall& c : state_->calls) {
            // rfind at position 0 tests whether the text starts with prefix. An empty prefix
            // matches any call of that name, and the earliest match is returned, even one noted
            // before the wait began.
            if (c.what == what && c.text.rfind(prefix, 0) == 0) {
                found = c;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<ViewCall> StandInWeb::wait_for_calls(const std::string& what, std::size_t count) {
    std::unique_lock lock(state_->m);
    std::optional<ViewCall> last;
    state_->cv.wait_for(lock, HANG_LIMIT, [&] {
        std::size_t seen = 0;
        for (const ViewCall& c : state_->calls) {
            if (c.what != what) continue;
            last = c;
            ++seen;
        }
        // last keeps the newest matching call seen, so it is returned even when fewer than count
        // arrived before HANG_LIMIT.
        return seen >= count;
    });
    return last;
}

}  // namespace qsp::test
