/* The loader's two exports, the window's thread and the work posted to it,
 * and the test's orders for the next calls. */
#include "standin.h"

#include <stdlib.h>
#include <string.h>

void channel_init(void);

/* A private message in the WM_APP range; its lParam carries a struct task pointer for
   message_window_proc to run. */
#define WM_STANDIN_TASK (WM_APP + 0x2A17)
static const WCHAR MESSAGE_WINDOW_CLASS[] = L"WebView2StandInMessages";

static HINSTANCE g_module;
/* TLS index for handler_depth. TlsAlloc gives every thread a zero value in a new slot, so each
   thread's depth starts at 0. */
static DWORD g_tls = TLS_OUT_OF_INDEXES;
static CRITICAL_SECTION g_lock; /* the orders, the held work, the message window */
/* Zero means no thread has been chosen yet. It is set first by start_once and then by the first
   adopt_window_thread, and it is read without the lock. */
static volatile DWORD g_window_thread;
static HWND g_message_window;
static struct task* g_waiting; /* posted before the message window was there */
static struct task* g_held;    /* completions kept back by "hold" */
static struct task* g_late;    /* completions kept by "late" */
static HWND g_program_window;
static INIT_ONCE g_started = INIT_ONCE_STATIC_INIT;

/* One order of the test: fail the next call of `method` with `hr`, fail the
 * completion of its next asynchronous call, hold that completion back, run
 * it inside the call, or keep it until the program's loop has ended. */
enum order_kind { ORDER_FAIL_NEXT, ORDER_FAIL_COMPLETION, ORDER_HOLD, ORDER_INLINE, ORDER_LATE };
struct order {
    enum order_kind kind;
    char* method;
    HRESULT hr;
    struct order* next;
};
static struct order* g_orders;

/* The interfaces that the test said no object answers. */
struct refused {
    char* name;
    struct refused* next;
};
static struct refused* g_refused;

/* Sets up the module handle, the TLS slot and the lock before any export can use them. Thread
   attach notices are switched off, so nothing here runs per thread. */
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = module;
        DisableThreadLibraryCalls(module);
        g_tls = TlsAlloc();
        InitializeCriticalSection(&g_lock);
        channel_init();
        objects_init();
    }
    return TRUE;
}

/* ---- threads and handlers ------------------------------------------------ */

HINSTANCE standin_module(void) { return g_module; }
DWORD window_thread(void) { return g_window_thread; }
/* False before any thread has been chosen, since no thread id is 0. */
BOOL on_window_thread(void) { return g_window_thread != 0 && GetCurrentThreadId() == g_window_thread; }

int handler_depth(void) { return (int)(INT_PTR)TlsGetValue(g_tls); }
/* The depth is kept in the slot's pointer value itself, so nothing is allocated per thread.
   enter_handler and leave_handler must pair around each handler call. */
void enter_handler(void) { TlsSetValue(g_tls, (void*)(INT_PTR)(handler_depth() + 1)); }
void leave_handler(void) { TlsSetValue(g_tls, (void*)(INT_PTR)(handler_depth() - 1)); }

/* Skips hidden windows and any window whose root ancestor is not itself. It stores the first match
   and returns FALSE to stop the enumeration. */
static BOOL CALLBACK take_shown_window(HWND window, LPARAM found) {
    if (!IsWindowVisible(window) || GetAncestor(window, GA_ROOT) != window) return TRUE;
    *(HWND*)found = window;
    return FALSE;
}

HWND program_window(void) {
    if (g_program_window != NULL) return g_program_window;
    /* Before a controller names it: the shown top-level window of the
     * window's thread. */
    HWND found = NULL;
    EnumThreadWindows(window_thread(), take_shown_window, (LPARAM)&found);
    /* NULL when the thread has no shown top-level window. */
    return found;
}
void set_program_window(HWND window) { g_program_window = window; }

/* ---- work for the window's thread ---------------------------------------- */

