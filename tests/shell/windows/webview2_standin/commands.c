/* The test's commands: "<id> <command> <args...>", answered by "done <id>
 * <fields...>" or "fail <id> <message>". They run one at a time on the
 * window's thread; before "start" (the orders for the first calls) on the
 * thread of the first export.
 *
 *   start                          the first export goes on (early only)
 *   fail-next <method> <hr>        the next call of method returns hr, doing nothing
 *   fail-completion <method> <hr>  its next asynchronous call completes with hr
 *   hold <method>                  its next completion waits for release
 *   release <method>               -> <completions released>
 *   inline <method>                its next completion comes inside the call, before the call returns (with
 *                                  fail-completion, as a failure)
 *   late <method>                  its next completion is decided at the call (the controller is made)
 *                                  but comes only once the program's loop has ended, from its
 *                                  CoUninitialize on the window's thread; neither the end of its browser
 *                                  nor of its window changes it
 *   refuse <interface>             no object answers the interface from now on (as an older runtime)
 *   resource <uri> [<context>]     -> unfiltered | <hr> <status|none> <reason> <headers> <body>
 *   message <text> <source>        -> <hr> | disabled
 *   message-json <json> <source>   -> <hr> | disabled
 *   navigate <uri>                 -> <hr> <cancel>
 *   frame-navigate <uri>           -> <hr> <cancel>
 *   new-window <uri>               -> <hr> <handled> <new window set>
 *   content-loading [<error page>] -> <hr> (a new document, the page's or, with 1, an error page)
 *   process-failed <kind> [<reason>]  -> <hr> (the reason, unexpected without it, is the one WebView2
 *                                  always gives for the browser's end and an unresponsive page; the
 *                                  browser's end as end-browser has it)
 *   end-browser                    -> <hr> the newest environment's browser ends, also while no view of
 *                                  it is made yet: its objects close, its completions still to come
 *                                  (held ones too) are dropped, its view's ProcessFailed handlers hear
 *                                  of it and then its own BrowserProcessExited handlers
 *   crash-on-reload <count> [<reason>]  the page's process ends again after each of the next count reloads
 *   move <x> <y>, minimize, restore
 *   close [<method>]               the window closes; then the held completions of method follow
 *                                  (-> <completions released>)
 *   window                         -> <visible> <iconic> <l,t,r,b> <width,height>
 *   pixel <x> <y>                  -> RRGGBB
 *   aumid                          -> <id> | <none> | <error hr>
 */
#include "standin.h"

#include <shobjidl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct reply {
    struct text line;
};

static void reply_begin(struct reply* r, const char* kind, const struct fields* f) {
    memset(r, 0, sizeof *r);
    line_field(&r->line, kind, strlen(kind));
    line_field(&r->line, f->v[0], f->n[0]);
}

static void reply_bytes(struct reply* r, const char* bytes, size_t n) { line_field(&r->line, bytes, n); }
static void reply_text(struct reply* r, const char* text) { reply_bytes(r, text, strlen(text)); }

static void reply_int(struct reply* r, long long v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", v);
    reply_text(r, buf);
}

static void reply_hresult(struct reply* r, HRESULT hr) {
    char buf[16];
    hresult_text(hr, buf);
    reply_text(r, buf);
}

static void reply_send(struct reply* r) {
    channel_write(&r->line);
    text_free(&r->line);
}

static void answer_fail(const struct fields* f, const char* message) {
    struct reply r;
    reply_begin(&r, "fail", f);
    reply_text(&r, message);
    reply_send(&r);
}

static void answer_done(const struct fields* f) {
    struct reply r;
    reply_begin(&r, "done", f);
    reply_send(&r);
}

static void answer_hresult(const struct fields* f, HRESULT hr) {
    struct reply r;
    reply_begin(&r, "done", f);
    reply_hresult(&r, hr);
    reply_send(&r);
}

static HRESULT parse_hresult(const char* text) { return (HRESULT)strtoul(text, NULL, 0); }

/* The text as a JSON string, as WebMessageAsJson gives a posted text. */
static void json_string(struct text* out, const char* s, size_t n) {
    text_add(out, "\"", 1);
    for (size_t i = 0; i < n; ++i) {
        unsigned char ch = (unsigned char)s[i];
        switch (ch) {
            case '"': text_adds(out, "\\\""); break;
            case '\\': text_adds(out, "\\\\"); break;
            case '\n': text_adds(out, "\\n"); break;
            case '\r': text_adds(out, "\\r"); break;
            case '\t': text_adds(out, "\\t"); break;
            case '\b': text_adds(out, "\\b"); break;
            case '\f': text_adds(out, "\\f"); break;
            default:
                if (ch < 0x20) {
                    text_addf(out, "\\u%04x", ch);
                } else {
                    text_add(out, (const char*)&ch, 1);
                }
        }
    }
    text_add(out, "\"", 1);
}

