// The whole application in its GTK window on a real display (run under Xvfb by run-under-xvfb.sh):
// the stand-in audio server with a simulated microphone, the application started in-process with
// the build's resources, its engine, and the interface it serves shown in the WebKitGTK window.
#include "AppDelegate.h"
#include "AppRunSupport.h"
#include "ChildProcess.h"
#include "CoreAudioDefaultInput.h"
#include "GtkPump.h"
#include "GtkToolkit.h"
#include "Log.h"
#include "MainQueue.h"
#include "TestPaths.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::app::AppDelegate;
using vesk::app::CoreAudioDefaultInput;
using vesk::app::ui::GtkToolkit;

namespace {

using vesk::app::ui::test::pumpUntil;

constexpr const char* kMicUid = "SimUSB:Window:0";

std::string pageTitle(WebKitWebView* view) {
    const char* title = webkit_web_view_get_title(view);
    return title != nullptr ? title : "";
}

// A private folder for every XDG location of the application and the audio server; the display
// stays (the window needs it).
fs::path makePrivateHome() {
    char pattern[] = "/tmp/vesk-app-window-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    vesk::test::usePrivateHome(dir);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("VESK_AUDIO_SERVER_DIR", (dir / "srv").c_str(), 1);
    unsetenv("VESK_ENGINE_SOCK");
    vesk::agent::Log::setLogDir(dir / "state" / "VeskStudio" / "log");
    return dir;
}

// The stand-in audio server with one simulated microphone.
std::unique_ptr<vesk::test::ChildProcess> startServer(const fs::path& dir) {
    std::ofstream(dir / "server.json") << R"({"driverBufferFrameSize": 512, "devices": [
        {"type": "microphone", "uid": ")" << kMicUid << R"(", "name": "VESK Tarsel K4", "channels": 1,
         "sampleRates": [48000], "nominalSampleRate": 48000, "bufferFrameSize": 512,
         "source": {"type": "noise", "amplitude": 0.1}}]})";
    return std::make_unique<vesk::test::ChildProcess>(
        vesk::test::binaryDir() / "bin" / "vesk_audio_server",
        std::vector<std::string>{"--no-pipewire", "--folder", (dir / "srv").string(), "--plugins", VESK_TEST_PLUGIN_FOLDER, "--config",
                                 (dir / "server.json").string(), "--state", (dir / "server-state").string()},
        dir / "server.log");
}

// The window manager's managed windows of one process, as a desktop's task list sees them.
std::size_t shownWindowsOf(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    const auto property = [display](Window window, const char* name, Atom type) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actualType,
                               &format, &count, &after, &data) == Success && data != nullptr) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            values.assign(items, items + count);
        }
        if (data != nullptr) XFree(data);
        return values;
    };
    std::size_t shown = 0;
    for (const unsigned long window : property(DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW)) {
        const auto owner = property(window, "_NET_WM_PID", XA_CARDINAL);
        XWindowAttributes attributes{};
        if (!owner.empty() && static_cast<pid_t>(owner[0]) == pid && XGetWindowAttributes(display, window, &attributes) &&
            attributes.map_state == IsViewable) {
            ++shown;
        }
    }
    XCloseDisplay(display);
    return shown;
}

}  // namespace

