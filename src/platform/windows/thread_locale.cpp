#include "platform/thread_locale.hpp"

#include <clocale>
#include <string>

#include <locale.h>

namespace qsp {

namespace {

// What the thread had before: its locale setting and its own locale.
struct Saved {
    int per_thread_setting;
    std::string ctype;
};

}  // namespace

// The C runtime has no UTF-8 locale. The thread takes a "C" locale of its
// own instead, the same whatever the system's code pages are.
Utf8ThreadLocale::Utf8ThreadLocale() noexcept {
    const int setting = ::_configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
    if (setting == -1) return;
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    try {
        previous_ = new Saved{setting, ctype != nullptr ? ctype : "C"};
    } catch (...) {
        ::_configthreadlocale(setting);
        return;
    }
    std::setlocale(LC_CTYPE, "C");
}

Utf8ThreadLocale::~Utf8ThreadLocale() {
    auto* saved = static_cast<Saved*>(previous_);
    if (saved == nullptr) return;
    std::setlocale(LC_CTYPE, saved->ctype.c_str());
    ::_configthreadlocale(saved->per_thread_setting);
    delete saved;
}

}  // namespace qsp