/* ---- the page and the browser ------------------------------------------------- */

struct note_text {
    const char* a;
    const char* b;
};

static void note_texts(struct record* r, void* ctx) {
    const struct note_text* t = ctx;
    if (t->a != NULL) record_text(r, t->a);
    if (t->b != NULL) record_text(r, t->b);
}

static void command_resource(const struct fields* f, struct group* g) {
    const char* uri = f->v[2];
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context =
        f->count > 3 ? (COREWEBVIEW2_WEB_RESOURCE_CONTEXT)atoi(f->v[3]) : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    struct reply r;
    reply_begin(&r, "done", f);
    /* Unfiltered, the request goes to the network: the program never sees it. */
    if (!view_filters_match(g, uri, context)) {
        reply_text(&r, "unfiltered");
        reply_send(&r);
        return;
    }
    char context_text[16];
    snprintf(context_text, sizeof context_text, "%d", (int)context);
    struct note_text note = {uri, context_text};
    struct object* args = new_resource_args(g, uri, context);
    HRESULT hr = raise_event(g, EV_WEB_RESOURCE_REQUESTED, args, note_texts, &note);
    int status = 0;
    char* reason = NULL;
    char* headers = NULL;
    struct text body = {0};
    reply_hresult(&r, hr);
    if (resource_args_response(args, &status, &reason, &headers, &body)) {
        reply_int(&r, status);
        reply_text(&r, reason);
        reply_text(&r, headers);
        reply_bytes(&r, body.data, body.size);
    } else {
        reply_text(&r, "none");
        reply_text(&r, "");
        reply_text(&r, "");
        reply_text(&r, "");
    }
    reply_send(&r);
    free(reason);
    free(headers);
    text_free(&body);
    object_release(args);
}

static void command_message(const struct fields* f, struct group* g, BOOL is_string) {
    /* Without IsWebMessageEnabled the page has no postMessage. */
    if (!group_web_messages_enabled(g)) {
        struct reply r;
        reply_begin(&r, "done", f);
        reply_text(&r, "disabled");
        reply_send(&r);
        return;
    }
    struct text json = {0};
    if (is_string) {
        json_string(&json, f->v[2], f->n[2]);
    } else {
        text_add(&json, f->v[2], f->n[2]);
    }
    struct object* args = new_message_args(g, f->v[2], f->n[2], json.data, json.size, f->v[3], is_string);
    struct note_text note = {json.data, f->v[3]};
    HRESULT hr = raise_event(g, EV_WEB_MESSAGE_RECEIVED, args, note_texts, &note);
    object_release(args);
    text_free(&json);
    answer_hresult(f, hr);
}

static void command_navigate(const struct fields* f, struct group* g, enum event ev) {
    struct object* args = new_navigation_args(g, f->v[2]);
    struct note_text note = {f->v[2], NULL};
    HRESULT hr = raise_event(g, ev, args, note_texts, &note);
    struct reply r;
    reply_begin(&r, "done", f);
    reply_hresult(&r, hr);
    reply_int(&r, navigation_args_cancel(args));
    reply_send(&r);
    object_release(args);
}

static void command_new_window(const struct fields* f, struct group* g) {
    struct object* args = new_new_window_args(g, f->v[2]);
    struct note_text note = {f->v[2], NULL};
    HRESULT hr = raise_event(g, EV_NEW_WINDOW_REQUESTED, args, note_texts, &note);
    BOOL handled = FALSE;
    BOOL new_window = FALSE;
    new_window_args_result(args, &handled, &new_window);
    struct reply r;
    reply_begin(&r, "done", f);
    reply_hresult(&r, hr);
    reply_int(&r, handled);
    reply_int(&r, new_window);
    reply_send(&r);
    object_release(args);
}

static void command_content_loading(const struct fields* f, struct group* g) {
    BOOL error_page = f->count > 2 && strcmp(f->v[2], "1") == 0;
    struct object* args = new_content_loading_args(g, error_page);
    struct note_text note = {error_page ? "1" : "0", NULL}; /* IsErrorPage */
    HRESULT hr = raise_event(g, EV_CONTENT_LOADING, args, note_texts, &note);
    object_release(args);
    answer_hresult(f, hr);
}

