/* A stand-in of WebView2 for the Windows program's tests: a DLL that takes
 * the place of WebView2Loader.dll beside the program, with the loader's two
 * exports, and behind them COM objects of its own in place of the runtime's
 * (environment, controller and its options, web view, settings, profile,
 * event arguments, web resource requests and responses). Each call the
 * program makes into them is noted and pushed to the test through a named
 * pipe (channel.c); through the same pipe the test plays the page and the
 * browser (commands.c). The objects keep the rules of WebView2's threading
 * and lifetime that the SDK's IDL documents: they belong to the thread that
 * created the environment, their completion and event handlers run later on
 * that thread (or, where the test orders it, inside the call that asked, as
 * runtimes have completed the environment's creation), and after Close, or
 * after the browser process exited, they fail every call (and the
 * completions still to come of an ended browser never come). The program's
 * calls out to the shell are watched too (hooks.c).
 *
 * C, against the SDK's own header in its C form. */
#pragma once

#ifndef COBJMACROS
#define COBJMACROS
#endif
#ifndef CINTERFACE
#define CINTERFACE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <WebView2.h>

#include <stddef.h>

/* The runtime's version, as GetAvailableCoreWebView2BrowserVersionString and
 * the environment give it. */
#define STANDIN_BROWSER_VERSION L"140.0.3485.54"

/* ---- texts (text.c) ---------------------------------------------------- */

/* Bytes that grow; data is NUL-terminated once anything was added. */
struct text {
    char* data;
    size_t size;
    size_t cap;
};

void text_add(struct text* t, const char* bytes, size_t n);
void text_adds(struct text* t, const char* s);
void text_addf(struct text* t, const char* format, ...);
void text_free(struct text* t);

/* UTF-16 <-> UTF-8. utf8_of gives a malloc'd text (NULL for NULL);
 * wide_of a CoTaskMemAlloc'd one, as WebView2 hands its texts out. */
char* utf8_of(LPCWSTR w);
LPWSTR wide_of(const char* utf8, size_t n);
LPWSTR wide_dup(LPCWSTR w);
char* str_dup(const char* s, size_t n);

/* "0x%08lX". */
void hresult_text(HRESULT hr, char out[16]);

/* ---- the channel to the test (channel.c) ------------------------------- */

/* One line of fields from the test, unescaped. */
struct fields {
    size_t count;
    char** v;
    size_t* n;
};
void fields_free(struct fields* f);

/* Connects to the pipe that QSP_WEBVIEW2_STANDIN_PIPE names, runs the
 * commands the test sends before "start" on this thread, and starts the
 * reader of the later ones. Without the variable there is no channel. */
void channel_start(void);
BOOL channel_connected(void);
/* Writes one line (the fields joined, escaped; a line end added). */
void channel_write(struct text* line);
/* Appends one field to a line: a TAB first unless it is the line's first. */
void line_field(struct text* line, const char* bytes, size_t n);

/* A record of one call: "rec <seq> <ms> <env> <closed> <thread> <inhandler>
 * <method> <args...>", its sequence number and time (milliseconds of the
 * performance counter) given as it is written. */
struct record {
    struct text line;
};
void record_begin(struct record* r, int env, BOOL closed, const char* method);
void record_text(struct record* r, const char* utf8); /* "<null>" for NULL */
void record_bytes(struct record* r, const char* bytes, size_t n);
void record_wtext(struct record* r, LPCWSTR w);
void record_bool(struct record* r, BOOL b);
void record_int(struct record* r, long long v);
void record_hwnd(struct record* r, HWND h);
void record_rect(struct record* r, RECT rc);
void record_color(struct record* r, COREWEBVIEW2_COLOR c);
void record_hresult(struct record* r, HRESULT hr);
void record_end(struct record* r);

/* ---- the window's thread, handlers and tasks (standin.c) ---------------- */

HINSTANCE standin_module(void);