TEST(AppWindowGui, TheWindowShowsTheServedInterfaceAndQuitRestoresTheDefaultInput) {
    auto toolkit = GtkToolkit::create();
    ASSERT_NE(toolkit, nullptr) << "no display: run under run-under-xvfb.sh";

    const fs::path dir = makePrivateHome();
    auto server = startServer(dir);
    ASSERT_TRUE(server->waitForOutput("serving", 30s)) << server->output();

    bool loopEnded = false;
    AppDelegate::Options options;
    options.toolkit = toolkit.get();
    options.mainQueue = vesk::dispatch::MainQueue::create();
    options.resourceFolder = vesk::test::binaryDir() / "share" / "VeskStudio";
    options.currentDirectory = dir;
    options.defaults = std::make_shared<vesk::app::UserDefaults>(dir / "defaults.json");
    options.endMainLoop = [&loopEnded] { loopEnded = true; };
    auto app = AppDelegate::create(std::move(options));
    app->applicationDidFinishLaunching();

    ASSERT_TRUE(pumpUntil([&] { return !app->interfaceURL().empty(); }, 60s)) << "the servers never listened";
    ASSERT_NE(app->window().webView, nullptr);
    auto* view = WEBKIT_WEB_VIEW(GtkToolkit::widgetOf(*app->window().webView));
    EXPECT_TRUE(pumpUntil([&] { return !webkit_web_view_is_loading(view) && !pageTitle(view).empty(); }, 60s))
        << "the interface did not load in the window";
    const char* uri = webkit_web_view_get_uri(view);
    EXPECT_EQ(std::string(uri ? uri : ""), app->interfaceURL());
    EXPECT_TRUE(app->window().window->isVisible());
    // The engine comes up and the virtual microphone becomes the default input; the page sees it.
    EXPECT_TRUE(pumpUntil(
        [] { return CoreAudioDefaultInput::currentDefaultInputUID() == std::optional<std::string>("VeskVirtualMic:0"); },
        60s));
    pumpUntil([] { return false; }, 1500ms);
    const fs::path shot = vesk::test::binaryDir() / "gui-artifacts" / "app-interface.png";
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(GtkToolkit::writeScreenshot(*app->window().window, shot.string())) << shot;

    // Quit, as the menu and the signals do: the shutdown runs, then the main loop ends.
    app->quit();
    EXPECT_TRUE(loopEnded);
    EXPECT_EQ(CoreAudioDefaultInput::currentDefaultInputUID(), std::optional<std::string>(kMicUid));
    app.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// The program itself, with a display: it loads its window toolkit module and shows the window.
TEST(AppWindowGui, TheProgramLoadsItsWindowToolkitWhenADisplayIsThere) {
    const fs::path dir = makePrivateHome();
    auto server = startServer(dir);
    ASSERT_TRUE(server->waitForOutput("serving", 30s)) << server->output();
    // The leak checker's tracer crashes on the thread-local storage of the loaded window toolkit's
    // libraries; the headless runs of the same program keep the leak check.
    vesk::test::ChildProcess app(vesk::test::binaryDir() / "bin" / "VeskStudio", {}, dir / "app.log",
                                 {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    const fs::path endpoint = dir / "data" / "VeskStudio" / "agent-endpoint.json";
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(endpoint); }, 60s)) << app.output();
    std::ifstream maps("/proc/" + std::to_string(app.pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find("libVeskGtkToolkit.so"), std::string::npos);
    EXPECT_NE(mapped.find("libwebkit2gtk"), std::string::npos);
    EXPECT_EQ(app.output().find("VeskStudio interface:"), std::string::npos) << "it ran headless";
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(30s), 0) << app.output();
    EXPECT_FALSE(fs::exists(endpoint));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// Without an indicator host a hidden window has no way back but a launch: the program started
// hidden shows no window; a second launch hands over (one engine, one agent), ends with 0, and the
// first shows its window. The wrapper's private session bus carries the hand-over.
TEST(AppWindowGui, ASecondLaunchShowsTheHiddenWindow) {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ASSERT_FALSE(display.empty()) << "no display: run under run-under-xvfb.sh";
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    vesk::test::app::Desktop desktop("SimUSB:Window:0");
    setenv("DISPLAY", display.c_str(), 1);
    if (!bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    ASSERT_TRUE(desktop.startServer());
    const std::vector<std::string> noLeakCheck = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    auto first = desktop.launch("first", {"--hidden"}, noLeakCheck);
    ASSERT_TRUE(vesk::test::eventually([&] { return desktop.endpoint().has_value(); }, 60s)) << first->output();
    ASSERT_TRUE(vesk::test::eventually([&] { return desktop.engines().size() == 1; }, 60s));
    pumpUntil([] { return false; }, 2s);
    EXPECT_EQ(shownWindowsOf(first->pid()), 0u) << "started hidden, yet a window is shown";

    auto second = desktop.launch("second", {}, noLeakCheck);
    EXPECT_EQ(second->wait(60s), 0) << second->output();
    EXPECT_NE(second->output().find("already running (pid " + std::to_string(first->pid()) + ")"), std::string::npos)
        << second->output();
    EXPECT_TRUE(vesk::test::eventually([&] { return shownWindowsOf(first->pid()) == 1; }, 20s))
        << "the hidden window was not shown";
    EXPECT_EQ(desktop.engines().size(), 1u);
    EXPECT_EQ(desktop.endpoint()->pid(), first->pid());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(30s), 0) << first->output();
}
