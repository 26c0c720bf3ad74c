// The frame of the program's windows: their sizes at a monitor's scale, the
// light or dark title bar, and the application icon.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/theme.hpp"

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

// Whether a window in `theme` has the dark look: "dark", or "system" while
// the system's app mode is dark.
bool uses_dark_look(Theme theme);

// The page's surface colour in the light and in the dark look: the window's
// background, and its web view's where the page has drawn nothing yet.
inline constexpr COLORREF LIGHT_BACKGROUND = RGB(0xff, 0xff, 0xff);
inline constexpr COLORREF DARK_BACKGROUND = RGB(0x18, 0x18, 0x1b);
inline COLORREF window_background(bool dark) { return dark ? DARK_BACKGROUND : LIGHT_BACKGROUND; }

// Gives the window's title bar the dark or the light look; false when the
// system refused.
bool set_dark_title_bar(HWND window, bool dark);

// Gives the process's windows the application user model ID `id` (the
// application identifier), by which the task bar groups them with the
// program's shortcut. False when the system refused.
bool set_application_id(const std::string& id);

// The application icon among the resources of `module` (the program's own:
// GetModuleHandleW(nullptr)), `size` pixels square; nullptr when it has none
// or it cannot be loaded.
HICON load_app_icon(HMODULE module, int size);

}  // namespace qsp::win32
