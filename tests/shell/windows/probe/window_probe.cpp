// Test helper: the program's window at the scale that this process is given
// (the system's dpi when it starts), around the stand-in web view. Prints,
// as one JSON line, the window's dpi, its client size, and its outer and
// client size once made as small as it goes, with the outer size that the
// minimum should give; then closes the window. The window tests run it at
// 144 dpi.
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "app/app_context.hpp"
#include "platform/windows/dpi.hpp"
#include "shell/windows/standin_web_view.hpp"
#include "shell/windows/win_shell.hpp"
#include "shell/windows/window_frame.hpp"

namespace {

std::string pair(long a, long b) { return "[" + std::to_string(a) + "," + std::to_string(b) + "]"; }

std::string client_size(HWND w) {
    RECT r{};
    ::GetClientRect(w, &r);
    return pair(r.right - r.left, r.bottom - r.top);
}

std::string outer_size(HWND w) {
    RECT r{};
    ::GetWindowRect(w, &r);
    return pair(r.right - r.left, r.bottom - r.top);
}

}  // namespace

int main() {
    using namespace qsp;
    (void)enable_per_monitor_dpi_awareness();
    test::StandInWeb web;
    std::shared_ptr<DesktopBackend> shell = win32::build_window_shell(
        ShellBuilder::Settings{}, build_app_context(embedded_page_assets()), nullptr, std::nullopt, web.host());
    int code = -1;
    std::thread loop([&] { code = shell->run(); });
    if (!web.wait_for_view()) {
        std::fputs("{\"error\":\"no web view\"}\n", stdout);
        return 1;
    }
    HWND w = web.parent();
    const UINT dpi = ::GetDpiForWindow(w);
    const std::string client = client_size(w);
    ::SetWindowPos(w, nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER);
    const SIZE expected = win32::window_size_for_client(640, 520, dpi);
    const std::string line = "{\"dpi\":" + std::to_string(dpi) + ",\"client\":" + client +
                             ",\"minOuter\":" + outer_size(w) + ",\"minClient\":" + client_size(w) +
                             ",\"expectedMinOuter\":" + pair(expected.cx, expected.cy);
    ::PostMessageW(w, WM_CLOSE, 0, 0);
    loop.join();
    std::printf("%s,\"exit\":%d}\n", line.c_str(), code);
    return 0;
}
