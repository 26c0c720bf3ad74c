// The Windows build's backend until its WebView2 window comes (it needs the
// WebView2 SDK): the process is made per-monitor DPI aware, as every build
// of the program is on Windows, and building the shell fails, so run_app
// says "error while running Quelm Sadrin Plugins: no window backend in this
// build" and ends with 101.
#include "base/error.hpp"
#include "platform/windows/dpi.hpp"
#include "shell/desktop_backend.hpp"

namespace qsp {

std::shared_ptr<DesktopBackend> ShellBuilder::build(AppContext, const ForwardedStart&) const {
    (void)enable_per_monitor_dpi_awareness();
    throw Error("no window backend in this build");
}

}  // namespace qsp