static LRESULT CALLBACK message_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    /* The task's own run decides what becomes of it; complete_environment, for one, frees it. */
    if (msg == WM_STANDIN_TASK) {
        struct task* t = (struct task*)lp;
        t->run(t);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void post_task(struct task* t) {
    /* The lock makes this and adopt_window_thread's flush exclusive. A task is either queued
       before the flush or posted after the window exists, so none falls between them. */
    EnterCriticalSection(&g_lock);
    if (g_message_window != NULL) {
        PostMessageW(g_message_window, WM_STANDIN_TASK, 0, (LPARAM)t);
    } else {
        /* Appending at the tail keeps queued tasks in the order they were posted. */
        struct task** end = &g_waiting;
        while (*end) end = &(*end)->next;
        t->next = NULL;
        *end = t;
    }
    LeaveCriticalSection(&g_lock);
}

void adopt_window_thread(void) {
    EnterCriticalSection(&g_lock);
    /* Only the first call makes the window; later calls from any thread change nothing. So the
       first environment's thread stays the window's thread. */
    if (g_message_window == NULL) {
        WNDCLASSEXW wc;
        memset(&wc, 0, sizeof wc);
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = message_window_proc;
        wc.hInstance = g_module;
        wc.lpszClassName = MESSAGE_WINDOW_CLASS;
        RegisterClassExW(&wc);
        g_window_thread = GetCurrentThreadId();
        /* The window is made on this thread, so every task posted to it is dispatched by this
           thread's message loop. */
        g_message_window =
            CreateWindowExW(0, MESSAGE_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, g_module, NULL);
        /* Waiting tasks are posted in queued order while the lock is held, so they come ahead of
           any task posted later. */
        for (struct task* t = g_waiting; t != NULL;) {
            struct task* next = t->next;
            PostMessageW(g_message_window, WM_STANDIN_TASK, 0, (LPARAM)t);
            t = next;
        }
        g_waiting = NULL;
    }
    LeaveCriticalSection(&g_lock);
}

/* ---- the test's orders ------------------------------------------------------ */

static void add_order(enum order_kind kind, const char* method, HRESULT hr) {
    /* A failed allocation ends the process rather than silently losing the order. */
    struct order* o = calloc(1, sizeof *o);
    if (o == NULL) abort();
    o->kind = kind;
    o->method = str_dup(method, strlen(method));
    o->hr = hr;
    EnterCriticalSection(&g_lock);
    /* Orders go to the tail, so two orders of one kind for one method are taken in the order
       given, one per call. */
    struct order** end = &g_orders;
    while (*end) end = &(*end)->next;
    *end = o;
    LeaveCriticalSection(&g_lock);
}

static BOOL take_order(enum order_kind kind, const char* method, HRESULT* hr) {
    struct order* found = NULL;
    EnterCriticalSection(&g_lock);
    /* Only the first match is removed; orders of other kinds for the same method stay. Freeing
       waits until the lock is left. */
    for (struct order** o = &g_orders; *o != NULL; o = &(*o)->next) {
        if ((*o)->kind == kind && strcmp((*o)->method, method) == 0) {
            found = *o;
            *o = found->next;
            break;
        }
    }
    LeaveCriticalSection(&g_lock);
    if (found == NULL) return FALSE;
    /* hr may be NULL for orders that carry no result: hold, inline and late. */
    if (hr != NULL) *hr = found->hr;
    free(found->method);
    free(found);
    return TRUE;
}

void add_fail_next(const char* method, HRESULT hr) { add_order(ORDER_FAIL_NEXT, method, hr); }
void add_fail_completion(const char* method, HRESULT hr) { add_order(ORDER_FAIL_COMPLETION, method, hr); }
void add_hold(const char* method) { add_order(ORDER_HOLD, method, S_OK); }
void add_inline(const char* method) { add_order(ORDER_INLINE, method, S_OK); }
void add_late(const char* method) { add_order(ORDER_LATE, method, S_OK); }
void add_refused(const char* name) {
    struct refused* r = calloc(1, sizeof *r);
    if (r == NULL) abort();
    r->name = str_dup(name, strlen(name));
    EnterCriticalSection(&g_lock);
    /* Pushed at the head. A name given twice only adds a second entry, which the lookup treats the
       same. */
    r->next = g_refused;
    g_refused = r;
    LeaveCriticalSection(&g_lock);
}

BOOL interface_refused(const char* name) {
    BOOL found = FALSE;
    EnterCriticalSection(&g_lock);
    for (struct refused* r = g_refused; r != NULL && !found; r = r->next) found = strcmp(r->name, name) == 0;
    LeaveCriticalSection(&g_lock);
    return found;
}

BOOL take_fail_next(const char* method, HRESULT* hr) { return take_order(ORDER_FAIL_NEXT, method, hr); }
BOOL take_fail_completion(const char* method, HRESULT* hr) { return take_order(ORDER_FAIL_COMPLETION, method, hr); }

static void append_task(struct task** list, struct task* t) {
    EnterCriticalSection(&g_lock);
    struct task** end = list;
    while (*end) end = &(*end)->next;
    t->next = NULL;
    *end = t;
    LeaveCriticalSection(&g_lock);
}

/* At most one order is used per completion, with precedence inline, hold, late, then a normal
   post. Example: with both hold and inline pending for a method, its next completion runs at once
   and the hold waits for the one after. */
void schedule_completion(struct task* t) {
    /* Cleared first so a task never keeps late from an earlier scheduling. */
    t->late = FALSE;
    if (take_order(ORDER_INLINE, t->method, NULL)) {
        /* Runs inside the caller's call, so the handler can run before the call that asked has
           returned. */
        t->run(t);
    } else if (take_order(ORDER_HOLD, t->method, NULL)) {
        append_task(&g_held, t);
    } else if (take_order(ORDER_LATE, t->method, NULL)) {
        t->late = TRUE;
        append_task(&g_late, t);
    } else {
        post_task(t);
    }
}

int run_late(void) {
    /* The list is detached under the lock and run without it. A completion that a run schedules
       under another late order lands on a fresh list this call does not run. */
    EnterCriticalSection(&g_lock);
    struct task* t = g_late;
    g_late = NULL;
    LeaveCriticalSection(&g_lock);
    int count = 0;
    while (t != NULL) {
        struct task* next = t->next;
        t->run(t);
        t = next;
        ++count;
    }
    return count;
}

int release_held(const char* method) {
    struct task* released = NULL;
    int count = 0;
    EnterCriticalSection(&g_lock);
    /* Matching tasks are unlinked and pushed onto released, which reverses them. Held A1, B, A2
       released for A gives A2, A1 here, and B stays held. */
    for (struct task** t = &g_held; *t != NULL;) {
        if (strcmp((*t)->method, method) == 0) {
            struct task* found = *t;
            *t = found->next;
            found->next = released;
            released = found;
            ++count;
        } else {
            t = &(*t)->next;
        }
    }
    LeaveCriticalSection(&g_lock);
    /* A hold not yet used ends too. */
    if (count == 0) take_order(ORDER_HOLD, method, NULL);
    /* In the order they were held. */
    struct task* in_order = NULL;
    /* Reversing again restores A1, A2, the order they were held, before posting. */
    while (released != NULL) {
        struct task* next = released->next;
        released->next = in_order;
        in_order = released;
        released = next;
    }
    while (in_order != NULL) {
        struct task* next = in_order->next;
        post_task(in_order);
        in_order = next;
    }
    /* Zero when nothing was held, including when an unused hold order was taken instead. */
    return count;
}

int drop_held(struct env_state* env) {
    struct task* dropped = NULL;
    int count = 0;
    EnterCriticalSection(&g_lock);
    for (struct task** t = &g_held; *t != NULL;) {
        /* Only this environment's tasks that have a drop function are removed. Tasks without one
           stay held and can still be released. */
        if ((*t)->env == env && (*t)->drop != NULL) {
            struct task* found = *t;
            *t = found->next;
            found->next = dropped;
            dropped = found;
            ++count;
        } else {
            t = &(*t)->next;
        }
    }
    LeaveCriticalSection(&g_lock);
    /* Drops run outside the lock, in the reverse of the order they were held. */
    while (dropped != NULL) {
        struct task* next = dropped->next;
        dropped->drop(dropped);
        dropped = next;
    }
    return count;
}

/* ---- the exports ------------------------------------------------------------- */

static BOOL CALLBACK start_once(PINIT_ONCE once, PVOID parameter, PVOID* context) {
    (void)once;
    (void)parameter;
    (void)context;
    /* Until an environment names the window's thread, the thread of the
     * first call stands for it (the program loads the loader and asks for
     * the version on the thread that later runs its window). */
    g_window_thread = GetCurrentThreadId();
    hook_shell_calls();
    /* channel_start may run the test's early commands on this thread, so those orders are in place
       before the first export goes on. */
    channel_start();
    return TRUE;
}

/* InitOnceExecuteOnce runs start_once once for the process. Another thread calling meanwhile waits
   until it has finished. */
static void ensure_started(void) { InitOnceExecuteOnce(&g_started, start_once, NULL, NULL); }

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder, LPWSTR* versionInfo) {
    ensure_started();
    struct call c;
    call_begin(&c, NULL, "GetAvailableCoreWebView2BrowserVersionString");
    record_wtext(&c.rec, browserExecutableFolder);
    /* Cleared before any early return, so the caller sees NULL on every failure. */
    if (versionInfo != NULL) *versionInfo = NULL;
    if (c.stop) return call_end(&c, c.hr);
    if (versionInfo == NULL) return call_end(&c, E_POINTER);
    *versionInfo = wide_dup(STANDIN_BROWSER_VERSION);
    record_wtext(&c.rec, *versionInfo);
    /* A NULL copy is reported as E_OUTOFMEMORY. */
    return call_end(&c, *versionInfo != NULL ? S_OK : E_OUTOFMEMORY);
}

