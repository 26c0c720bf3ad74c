/*
 * Makes the process per-monitor DPI aware, looking the setter up in user32 at run time. It tries
 * the version 2 context first, then version 1, and returns false when user32 or the call is
 * missing or both contexts are refused.
 */
#include "platform/windows/dpi.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qsp {

bool enable_per_monitor_dpi_awareness() {
    // Looked up at run time: older systems lack the call.
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return false;
    using SetContext = BOOL(WINAPI*)(HANDLE);
    auto set_context = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    if (set_context != nullptr) {
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, then _PER_MONITOR_AWARE.
        if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return true;
        if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3)))) return true;
    }
    return false;
}

}  // namespace qsp
