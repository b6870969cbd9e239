/*
 * Chooses the toolkit at run time. When a display variable is set, it loads the GTK module and
 * calls its factory; a missing module, a missing symbol or a null result falls through to the
 * headless toolkit, so the caller gets a usable object either way.
 */
#include "HeadlessToolkit.h"
#include "Log.h"
#include "UiToolkit.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

namespace vesk::app::ui {

namespace {

// <prefix>/lib/VeskStudio/libVeskGtkToolkit.so beside <prefix>/bin/VeskStudio.
std::filesystem::path toolkitModule() {
    std::error_code ec;
    // The link names the running executable, so the module is found from any working directory:
    // /opt/vesk/bin/VeskStudio gives /opt/vesk/lib/VeskStudio/libVeskGtkToolkit.so.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return self.parent_path().parent_path() / "lib" / "VeskStudio" / "libVeskGtkToolkit.so";
}

}  // namespace

std::unique_ptr<UiToolkit> makeToolkit() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    if ((x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0')) {
        const auto module = toolkitModule();
        // Never unloaded: GTK cannot be shut down and loaded again in one process.
        if (void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            using Factory = UiToolkit* (*)();
            if (auto make = reinterpret_cast<Factory>(::dlsym(handle, "vesk_make_gtk_toolkit"))) {
                if (UiToolkit* toolkit = make()) return std::unique_ptr<UiToolkit>(toolkit);
                agent::Log::warn("no display could be opened; running without a window");
            }
        } else {
            const char* error = ::dlerror();
            agent::Log::error(std::string("the window toolkit did not load: ") + (error ? error : module.string()));
        }
    }
    return std::make_unique<HeadlessToolkit>();
}

}  // namespace vesk::app::ui