/* The thread that created the environment: every object belongs to it. */
DWORD window_thread(void);
BOOL on_window_thread(void);
/* How deep this thread is inside the program's handlers. */
int handler_depth(void);
void enter_handler(void);
void leave_handler(void);

/* Work for the window's thread, run from its message loop (never inside the
 * call that posts it). */
struct task {
    void (*run)(struct task* t);
    const char* method; /* the method whose completion it is, for "hold" */
    /* A completion that the end of its environment's browser process drops
     * (never called): its environment, and what drops it (NULL for one that
     * is always called). */
    struct env_state* env;
    void (*drop)(struct task* t);
    /* A completion that the test's "late" keeps until the program's loop has
     * ended: its outcome was decided at the call, and neither the end of its
     * browser nor of its window changes it. */
    BOOL late;
    struct task* next;
};
/* Posts the task; the message window is made at the first environment. */
void post_task(struct task* t);
/* Posts it; or, as the test orders for `method`'s next completion, runs it
 * at once (inside the call that schedules it), keeps it back until the test
 * releases it ("hold"), or keeps it until the program's loop has ended
 * ("late"). */
void schedule_completion(struct task* t);
/* Runs the completions kept by "late" (on the window's thread, once the
 * program's loop has ended: from its CoUninitialize, as COM's modal loop
 * dispatches what is still pending there); how many. */
int run_late(void);
/* Posts what was held back for `method`; how many. */
int release_held(const char* method);
/* Drops what is held back of the environment's droppable completions; how
 * many. */
int drop_held(struct env_state* env);

/* The test's orders for the next calls (fail-next, fail-completion, hold). */
BOOL take_fail_next(const char* method, HRESULT* hr);
BOOL take_fail_completion(const char* method, HRESULT* hr);
void add_fail_next(const char* method, HRESULT hr);
void add_fail_completion(const char* method, HRESULT hr);
void add_hold(const char* method);
void add_inline(const char* method);
void add_late(const char* method);
/* The test's order that no object answers the interface `name` (as an
 * older runtime has it); whether it was given. */
void add_refused(const char* name);
BOOL interface_refused(const char* name);

/* Makes the message window on this thread, the window's thread from now on. */
void adopt_window_thread(void);
/* The window the last controller was made for (the program's window);
 * before any, the shown top-level window of the window's thread. */
HWND program_window(void);
void set_program_window(HWND window);

/* ---- objects (objects.c) ------------------------------------------------- */

enum kind {
    K_ENVIRONMENT,
    K_CONTROLLER,
    K_VIEW,
    K_SETTINGS,
    K_PROFILE,
    K_CONTROLLER_OPTIONS,
    K_RESOURCE_ARGS,
    K_REQUEST,
    K_RESPONSE,
    K_MESSAGE_ARGS,
    K_NAVIGATION_ARGS,
    K_NEW_WINDOW_ARGS,
    K_CONTENT_LOADING_ARGS,
    K_PROCESS_FAILED_ARGS,
    K_BROWSER_EXITED_ARGS,
    K_COUNT
};

/* Event handlers, each with the token it was added under. */
struct handler_entry {
    INT64 token;
    IUnknown* handler;
};
struct handler_list {
    struct handler_entry* v;
    size_t n;
};

/* One environment; kept as long as the process runs. */
struct env_state {
    int number;
    BOOL closed;
    /* Its BrowserProcessExited handlers (ICoreWebView2Environment5). */
    struct handler_list exited;
    struct env_state* next;
};

/* The events of a view that the stand-in raises. */
enum event {
    EV_WEB_RESOURCE_REQUESTED,
    EV_WEB_MESSAGE_RECEIVED,
    EV_NAVIGATION_STARTING,
    EV_FRAME_NAVIGATION_STARTING,
    EV_NEW_WINDOW_REQUESTED,
    EV_CONTENT_LOADING,
    EV_PROCESS_FAILED,
    EV_COUNT
};

