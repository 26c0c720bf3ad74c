/*
 * Switches the calling thread to a UTF-8 character-type locale while a Utf8ThreadLocale lives,
 * then restores the previous locale.
 */
#include "platform/thread_locale.hpp"

#include <locale.h>

#include <initializer_list>

namespace qsp {

namespace {

locale_t utf8_locale() {
    // Built once per process from the first name the system knows; null means none was found, and
    // the thread is left unchanged.
    static const locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
        }
        return static_cast<locale_t>(nullptr);
    }();
    return locale;
}

}  // namespace

Utf8ThreadLocale::Utf8ThreadLocale() noexcept {
    if (locale_t l = utf8_locale()) previous_ = ::uselocale(l);
}

Utf8ThreadLocale::~Utf8ThreadLocale() {
    if (previous_ != nullptr) ::uselocale(static_cast<locale_t>(previous_));
}

}  // namespace qsp
