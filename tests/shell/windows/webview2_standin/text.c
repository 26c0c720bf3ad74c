/* Texts of the stand-in: growing byte buffers, and UTF-16 <-> UTF-8. */
#include "standin.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Appends n bytes and keeps the data NUL-terminated. When space runs out, capacity starts at 64
   and doubles until size + n + 1 fits. For example, size 60 plus n 10 grows a capacity of 64 to
   128. */
void text_add(struct text* t, const char* bytes, size_t n) {
    if (t->size + n + 1 > t->cap) {
        size_t cap = t->cap ? t->cap : 64;
        while (cap < t->size + n + 1) cap *= 2;
        char* grown = realloc(t->data, cap);
        if (grown == NULL) abort();
        t->data = grown;
        t->cap = cap;
    }
    if (n) memcpy(t->data + t->size, bytes, n);
    t->size += n;
    t->data[t->size] = '\0';
}

void text_adds(struct text* t, const char* s) { text_add(t, s, strlen(s)); }

void text_addf(struct text* t, const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return;
    /* vsnprintf reports the full formatted length, so longer output is cut to the 255 bytes that
       fit. For example, n 300 adds 255. */
    text_add(t, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

void text_free(struct text* t) {
    free(t->data);
    t->data = NULL;
    t->size = t->cap = 0;
}

char* utf8_of(LPCWSTR w) {
    if (w == NULL) return NULL;
    /* Passing -1 makes the count include the terminator. A count of zero or less yields an empty
       string, not NULL. */
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    char* s = malloc(n > 0 ? (size_t)n : 1);
    if (s == NULL) abort();
    s[0] = '\0';
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL);
    return s;
}

LPWSTR wide_of(const char* utf8, size_t n) {
    /* n bytes need no terminator. len excludes it, so one extra WCHAR is allocated. On allocation
       failure this returns NULL rather than aborting. */
    int len = n ? MultiByteToWideChar(CP_UTF8, 0, utf8, (int)n, NULL, 0) : 0;
    LPWSTR w = CoTaskMemAlloc(((size_t)len + 1) * sizeof(WCHAR));
    if (w == NULL) return NULL;
    if (len) MultiByteToWideChar(CP_UTF8, 0, utf8, (int)n, w, len);
    w[len] = L'\0';
    return w;
}

LPWSTR wide_dup(LPCWSTR w) {
    if (w == NULL) return NULL;
    size_t n = wcslen(w);
    LPWSTR copy = CoTaskMemAlloc((n + 1) * sizeof(WCHAR));
    if (copy != NULL) memcpy(copy, w, (n + 1) * sizeof(WCHAR));
    return copy;
}

char* str_dup(const char* s, size_t n) {
    char* copy = malloc(n + 1);
    if (copy == NULL) abort();
    if (n) memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

/* "0x" and eight hex digits take ten characters, well within 16 with the NUL. */
void hresult_text(HRESULT hr, char out[16]) { snprintf(out, 16, "0x%08lX", (unsigned long)hr); }