static void command_process_failed(const struct fields* f, struct group* g) {
    struct failure failure;
    failure.kind = (COREWEBVIEW2_PROCESS_FAILED_KIND)atoi(f->v[2]);
    failure.reason = f->count > 3 ? (COREWEBVIEW2_PROCESS_FAILED_REASON)atoi(f->v[3])
                                  : COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
    /* "The reason is always ..._UNEXPECTED when ProcessFailedKind is
     * ..._BROWSER_PROCESS_EXITED, and ..._UNRESPONSIVE when ProcessFailedKind
     * is ..._RENDER_PROCESS_UNRESPONSIVE." */
    COREWEBVIEW2_PROCESS_FAILED_REASON always = failure.reason;
    if (failure.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        always = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
    } else if (failure.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
        always = COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE;
    }
    if (f->count > 3 && failure.reason != always) {
        answer_fail(f, "WebView2 gives another reason for this kind");
        return;
    }
    failure.reason = always;
    HRESULT hr;
    if (failure.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        hr = browser_process_exited(group_env(g), g);
    } else {
        struct object* args = new_process_failed_args(g, failure.kind, failure.reason);
        hr = raise_event(g, EV_PROCESS_FAILED, args, note_failure, &failure);
        object_release(args);
    }
    answer_hresult(f, hr);
}

/* ---- the program's window -------------------------------------------------------- */

static void command_window(const struct fields* f, HWND w) {
    RECT outer;
    RECT client;
    GetWindowRect(w, &outer);
    GetClientRect(w, &client);
    char text[96];
    struct reply r;
    reply_begin(&r, "done", f);
    reply_int(&r, IsWindowVisible(w) ? 1 : 0);
    reply_int(&r, IsIconic(w) ? 1 : 0);
    snprintf(text, sizeof text, "%ld,%ld,%ld,%ld", outer.left, outer.top, outer.right, outer.bottom);
    reply_text(&r, text);
    snprintf(text, sizeof text, "%ld,%ld", client.right - client.left, client.bottom - client.top);
    reply_text(&r, text);
    reply_send(&r);
}

/* The colour at x,y of the client area, drawn anew (the view's window in it
 * included). */
