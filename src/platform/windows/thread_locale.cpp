#include "platform/thread_locale.hpp"

namespace qsp {

// On Windows the archive reader is to be asked for wide-character entry
// names, which need no conversion; the thread's code page stays as it is.
Utf8ThreadLocale::Utf8ThreadLocale() noexcept = default;

Utf8ThreadLocale::~Utf8ThreadLocale() = default;

}  // namespace qsp
