/* The channel to the test: a named pipe that the test made and named in
 * QSP_WEBVIEW2_STANDIN_PIPE, connected at the first call of an export.
 *
 * Lines of UTF-8 fields separated by TAB, each field escaped (\ as \\, TAB
 * as \t, LF as \n, CR as \r; every other byte as it is). This side pushes a
 * "rec" line for every call as it ends and answers each command with "done
 * <id> ..." or "fail <id> <message>"; the test sends "<id> <command>
 * <args...>". The pipe is used from several threads at once (the reader, and
 * any thread that calls in), so it is opened for overlapped I/O: a pending
 * read never holds back a write. */
#include "standin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HANDLE g_pipe = INVALID_HANDLE_VALUE;
static volatile LONG g_broken;
static CRITICAL_SECTION g_write_lock;
static HANDLE g_write_event;
static HANDLE g_read_event;
static LONG64 g_sequence;

/* What was read from the pipe and not yet taken as a line. */
static char g_in[8192];
static size_t g_in_start;
static size_t g_in_end;

void channel_init(void);
void channel_init(void) {
    InitializeCriticalSection(&g_write_lock);
    g_write_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    g_read_event = CreateEventW(NULL, TRUE, FALSE, NULL);
}

BOOL channel_connected(void) { return g_pipe != INVALID_HANDLE_VALUE && !g_broken; }

void line_field(struct text* line, const char* bytes, size_t n) {
    if (line->size) text_add(line, "\t", 1);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        char escaped = 0;
        switch (bytes[i]) {
            case '\\': escaped = '\\'; break;
            case '\t': escaped = 't'; break;
            case '\n': escaped = 'n'; break;
            case '\r': escaped = 'r'; break;
            default: break;
        }
        if (!escaped) continue;
        const char pair[2] = {'\\', escaped};
        text_add(line, bytes + start, i - start);
        text_add(line, pair, 2);
        start = i + 1;
    }
    text_add(line, bytes + start, n - start);
}

static void write_all(const char* data, size_t n) {
    while (n > 0 && !g_broken) {
        OVERLAPPED o;
        memset(&o, 0, sizeof o);
        o.hEvent = g_write_event;
        ResetEvent(g_write_event);
        DWORD chunk = n > 65536 ? 65536 : (DWORD)n;
        DWORD written = 0;
        if (!WriteFile(g_pipe, data, chunk, NULL, &o) && GetLastError() != ERROR_IO_PENDING) {
            InterlockedExchange(&g_broken, 1);
            return;
        }
        if (!GetOverlappedResult(g_pipe, &o, &written, TRUE) || written == 0) {
            InterlockedExchange(&g_broken, 1);
            return;
        }
        data += written;
        n -= written;
    }
}

void channel_write(struct text* line) {
    if (!channel_connected()) return;
    text_add(line, "\n", 1);
    EnterCriticalSection(&g_write_lock);
    write_all(line->data, line->size);
    LeaveCriticalSection(&g_write_lock);
}

/* ---- records ------------------------------------------------------------ */

void record_begin(struct record* r, int env, BOOL closed, const char* method) {
    memset(r, 0, sizeof *r);
    record_int(r, env);
    record_bool(r, closed);
    record_text(r, on_window_thread() ? "window" : "other");
    record_bool(r, handler_depth() > 0);
    record_text(r, method);
}

void record_bytes(struct record* r, const char* bytes, size_t n) { line_field(&r->line, bytes, n); }

void record_text(struct record* r, const char* utf8) {
    if (utf8 == NULL) utf8 = "<null>";
    line_field(&r->line, utf8, strlen(utf8));
}

void record_wtext(struct record* r, LPCWSTR w) {
    char* s = utf8_of(w);
    record_text(r, s);
    free(s);
}

void record_bool(struct record* r, BOOL b) { record_text(r, b ? "1" : "0"); }

void record_int(struct record* r, long long v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", v);
    record_text(r, buf);
}

void record_hwnd(struct record* r, HWND h) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)(ULONG_PTR)h);
    record_text(r, buf);
}

void record_rect(struct record* r, RECT rc) {
    char buf[64];
    snprintf(buf, sizeof buf, "%ld,%ld,%ld,%ld", rc.left, rc.top, rc.right, rc.bottom);
    record_text(r, buf);
}

void record_color(struct record* r, COREWEBVIEW2_COLOR c) {
    char buf[32];
    snprintf(buf, sizeof buf, "%u,%u,%u,%u", c.A, c.R, c.G, c.B);
    record_text(r, buf);
}

void record_hresult(struct record* r, HRESULT hr) {
    char buf[16];
    hresult_text(hr, buf);
    record_text(r, buf);
}

void record_end(struct record* r) {
    if (channel_connected()) {
        struct text line = {0};
        EnterCriticalSection(&g_write_lock);
        char seq[32];
        snprintf(seq, sizeof seq, "%lld", (long long)++g_sequence);
        line_field(&line, "rec", 3);
        line_field(&line, seq, strlen(seq));
        /* When it happened, in milliseconds of the performance counter: the
         * test measures pauses by it, whenever it reads the line. */
        LARGE_INTEGER counter;
        LARGE_INTEGER frequency;
        QueryPerformanceCounter(&counter);
        QueryPerformanceFrequency(&frequency);
        char ms[32];
        snprintf(ms, sizeof ms, "%lld", (long long)(counter.QuadPart / (frequency.QuadPart / 1000)));
        line_field(&line, ms, strlen(ms));
        text_add(&line, "\t", 1);
        text_add(&line, r->line.data, r->line.size);
        text_add(&line, "\n", 1);
        write_all(line.data, line.size);
        LeaveCriticalSection(&g_write_lock);
        text_free(&line);
    }
    text_free(&r->line);
}

