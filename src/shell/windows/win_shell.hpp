// The Windows window backend: one Win32 window per configured window, each
// filled by a web view (WebView2 in the program, see web_view.hpp) that shows
// the page from the program's own origin; the page's calls come as posted
// texts and their answers go back as posted texts. The commands themselves
// come from run_app.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "shell/desktop_backend.hpp"
#include "shell/windows/web_view.hpp"

namespace qsp::win32 {

// The program's origin: a plain-http host of its own that the web view
// serves entirely from the program's files (no request for it leaves the
// web view), so that the page has one fixed origin and its local storage
// persists between runs.
inline constexpr const char* ORIGIN = "http://qsp.localhost";

// The window class of the program's windows.
inline constexpr const wchar_t* WINDOW_CLASS = L"QuelmSadrinPluginsWindow";

// Whether `uri` is an address of the program's origin.
bool is_own_uri(std::string_view uri);

// Builds the shell from the builder's settings and the context, around the
// guard and the updater's state that the start-up made (either may be
// absent), its web views made by `host`. The web views keep their profile in
// the folder named by the application identifier in the user's local
// application-data folder. Throws Error when that folder cannot be found.
//
// The event loop runs on the thread that calls run(), which creates the
// windows there; every window operation runs on that thread.
std::shared_ptr<DesktopBackend> build_window_shell(const ShellBuilder::Settings& settings, AppContext context,
                                                   std::unique_ptr<SingleInstance> guard,
                                                   std::optional<UpdaterSettings> updater,
                                                   std::unique_ptr<WebViewHost> host);

}  // namespace qsp::win32
