/*
 * Computes the program's window sizes at a monitor's scale, reads the user's app theme from the
 * registry, and applies the dark or light title bar through DWM. It also sets the process's
 * application user model ID and loads the application icon from the module's resources. The
 * functions keep no state of their own. The loader sets the application ID before any window
 * exists.
 */
#include "shell/windows/window_frame.hpp"

#include <dwmapi.h>
#include <shobjidl.h>

#include "platform/windows/win_text.hpp"

namespace qsp::win32 {

namespace {

// The title bar's dark mode: attribute 20 from Windows 10 20H1 on, 19 on the
// Windows 10 versions before it.
constexpr DWORD DARK_TITLE_BAR_ATTRIBUTE = 20;
constexpr DWORD DARK_TITLE_BAR_ATTRIBUTE_BEFORE_20H1 = 19;

}  // namespace

// MulDiv multiplies before dividing and rounds to the nearest pixel: 100 logical pixels at 144 dpi
// become 100*144/96 = 150.
int scale_to_dpi(int logical, UINT dpi) { return ::MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

SIZE window_size_for_client(int width, int height, UINT dpi) {
    // The rectangle starts at the origin, so after adjustment left and top go negative. Width and
    // height therefore come from the differences, not from right and bottom alone.
    RECT r{0, 0, scale_to_dpi(width, dpi), scale_to_dpi(height, dpi)};
    // The frame's own thickness at that scale; without the call, the client
    // size itself.
    ::AdjustWindowRectExForDpi(&r, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

bool system_uses_dark_theme() {
    // Any failure reads as light, as does a value of any kind other than a DWORD, because rc is
    // then not ERROR_SUCCESS.
    DWORD light = 1;
    DWORD size = sizeof light;
    LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return rc == ERROR_SUCCESS && light == 0;
}

bool uses_dark_look(Theme theme) {
    return theme == Theme::Dark || (theme == Theme::System && system_uses_dark_theme());
}

bool set_dark_title_bar(HWND window, bool dark) {
    BOOL value = dark ? TRUE : FALSE;
    // The newer attribute is tried first. On failure the older one is tried, and the result is
    // false only when both are refused.
    if (SUCCEEDED(::DwmSetWindowAttribute(window, DARK_TITLE_BAR_ATTRIBUTE, &value, sizeof value))) return true;
    return SUCCEEDED(::DwmSetWindowAttribute(window, DARK_TITLE_BAR_ATTRIBUTE_BEFORE_20H1, &value, sizeof value));
}

bool set_application_id(const std::string& id) {
    return SUCCEEDED(::SetCurrentProcessExplicitAppUserModelID(win::widen(id).c_str()));
}

// LoadImageW returns a generic HANDLE, hence the cast. It returns null when the resource is
// missing.
HICON load_app_icon(HMODULE module, int size) {
    return static_cast<HICON>(
        ::LoadImageW(module, MAKEINTRESOURCEW(APP_ICON_ID), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

}  // namespace qsp::win32
