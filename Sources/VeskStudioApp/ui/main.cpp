// VeskStudio: the application. Runs in a GTK window when a display is there, headless otherwise
// (or with --headless), on one GLib main loop either way; SIGTERM, SIGINT and SIGHUP quit as the
// menu's Quit does. One runs per user session: a later launch hands over to it and ends.
#include "AppDelegate.h"
#include "AgentRouter.h"
#include "HeadlessToolkit.h"
#include "Log.h"
#include "MainQueue.h"
#include "SingleInstance.h"
#include "StatePersistence.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

// Desktops start programs with a soft limit of 1024 open files; any local program can open
// connections to the agent, so it takes what the hard limit allows, as long-running servers do.
// The agent's connection caps follow the limit in force either way.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        agent::Log::warn("open-file limit stays at " + std::to_string(before) + ": " + std::strerror(errno));
    }
}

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
                        "  --headless  run without a window even when a display is there\n"
                        "While VeskStudio runs, launching it again shows its window (headless: prints its\n"
                        "interface address again) and the new launch ends.\n");
            return 0;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();

    // Before any window or store: a later launch only hands over.
    auto instance = app::SingleInstance::claim(app::processEnvironment());
    if (!instance.primary) {
        if (instance.handedOver) {
            std::printf("%s\n", instance.report.c_str());
            agent::Log::info("launch handed over: " + instance.logReport);
        } else {
            std::fprintf(stderr, "VeskStudio: %s\n", instance.report.c_str());
            agent::Log::error(instance.logReport);
        }
        agent::Log::flush();
        return instance.handedOver ? 0 : 1;
    }
    std::string storesHolder;
    const auto storesLock = app::lockStores(agent::StatePersistence::defaultSupportRootURL(), storesHolder);
    if (!storesLock && !storesHolder.empty()) {
        const std::string why = "the saved settings are in use by " + storesHolder + " in another session; not starting";
        std::fprintf(stderr, "VeskStudio: %s\n", why.c_str());
        agent::Log::error(why);
        agent::Log::flush();
        return 1;
    }

    const auto resources = resourceFolder();
    const auto plist = resources ? app::AppDelegate::readPropertyList(*resources) : app::AppDelegate::PropertyList{};
    agent::AgentRouter::setAppVersion(plist.shortVersion.value_or("dev"));

    std::unique_ptr<app::ui::UiToolkit> toolkit;
    if (headless) toolkit = std::make_unique<app::ui::HeadlessToolkit>();
    else toolkit = app::ui::makeToolkit();
    const bool windowless = dynamic_cast<app::ui::HeadlessToolkit*>(toolkit.get()) != nullptr;
    // The toolkit's own loop, or a plain GLib loop on the same default context.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    app::AppDelegate::Options options;
    options.toolkit = toolkit.get();
    options.mainQueue = dispatch::MainQueue::create();
    options.arguments = arguments;
    options.resourceFolder = resources;
    std::error_code ec;
    options.currentDirectory = fs::current_path(ec);
    options.defaultFeedURL = plist.feedURL.value_or("");
    options.endMainLoop = [ui = toolkit.get(), loop] {
        ui->terminate();
        g_main_loop_quit(loop);
    };
    options.onInterfaceReady = [windowless, primary = instance.primary.get()](const std::string& url) {
        primary->publishInterface(url);
        if (!windowless) return;
        std::printf("VeskStudio interface: %s\n", url.c_str());
        std::fflush(stdout);
    };
    auto delegate = app::AppDelegate::create(std::move(options));

    std::weak_ptr<app::AppDelegate> weak = delegate;
    instance.primary->setOnActivate([weak] {
        if (auto self = weak.lock()) self->launchedAgain();
    });
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, onQuitSignal, &weak);

    delegate->applicationDidFinishLaunching();
    if (!delegate->terminated() && !toolkit->run()) g_main_loop_run(loop);
    // A loop that ended some other way (the window system went away) still shuts down in order.
    delegate->applicationWillTerminate();
    agent::Log::flush();
    delegate.reset();
    instance.primary.reset();
    g_main_loop_unref(loop);
    return 0;
}
