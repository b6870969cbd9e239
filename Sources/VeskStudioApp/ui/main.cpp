// VeskStudio: the application. Runs in a GTK window when a display is there, headless otherwise
// (or with --headless), on one GLib main loop either way; SIGTERM, SIGINT and SIGHUP quit as the
// menu's Quit does.
#include "AppDelegate.h"
#include "AgentRouter.h"
#include "GtkToolkit.h"
#include "HeadlessToolkit.h"
#include "Log.h"
#include "MainQueue.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// <prefix>/bin/VeskStudio finds its data in <prefix>/share/VeskStudio; the build tree is laid
// out the same way.
std::optional<fs::path> resourceFolder() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto folder = self.parent_path().parent_path() / "share" / "VeskStudio";
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

struct Loop {
    app::ui::GtkToolkit* gtk = nullptr;
    GMainLoop* headless = nullptr;
    void end() const {
        if (gtk != nullptr) gtk->terminate();
        if (headless != nullptr) g_main_loop_quit(headless);
    }
};

gboolean onQuitSignal(gpointer data) {
    auto* delegate = static_cast<std::weak_ptr<app::AppDelegate>*>(data);
    if (auto self = delegate->lock()) self->quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool headless = false;
    for (const auto& argument : arguments) {
        if (argument == "--headless") headless = true;
        if (argument == "--help" || argument == "-h") {
            std::printf("usage: VeskStudio [--hidden] [--headless]\n"
                        "  --hidden    start without showing the window\n"
                        "  --headless  run without a window even when a display is there\n");
            return 0;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    const auto resources = resourceFolder();
    const auto plist = resources ? app::AppDelegate::readPropertyList(*resources) : app::AppDelegate::PropertyList{};
    agent::AgentRouter::setAppVersion(plist.shortVersion.value_or("dev"));

    std::unique_ptr<app::ui::UiToolkit> toolkit;
    if (headless) toolkit = std::make_unique<app::ui::HeadlessToolkit>();
    else toolkit = app::ui::makeToolkit();
    auto* gtk = dynamic_cast<app::ui::GtkToolkit*>(toolkit.get());

    Loop loop;
    loop.gtk = gtk;
    if (gtk == nullptr) loop.headless = g_main_loop_new(nullptr, FALSE);

    app::AppDelegate::Options options;
    options.toolkit = toolkit.get();
    options.mainQueue = dispatch::MainQueue::create();
    options.arguments = arguments;
    options.resourceFolder = resources;
    std::error_code ec;
    options.currentDirectory = fs::current_path(ec);
    options.defaultFeedURL = plist.feedURL.value_or("");
    options.endMainLoop = [loop] { loop.end(); };
    if (gtk == nullptr) {
        options.onInterfaceReady = [](const std::string& url) {
            std::printf("VeskStudio interface: %s\n", url.c_str());
            std::fflush(stdout);
        };
    }
    auto delegate = app::AppDelegate::create(std::move(options));

    std::weak_ptr<app::AppDelegate> weak = delegate;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, onQuitSignal, &weak);

    delegate->applicationDidFinishLaunching();
    if (!delegate->terminated()) {
        if (gtk != nullptr) gtk->run();
        else g_main_loop_run(loop.headless);
    }
    // A loop that ended some other way (the window system went away) still shuts down in order.
    delegate->applicationWillTerminate();
    agent::Log::flush();
    delegate.reset();
    if (loop.headless != nullptr) g_main_loop_unref(loop.headless);
    return 0;
}
