// The calling thread's character set for the C library's multibyte text.
#pragma once

namespace qsp {

// While it lives, the calling thread converts multibyte text (as the
// archive reader does when it looks at entry names) the same whatever the
// process's locale is; the thread's earlier setting comes back when it
// ends. On Linux a UTF-8 locale of the thread's own (uselocale); where none
// exists nothing changes. On Windows, whose C runtime has no UTF-8 locale,
// a "C" locale of the thread's own.
class Utf8ThreadLocale {
public:
    Utf8ThreadLocale() noexcept;
    ~Utf8ThreadLocale();
    Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
    Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

private:
    void* previous_ = nullptr;
};

}  // namespace qsp
