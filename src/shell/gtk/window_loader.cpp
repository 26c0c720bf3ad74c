// The program's side of the Linux backend: the add-ons that need no window
// toolkit, then the window module, loaded only by the running instance.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "platform/own_environment.hpp"
#include "platform/update_installer.hpp"
#include "shell/gtk/window_module.hpp"

#ifdef QSP_TEST_HOOKS
#include "shell/startup_marks.hpp"
#endif

namespace qsp {

namespace {

// The window module beside the program; loaded once, never unloaded (the
// shell it builds lives as long as the process). The core code it calls is
// the program's: every such symbol is bound as it loads, so a module that
// does not fit the program fails here, not at a later call.
const gtk::WindowModule& load_window_module() {
    std::filesystem::path self;
    try {
        self = running_program_path();
    } catch (const Error& e) {
        throw Error("cannot find the program's own file", e);
    }
    const std::string path = (self.parent_path() / QSP_WINDOW_MODULE).string();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw Error("cannot load the window module " + path, Error(why ? why : "unknown error"));
    }
    using Entry = const gtk::WindowModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, gtk::WINDOW_MODULE_ENTRY));
    const gtk::WindowModule* module = entry ? entry() : nullptr;
    if (module == nullptr || module->build == nullptr) {
        throw Error("the window module " + path + " has no " + gtk::WINDOW_MODULE_ENTRY);
    }
    return *module;
}

}  // namespace

std::shared_ptr<DesktopBackend> ShellBuilder::build(AppContext context, const ForwardedStart& start) const {
    // Add-on 1: a second start hands over its arguments here and ends,
    // before the window toolkit is even loaded.
    std::unique_ptr<SingleInstance> guard;
    if (settings_.guard) {
        guard = SingleInstance::acquire(context.config.identifier, start);
        if (!guard) return nullptr;
    }
#ifdef QSP_TEST_HOOKS
    startup_marks::mark("guard");
#endif
    // Add-on 3: the updater's state, from the configuration.
    std::optional<UpdaterSettings> updater;
    if (settings_.updater) updater = updater_settings(context.config, settings_.update_feed);
    // The window draws without the GPU (its web view's settings). Left to
    // their defaults, GTK would still try OpenGL as it opens the display, and
    // the web engine would set up its DMA-BUF renderer, each loading and
    // starting the GL driver (on a computer without a GPU, its software
    // renderer) before the page could start. Both read these once, in this
    // process and in the web engine's own, so they are set now, before the
    // toolkit is loaded and while the program has no other thread.
    set_own_environment_variable("GDK_GL", "disable");
    set_own_environment_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    const gtk::WindowModule& module = load_window_module();
#ifdef QSP_TEST_HOOKS
    startup_marks::mark("window module loaded");
#endif
    return module.build(settings_, std::move(context), std::move(guard), std::move(updater));
}

}  // namespace qsp