/* The completion of an environment's creation. */
struct environment_done {
    /* First member, so the struct task pointer passed to run can be cast back to the whole struct. */
    struct task task;
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler;
    HRESULT hr;
    struct env_state* env; /* NULL when it failed */
};

static void complete_environment(struct task* t) {
    struct environment_done* d = (struct environment_done*)t;
    ICoreWebView2Environment* environment = d->env != NULL ? environment_object(d->env) : NULL;
    struct record r;
    /* A failed creation is recorded under environment number 0. */
    record_begin(&r, d->env != NULL ? d->env->number : 0, FALSE, "complete:CreateCoreWebView2EnvironmentWithOptions");
    record_hresult(&r, d->hr);
    record_end(&r);
    /* Raising handler_depth around Invoke makes it read above zero for calls the handler makes. */
    enter_handler();
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Invoke(d->handler, d->hr, environment);
    leave_handler();
    /* After the handler returns, the environment reference and the handler reference taken at
       creation are released, then the task is freed. */
    if (environment != NULL) ICoreWebView2Environment_Release(environment);
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Release(d->handler);
    free(d);
}

/* The apartment of this thread as CreateCoreWebView2EnvironmentWithOptions
 * wants it: a single-threaded one. */
static HRESULT apartment_check(void) {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    HRESULT hr = CoGetApartmentType(&type, &qualifier);
    /* An implicit MTA, where this thread never initialized COM itself, counts as not initialized. */
    if (hr == CO_E_NOTINITIALIZED || (SUCCEEDED(hr) && qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA)) {
        return CO_E_NOTINITIALIZED;
    }
    if (FAILED(hr)) return hr;
    /* A multithreaded or neutral apartment gives RPC_E_CHANGED_MODE. */
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA ? S_OK : RPC_E_CHANGED_MODE;
}