/* The start of every object: its interface pointer is the object. */
struct object {
    const void* vtbl;
    LONG refs;
    enum kind kind;
    struct env_state* env; /* NULL for none */
    struct group* group;   /* the controller's objects; NULL for others */
    void (*destroy)(struct object* o);
};

/* A call of the program into an object (NULL for the exports and the shell
 * hooks): its record, and whether it stops at once (`stop`, with `hr`): on
 * another thread than the object's, on a closed object, or for the test's
 * fail-next. */
struct call {
    struct record rec;
    HRESULT hr;
    BOOL stop;
};
void call_begin(struct call* c, void* object, const char* method);
/* Records the result (the early failure if there was one) and gives it. */
HRESULT call_end(struct call* c, HRESULT hr);

void objects_init(void);
BOOL object_closed(const struct object* o);
const char* kind_name(enum kind k);

/* The exports' work. */
struct env_state* new_environment(void);
ICoreWebView2Environment* environment_object(struct env_state* env);

/* The newest view that is open, for the test's page commands. */
struct group* current_group(void);
int group_env_number(const struct group* g);
BOOL group_web_messages_enabled(const struct group* g);
/* Raises an event of the group's view to its handlers; the handlers' result
 * (the first failure, else S_OK). `note` adds the event's fields to its
 * record. */
HRESULT raise_event(struct group* g, enum event ev, struct object* args, void (*note)(struct record* r, void* ctx),
                    void* ctx);
/* The environment of a view. */
struct env_state* group_env(const struct group* g);
/* The browser process of `env` exited: every object of the environment is
 * closed and its held completions are dropped, then ProcessFailed is raised
 * to the handlers that the view `g` had (none for NULL: no view was made),
 * and last BrowserProcessExited (exit kind failed) to the environment's
 * handlers. The handlers' result (the first failure, else S_OK). */
HRESULT browser_process_exited(struct env_state* env, struct group* g);
/* The newest environment (NULL before the first). */
struct env_state* newest_environment(void);
/* The newest view of `env` that is open; NULL for none. */
struct group* open_group_of(struct env_state* env);

/* Event arguments for the commands. */
struct object* new_resource_args(struct group* g, const char* uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
/* The response a handler put, read as WebView2 reads it after the event. */
BOOL resource_args_response(struct object* args, int* status, char** reason, char** headers, struct text* body);
struct object* new_message_args(struct group* g, const char* text, size_t text_n, const char* json, size_t json_n,
                                const char* source, BOOL is_string);
struct object* new_navigation_args(struct group* g, const char* uri);
BOOL navigation_args_cancel(struct object* args);
struct object* new_new_window_args(struct group* g, const char* uri);
void new_window_args_result(struct object* args, BOOL* handled, BOOL* new_window);
struct object* new_content_loading_args(struct group* g, BOOL error_page);
struct object* new_process_failed_args(struct group* g, COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                                       COREWEBVIEW2_PROCESS_FAILED_REASON reason);
/* A process failure as its event reports it. */
struct failure {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason;
};
/* Adds a failure's kind and reason (a struct failure) to its event's record. */
void note_failure(struct record* r, void* failure);
/* The page's process ends again after each of the next `count` reloads,
 * for `reason`. */
void crash_on_reload(int count, COREWEBVIEW2_PROCESS_FAILED_REASON reason);
void object_release(struct object* o);
/* Whether `uri` matches a filter of the view (`*`, `?`, `\` escapes). */
BOOL view_filters_match(struct group* g, const char* uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);

/* ---- commands (commands.c) ---------------------------------------------- */

/* Runs one command and writes its answer. `early`: before "start", on the
 * thread of the first export, where only the orders for later calls run. */
BOOL run_command(struct fields* f, BOOL early);

/* ---- the shell's calls (hooks.c) ---------------------------------------- */

void hook_shell_calls(void);
const char* apartment_name(void);