/* ---- reading -------------------------------------------------------------- */

static BOOL read_more(void) {
    if (g_in_start > 0) {
        memmove(g_in, g_in + g_in_start, g_in_end - g_in_start);
        g_in_end -= g_in_start;
        g_in_start = 0;
    }
    if (g_in_end == sizeof g_in) return TRUE; /* a long line: taken in parts */
    OVERLAPPED o;
    memset(&o, 0, sizeof o);
    o.hEvent = g_read_event;
    ResetEvent(g_read_event);
    DWORD got = 0;
    if (!ReadFile(g_pipe, g_in + g_in_end, (DWORD)(sizeof g_in - g_in_end), NULL, &o) &&
        GetLastError() != ERROR_IO_PENDING) {
        return FALSE;
    }
    if (!GetOverlappedResult(g_pipe, &o, &got, TRUE) && GetLastError() != ERROR_MORE_DATA) return FALSE;
    if (got == 0) return FALSE;
    g_in_end += got;
    return TRUE;
}

/* The next line, without its end; FALSE once the test closed the pipe. */
static BOOL read_line(struct text* line) {
    line->size = 0;
    for (;;) {
        char* end = memchr(g_in + g_in_start, '\n', g_in_end - g_in_start);
        if (end != NULL) {
            text_add(line, g_in + g_in_start, (size_t)(end - (g_in + g_in_start)));
            g_in_start = (size_t)(end - g_in) + 1;
            return TRUE;
        }
        text_add(line, g_in + g_in_start, g_in_end - g_in_start);
        g_in_start = g_in_end = 0;
        if (!read_more()) return FALSE;
    }
}

static void add_unescaped(struct fields* f, const char* s, size_t n) {
    char* out = malloc(n + 1);
    if (out == NULL) abort();
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '\\' && i + 1 < n) {
            char next = s[i + 1];
            char plain = next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next == '\\' ? '\\' : 0;
            if (plain) {
                out[k++] = plain;
                ++i;
                continue;
            }
        }
        out[k++] = s[i];
    }
    out[k] = '\0';
    f->v = realloc(f->v, (f->count + 1) * sizeof *f->v);
    f->n = realloc(f->n, (f->count + 1) * sizeof *f->n);
    if (f->v == NULL || f->n == NULL) abort();
    f->v[f->count] = out;
    f->n[f->count] = k;
    ++f->count;
}

static void split_fields(const struct text* line, struct fields* f) {
    memset(f, 0, sizeof *f);
    size_t start = 0;
    for (size_t i = 0; i <= line->size; ++i) {
        if (i == line->size || line->data[i] == '\t') {
            add_unescaped(f, line->data + start, i - start);
            start = i + 1;
        }
    }
}

void fields_free(struct fields* f) {
    for (size_t i = 0; i < f->count; ++i) free(f->v[i]);
    free(f->v);
    free(f->n);
    memset(f, 0, sizeof *f);
}

/* A command from the reader, run on the window's thread. */
struct posted_command {
    struct task task;
    struct fields* fields;
    HANDLE done;
};

static void run_posted_command(struct task* t) {
    struct posted_command* c = (struct posted_command*)t;
    run_command(c->fields, FALSE);
    SetEvent(c->done);
}

/* Takes the test's commands one at a time: each runs on the window's thread
 * (waiting there until the first environment made that thread known), and
 * the next is read once it has been answered. */
static DWORD WINAPI reader_main(void* unused) {
    (void)unused;
    struct text line = {0};
    HANDLE done = CreateEventW(NULL, FALSE, FALSE, NULL);
    while (read_line(&line)) {
        struct fields f;
        split_fields(&line, &f);
        struct posted_command c;
        memset(&c, 0, sizeof c);
        c.task.run = run_posted_command;
        c.fields = &f;
        c.done = done;
        post_task(&c.task);
        WaitForSingleObject(done, INFINITE);
        fields_free(&f);
    }
    InterlockedExchange(&g_broken, 1);
    text_free(&line);
    return 0;
}

static void say(const char* text) {
    DWORD written = 0;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != NULL && err != INVALID_HANDLE_VALUE) WriteFile(err, text, (DWORD)strlen(text), &written, NULL);
}

void channel_start(void) {
    WCHAR name[1024];
    DWORD n = GetEnvironmentVariableW(L"QSP_WEBVIEW2_STANDIN_PIPE", name, sizeof name / sizeof name[0]);
    if (n == 0 || n >= sizeof name / sizeof name[0]) return;
    HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (pipe == INVALID_HANDLE_VALUE) {
        char text[96];
        snprintf(text, sizeof text, "webview2 stand-in: cannot connect to its pipe (error %lu)\n", GetLastError());
        say(text);
        return;
    }
    g_pipe = pipe;
    /* The orders for the first calls come before "start". */
    struct text line = {0};
    while (read_line(&line)) {
        struct fields f;
        split_fields(&line, &f);
        BOOL started = run_command(&f, TRUE);
        fields_free(&f);
        if (started) break;
    }
    text_free(&line);
    HANDLE reader = CreateThread(NULL, 0, reader_main, NULL, 0, NULL);
    if (reader != NULL) CloseHandle(reader);
}