/* The user data folder, made as the runtime makes it: the one given, else
 * "<program>.WebView2" beside the program. */
static HRESULT make_user_data_folder(PCWSTR given) {
    WCHAR path[MAX_PATH * 4];
    if (given != NULL && given[0] != L'\0') {
        /* A given path as long as the buffer or longer is refused, leaving room for the
           terminator. */
        if (wcslen(given) >= sizeof path / sizeof path[0]) return E_INVALIDARG;
        wcscpy(path, given);
    } else {
        /* The cap keeps room in the buffer for the appended suffix. A result equal to the cap
           means the name was cut short. */
        DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH * 3);
        if (n == 0 || n >= MAX_PATH * 3) return E_FAIL;
        WCHAR* dot = wcsrchr(path, L'.');
        WCHAR* slash = wcsrchr(path, L'\\');
        /* Only a dot after the last backslash is taken as an extension. C:\app\prog.exe becomes
           C:\app\prog.WebView2, while C:\my.dir\prog becomes C:\my.dir\prog.WebView2. */
        if (dot != NULL && (slash == NULL || dot > slash)) *dot = L'\0';
        wcscat(path, L".WebView2");
    }
    if (CreateDirectoryW(path, NULL)) return S_OK;
    DWORD error = GetLastError();
    /* An existing directory is accepted. An existing file of that name gives ERROR_FILE_EXISTS as
       an HRESULT. */
    if (error == ERROR_ALREADY_EXISTS) {
        DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return S_OK;
        return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    }
    /* Every other failure to create the folder is reported as E_ACCESSDENIED. */
    return E_ACCESSDENIED;
}

STDAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                ICoreWebView2EnvironmentOptions* environmentOptions,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    ensure_started();
    struct call c;
    call_begin(&c, NULL, "CreateCoreWebView2EnvironmentWithOptions");
    record_wtext(&c.rec, browserExecutableFolder);
    record_wtext(&c.rec, userDataFolder);
    record_text(&c.rec, environmentOptions != NULL ? "<options>" : "<null>");
    /* Checks run in order: early stop, NULL handler, then apartment. The window thread is adopted
       only after all of them pass. */
    if (c.stop) return call_end(&c, c.hr);
    if (handler == NULL) return call_end(&c, E_POINTER);
    HRESULT apartment = apartment_check();
    if (FAILED(apartment)) return call_end(&c, apartment);

    /* This thread runs the window from now on: the objects belong to it and
     * their handlers run on it. */
    adopt_window_thread();
    /* calloc leaves env NULL, which a failed completion relies on. */
    struct environment_done* d = calloc(1, sizeof *d);
    if (d == NULL) return call_end(&c, E_OUTOFMEMORY);
    d->task.run = complete_environment;
    d->task.method = "CreateCoreWebView2EnvironmentWithOptions";
    d->handler = handler;
    /* This reference is held until complete_environment releases it after Invoke. */
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_AddRef(handler);
    HRESULT failed = S_OK;
    /* An ordered completion failure skips the folder and the environment, so the handler gets that
       result and no environment. */
    if (take_fail_completion(d->task.method, &failed)) {
        d->hr = failed;
    } else {
        d->hr = make_user_data_folder(userDataFolder);
        if (SUCCEEDED(d->hr)) d->env = new_environment();
    }
    schedule_completion(&d->task);
    /* The call succeeds even when its completion will fail. Under an inline order, the handler has
       already run by this point. */
    return call_end(&c, S_OK);
}
