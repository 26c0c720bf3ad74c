// The calling thread's character set for the C library's multibyte text.
#pragma once

namespace qsp {

// While it lives, the calling thread converts multibyte text (as the
// archive reader does with entry names) the same whatever the process's
// locale is; the thread's earlier setting comes back when it ends. On Linux
// a UTF-8 locale of the thread's own (uselocale); where none exists nothing
// changes. On Windows, whose C runtime has no UTF-8 locale, a "C" locale of
// the thread's own: there the archive reader hands names that state no
// character set over as their bytes, and names that state one are asked
// for as UTF-8.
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
