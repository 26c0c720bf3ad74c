// The start of the Windows backend: the add-ons that need no window, then
// WebView2, then the shell.
#include "platform/windows/dpi.hpp"
#include "shell/desktop_backend.hpp"
#include "shell/windows/webview2_host.hpp"
#include "shell/windows/win_shell.hpp"
#include "shell/windows/window_frame.hpp"

namespace qsp {

std::shared_ptr<DesktopBackend> ShellBuilder::build(AppContext context, const ForwardedStart& start) const {
    // Add-on 1: a second start hands over its arguments here and ends,
    // before anything of the window system is touched.
    std::unique_ptr<SingleInstance> guard;
    if (settings_.guard) {
        guard = SingleInstance::acquire(context.config.identifier, start);
        if (!guard) return nullptr;
    }
    // Add-on 3: the updater's state, from the configuration.
    std::optional<UpdaterSettings> updater;
    if (settings_.updater) updater = updater_settings(context.config, settings_.update_feed);
    // The windows are drawn at each monitor's own scale. (The program's
    // manifest says so too; this holds where it was not read.)
    (void)enable_per_monitor_dpi_awareness();
    // Without a WebView2 runtime the program has no window to show: it says so
    // before it makes one.
    std::unique_ptr<win32::WebViewHost> host = win32::load_webview2_host();
    // The program's windows carry its identifier as their application user
    // model ID, so that the task bar groups them with the program's
    // shortcut; set before the first window, as WebView2 would otherwise give
    // the window one of its own.
    (void)win32::set_application_id(context.config.identifier);
    return win32::build_window_shell(settings_, std::move(context), std::move(guard), std::move(updater),
                                     std::move(host));
}

}  // namespace qsp
