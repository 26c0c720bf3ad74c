// The calling thread's character set for the C library's multibyte text.
#pragma once

namespace qsp {

// While it lives, the calling thread converts multibyte text (as the
// archive reader does with entry names) as UTF-8, whatever the process's
// locale is; the thread's earlier setting comes back when it ends. On Linux
// a UTF-8 locale of the thread's own (uselocale); where none exists nothing
// changes. On Windows nothing changes either: there the archive reader is to
// be asked for wide-character names, which need no conversion.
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
