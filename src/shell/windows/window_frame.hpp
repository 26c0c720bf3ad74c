// The frame of the program's windows: their sizes at a monitor's scale, the
// light or dark title bar, and the application icon.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qsp::win32 {

// The style of the program's windows: title bar, frame, resizable,
// minimizable and maximizable.
inline constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW;
inline constexpr DWORD WINDOW_EX_STYLE = 0;

// The id of the application icon among the program's resources.
inline constexpr int APP_ICON_ID = 32512;

// A length in logical pixels (those of a 96 dpi screen) at `dpi`.
int scale_to_dpi(int logical, UINT dpi);

// The outer size of a program's window whose client area is `width` x
// `height` logical pixels at `dpi`.
SIZE window_size_for_client(int width, int height, UINT dpi);

// Whether the system's theme for applications is dark (the user's
// "Choose your app mode"); light when the setting is not there.
bool system_uses_dark_theme();

// Gives the window's title bar the dark or the light look; false when the
// system refused.
bool set_dark_title_bar(HWND window, bool dark);

// The application icon among the resources of `module` (the program's own:
// GetModuleHandleW(nullptr)), `size` pixels square; nullptr when it has none
// or it cannot be loaded.
HICON load_app_icon(HMODULE module, int size);

}  // namespace qsp::win32
