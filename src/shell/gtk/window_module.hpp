// The GTK/WebKitGTK window is a module of its own, beside the program
// ("<program>-window.so"), which the program loads only once it knows that it
// is the running instance: a second start hands its arguments over and ends
// without loading the window toolkit and the web view, whose libraries and
// their initialisers are most of what a start of the program costs. This is
// what the program and the module agree on.
#pragma once

#include <memory>
#include <optional>

#include "platform/single_instance.hpp"
#include "shell/desktop_backend.hpp"

namespace qsp::gtk {

struct WindowModule {
    // Builds the shell from the builder's settings and the context, around
    // the guard and the updater's state that the program made (either may be
    // absent): initialises GTK and the web views' context, and has the guard
    // deliver later starts to the event loop. Throws Error when it cannot.
    std::shared_ptr<DesktopBackend> (*build)(const ShellBuilder::Settings& settings, AppContext context,
                                             std::unique_ptr<SingleInstance> guard,
                                             std::optional<UpdaterSettings> updater);
};

// The name of the module's one exported function, which returns its
// WindowModule.
inline constexpr const char* WINDOW_MODULE_ENTRY = "qsp_window_module";

}  // namespace qsp::gtk
