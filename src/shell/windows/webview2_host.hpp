// The program's web views: Microsoft Edge WebView2, on the runtime installed
// on the system, through the SDK's loader DLL beside the program.
#pragma once

#include <filesystem>
#include <memory>

#include "shell/windows/web_view.hpp"

namespace qsp::win32 {

// The loader's file name, beside the program.
inline constexpr const wchar_t* WEBVIEW2_LOADER = L"WebView2Loader.dll";

// What the start says when the system has no WebView2 runtime.
inline constexpr const char* RUNTIME_MISSING_TEXT = "The Microsoft Edge WebView2 Runtime is not installed";

// Loads the loader from the program's own folder (never from the working
// folder or the search path) and checks that the WebView2 runtime is
// installed. Throws Error: RUNTIME_MISSING_TEXT when no runtime is there;
// "cannot load the WebView2 loader {path}" with the system's error when the
// loader cannot be loaded.
std::unique_ptr<WebViewHost> load_webview2_host();
// The same with the loader at `path` (a full path).
std::unique_ptr<WebViewHost> load_webview2_host(const std::filesystem::path& path);

}  // namespace qsp::win32
