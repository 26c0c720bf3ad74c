/*
 * Closes the owned file descriptor, if it holds one, when reset.
 */
#include "platform/owned_handle.hpp"

#include <unistd.h>

namespace qsp {

void OwnedHandle::reset() noexcept {
    if (handle_ != -1) ::close(static_cast<int>(release()));
}

}  // namespace qsp
