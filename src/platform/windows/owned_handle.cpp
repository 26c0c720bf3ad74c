/*
 * Closes the Windows handle an OwnedHandle holds; -1 means none is held, and nothing is closed.
 */
#include "platform/owned_handle.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qsp {

void OwnedHandle::reset() noexcept {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(release()));
}

}  // namespace qsp