static void command_pixel(const struct fields* f, HWND w) {
    int x = atoi(f->v[2]);
    int y = atoi(f->v[3]);
    RedrawWindow(w, NULL, NULL, RDW_ERASE | RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    HDC dc = GetDCEx(w, NULL, DCX_CACHE);
    COLORREF color = dc != NULL ? GetPixel(dc, x, y) : CLR_INVALID;
    if (dc != NULL) ReleaseDC(w, dc);
    if (color == CLR_INVALID) {
        answer_fail(f, "no pixel there");
        return;
    }
    char text[8];
    snprintf(text, sizeof text, "%02X%02X%02X", GetRValue(color), GetGValue(color), GetBValue(color));
    struct reply r;
    reply_begin(&r, "done", f);
    reply_text(&r, text);
    reply_send(&r);
}

static void command_aumid(const struct fields* f) {
    PWSTR id = NULL;
    HRESULT hr = GetCurrentProcessExplicitAppUserModelID(&id);
    struct reply r;
    reply_begin(&r, "done", f);
    if (FAILED(hr)) {
        char text[32];
        char code[16];
        hresult_text(hr, code);
        snprintf(text, sizeof text, "<error %s>", code);
        reply_text(&r, text);
    } else if (id == NULL) {
        reply_text(&r, "<none>");
    } else {
        char* utf8 = utf8_of(id);
        reply_text(&r, utf8);
        free(utf8);
    }
    if (id != NULL) CoTaskMemFree(id);
    reply_send(&r);
}

/* ---- dispatch ----------------------------------------------------------------------- */

static BOOL is(const struct fields* f, const char* name, size_t args) {
    return strcmp(f->v[1], name) == 0 && f->count >= args + 2;
}

/* The orders that name one method or interface. */
static const struct {
    const char* command;
    void (*add)(const char* name);
} NAMED_ORDERS[] = {
    {"hold", add_hold},
    {"inline", add_inline},
    {"late", add_late},
    {"refuse", add_refused},
};

BOOL run_command(struct fields* f, BOOL early) {
    if (f->count < 2) {
        if (f->count == 1) answer_fail(f, "no command");
        return FALSE;
    }
    if (is(f, "start", 0)) {
        if (early) {
            answer_done(f);
        } else {
            answer_fail(f, "already started");
        }
        return early;
    }
    if (is(f, "fail-next", 2)) {
        add_fail_next(f->v[2], parse_hresult(f->v[3]));
        answer_done(f);
        return FALSE;
    }
    if (is(f, "fail-completion", 2)) {
        add_fail_completion(f->v[2], parse_hresult(f->v[3]));
        answer_done(f);
        return FALSE;
    }
    if (is(f, "release", 1)) {
        struct reply r;
        reply_begin(&r, "done", f);
        reply_int(&r, release_held(f->v[2]));
        reply_send(&r);
        return FALSE;
    }
    for (size_t i = 0; i < sizeof NAMED_ORDERS / sizeof NAMED_ORDERS[0]; ++i) {
        if (is(f, NAMED_ORDERS[i].command, 1)) {
            NAMED_ORDERS[i].add(f->v[2]);
            answer_done(f);
            return FALSE;
        }
    }
    if (early) {
        answer_fail(f, "not before start");
        return FALSE;
    }
    if (is(f, "crash-on-reload", 1)) {
        crash_on_reload(atoi(f->v[2]), f->count > 3 ? (COREWEBVIEW2_PROCESS_FAILED_REASON)atoi(f->v[3])
                                                    : COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED);
        answer_done(f);
        return FALSE;
    }
    if (is(f, "aumid", 0)) {
        command_aumid(f);
        return FALSE;
    }
    if (is(f, "end-browser", 0)) {
        struct env_state* env = newest_environment();
        if (env == NULL || env->closed) {
            answer_fail(f, "no running browser");
        } else {
            answer_hresult(f, browser_process_exited(env, open_group_of(env)));
        }
        return FALSE;
    }

    static const char* const PAGE_COMMANDS[] = {"resource",       "message",    "message-json",    "navigate",
                                                "frame-navigate", "new-window", "content-loading", "process-failed"};
    for (size_t i = 0; i < sizeof PAGE_COMMANDS / sizeof PAGE_COMMANDS[0]; ++i) {
        if (strcmp(f->v[1], PAGE_COMMANDS[i]) != 0) continue;
        struct group* g = current_group();
        if (g == NULL) {
            answer_fail(f, "no open web view");
        } else if (is(f, "resource", 1)) {
            command_resource(f, g);
        } else if (is(f, "message", 2)) {
            command_message(f, g, TRUE);
        } else if (is(f, "message-json", 2)) {
            command_message(f, g, FALSE);
        } else if (is(f, "navigate", 1)) {
            command_navigate(f, g, EV_NAVIGATION_STARTING);
        } else if (is(f, "frame-navigate", 1)) {
            command_navigate(f, g, EV_FRAME_NAVIGATION_STARTING);
        } else if (is(f, "new-window", 1)) {
            command_new_window(f, g);
        } else if (is(f, "content-loading", 0)) {
            command_content_loading(f, g);
        } else if (is(f, "process-failed", 1)) {
            command_process_failed(f, g);
        } else {
            answer_fail(f, "missing arguments");
        }
        return FALSE;
    }

    static const char* const WINDOW_COMMANDS[] = {"move", "minimize", "restore", "close", "window", "pixel"};
    for (size_t i = 0; i < sizeof WINDOW_COMMANDS / sizeof WINDOW_COMMANDS[0]; ++i) {
        if (strcmp(f->v[1], WINDOW_COMMANDS[i]) != 0) continue;
        HWND w = program_window();
        if (w == NULL || !IsWindow(w)) {
            answer_fail(f, "no window");
        } else if (is(f, "move", 2)) {
            SetWindowPos(w, NULL, atoi(f->v[2]), atoi(f->v[3]), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            answer_done(f);
        } else if (is(f, "minimize", 0)) {
            ShowWindow(w, SW_MINIMIZE);
            answer_done(f);
        } else if (is(f, "restore", 0)) {
            ShowWindow(w, SW_RESTORE);
            answer_done(f);
        } else if (is(f, "close", 0)) {
            PostMessageW(w, WM_CLOSE, 0, 0);
            if (f->count > 2) {
                /* The held completions of the method follow the close in the
                 * window's queue: they come once the window is gone, before
                 * the loop ends. */
                struct reply r;
                reply_begin(&r, "done", f);
                reply_int(&r, release_held(f->v[2]));
                reply_send(&r);
            } else {
                answer_done(f);
            }
        } else if (is(f, "window", 0)) {
            command_window(f, w);
        } else if (is(f, "pixel", 2)) {
            command_pixel(f, w);
        } else {
            answer_fail(f, "missing arguments");
        }
        return FALSE;
    }
    answer_fail(f, "unknown command");
    return FALSE;
}
