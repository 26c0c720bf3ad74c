#include "platform/thread_locale.hpp"

namespace qsp {

// Entry names are read through the wide-character calls on Windows; the
// thread's code page stays as it is.
Utf8ThreadLocale::Utf8ThreadLocale() noexcept = default;

Utf8ThreadLocale::~Utf8ThreadLocale() = default;

}  // namespace qsp
