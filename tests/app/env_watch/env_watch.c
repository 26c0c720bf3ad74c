// Test-only preload library for the window tests: notes each change of the
// process's environment or locale (setenv, unsetenv, putenv, clearenv, and
// setlocale given a locale), one line each, in the file that
// QSP_ENV_WATCH_LOG names when the process starts:
//
//   <pid> <call> <variable or category> <own threads> <threads>
//
// "own threads" counts the threads running at that moment, beside the one
// making the change, that the program's own code started: those whose
// pthread_create was called from the program, its window module or the C++
// library (std::thread, std::async). Threads that other libraries start for
// themselves (the web engine's, GLib's) are counted in "threads" only.
//
// The programs that the watched one starts inherit the library and note
// their own changes under their own process number.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char log_path[4096];
static char program_path[4096];
static atomic_int own_running;
static _Thread_local int own_thread;

__attribute__((constructor)) static void read_settings(void) {
    const char* path = getenv("QSP_ENV_WATCH_LOG");
    if (path != NULL) snprintf(log_path, sizeof log_path, "%s", path);
    ssize_t n = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
    program_path[n > 0 ? n : 0] = '\0';
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// ---- which threads are the program's own -------------------------------------------

static int ends_with(const char* text, const char* end) {
    size_t t = strlen(text), e = strlen(end);
    return t >= e && strcmp(text + t - e, end) == 0;
}

// Whether the code at `address` is the program's: its executable, its window
// module, or the C++ library that its std::thread and std::async go through.
static int program_code(void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == NULL) return 0;
    const char* name = info.dli_fname;
    const char* base = strrchr(name, '/');
    base = base != NULL ? base + 1 : name;
    return strcmp(name, program_path) == 0 || ends_with(name, "-window.so") || strncmp(base, "libstdc++", 9) == 0;
}

struct start {
    void* (*routine)(void*);
    void* arg;
};

static void own_thread_ended(void* unused) {
    (void)unused;
    atomic_fetch_sub(&own_running, 1);
}

static void* run_own_thread(void* data) {
    struct start s = *(struct start*)data;
    free(data);
    own_thread = 1;
    void* result = NULL;
    pthread_cleanup_push(own_thread_ended, NULL);
    result = s.routine(s.arg);
    pthread_cleanup_pop(1);
    return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    if (!program_code(__builtin_return_address(0))) return REAL(pthread_create)(thread, attr, routine, arg);
    struct start* s = malloc(sizeof *s);
    if (s == NULL) return REAL(pthread_create)(thread, attr, routine, arg);
    s->routine = routine;
    s->arg = arg;
    atomic_fetch_add(&own_running, 1);
    int rc = REAL(pthread_create)(thread, attr, run_own_thread, s);
    if (rc != 0) {
        atomic_fetch_sub(&own_running, 1);
        free(s);
    }
    return rc;
}

// ---- the changes -----------------------------------------------------------------

static int thread_count(void) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == NULL) return -1;
    int count = 0;
    for (struct dirent* e = readdir(tasks); e != NULL; e = readdir(tasks)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

static void note(const char* call, const char* what) {
    if (log_path[0] == '\0') return;
    int others = atomic_load(&own_running) - own_thread;
    char line[512];
    int len = snprintf(line, sizeof line, "%d %s %.200s %d %d\n", (int)getpid(), call, what, others, thread_count());
    if (len <= 0) return;
    if ((size_t)len >= sizeof line) len = (int)sizeof line - 1;
    int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = write(fd, line, (size_t)len);
    (void)written;
    close(fd);
}

int setenv(const char* name, const char* value, int overwrite) {
    note("setenv", name);
    return REAL(setenv)(name, value, overwrite);
}

int unsetenv(const char* name) {
    note("unsetenv", name);
    return REAL(unsetenv)(name);
}

int putenv(char* entry) {
    char name[256];
    snprintf(name, sizeof name, "%.*s", (int)strcspn(entry, "="), entry);
    note("putenv", name);
    return REAL(putenv)(entry);
}

int clearenv(void) {
    note("clearenv", "-");
    return REAL(clearenv)();
}

static const char* category_name(int category) {
    switch (category) {
        case LC_ALL: return "LC_ALL";
        case LC_CTYPE: return "LC_CTYPE";
        case LC_NUMERIC: return "LC_NUMERIC";
        case LC_TIME: return "LC_TIME";
        case LC_COLLATE: return "LC_COLLATE";
        case LC_MONETARY: return "LC_MONETARY";
        case LC_MESSAGES: return "LC_MESSAGES";
        default: return "other";
    }
}

char* setlocale(int category, const char* locale) {
    // A null locale only asks which one is set.
    if (locale != NULL) note("setlocale", category_name(category));
    return REAL(setlocale)(category, locale);
}
