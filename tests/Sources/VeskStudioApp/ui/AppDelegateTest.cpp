// The application object on the headless toolkit: what start-up does when it cannot go on, how it
// decides to start hidden, and what it reads from its property list.
#include "AppDelegate.h"
#include "HeadlessToolkit.h"
#include "Log.h"
#include "MainQueue.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <map>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::app::AppDelegate;
using vesk::app::EnvLookup;

namespace {

// The lambda shares ownership of the map, so the lookup and its copies keep working after this
// function returns, and the pointers they hand out stay valid as long as one copy lives. A name
// missing from the map gives nullptr, as getenv does for an unset variable.
EnvLookup environmentOf(std::map<std::string, std::string> values) {
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(values));
    return [shared](const char* name) -> const char* {
        const auto it = shared->find(name);
        return it == shared->end() ? nullptr : it->second.c_str();
    };
}

}  // namespace

TEST(AppDelegate, WithoutPluginFoldersStartUpAlertsAboutTheShellFolderAndQuits) {
    vesk::test::TempDir dir("vesk-app-delegate");
    vesk::agent::Log::setLogDir(dir.path() / "log");
    // Set before the application object is created, so that what start-up looks up under these
    // folders falls inside the temporary one.
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    vesk::app::ui::HeadlessToolkit toolkit;
    bool loopEnded = false;

    AppDelegate::Options options;
    options.toolkit = &toolkit;
    options.mainQueue = vesk::dispatch::MainQueue::create();
    options.environment = environmentOf({});
    options.resourceFolder = dir.path() / "Resources";  // holds no plug-in folders
    options.currentDirectory = dir.path();
    options.defaults = std::make_shared<vesk::app::UserDefaults>(dir.path() / "defaults.json");
    options.endMainLoop = [&loopEnded] { loopEnded = true; };
    auto app = AppDelegate::create(std::move(options));
    app->applicationDidFinishLaunching();
    // FALSE means an iteration does not wait for events, so the loop only runs what is already
    // due. The limit of 1000 turns a quit that never comes into a failed check below instead of a
    // test that hangs.
    for (int i = 0; i < 1000 && !loopEnded; ++i) g_main_context_iteration(nullptr, FALSE);

    // An assertion rather than an expectation, because the next check indexes the first alert.
    ASSERT_EQ(toolkit.alerts.size(), 1u);
    EXPECT_NE(toolkit.alerts[0].informativeText.find("plugins/devices/Shell"), std::string::npos)
        << toolkit.alerts[0].informativeText;
    EXPECT_TRUE(loopEnded) << "the application must not run on invisibly after the alert";
    EXPECT_TRUE(app->terminated());
    EXPECT_EQ(app->service(), nullptr);
    EXPECT_EQ(app->window().window, nullptr);
    EXPECT_FALSE(fs::exists(dir.path() / "defaults.json")) << "nothing recorded for a launch that did not happen";
}

TEST(AppDelegate, StartsHiddenFromTheEnvironmentOrTheCommandLine) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::vector<std::string> arguments;
        bool hidden;
    };
    // Either source is enough by itself, and a variable of "0" does not cancel the argument. Both
    // are matched exactly: "true" is not "1", and neither "--hidden=1" nor "hidden" counts as
    // "--hidden".
    const Case cases[] = {
        {{}, {}, false},
        {{}, {"--hidden"}, true},
        {{{"VESK_START_HIDDEN", "1"}}, {}, true},
        {{{"VESK_START_HIDDEN", "0"}}, {"--hidden"}, true},
        {{{"VESK_START_HIDDEN", "0"}}, {}, false},
        {{{"VESK_START_HIDDEN", "true"}}, {}, false},
        {{}, {"--hidden=1", "hidden"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegate::startsHidden(environmentOf(c.environment), c.arguments), c.hidden)
            << testing::PrintToString(c.arguments);
    }
}

TEST(AppDelegate, ReadsItsVersionAndFeedFromItsPropertyList) {
    vesk::test::TempDir dir("vesk-app-delegate");
    std::ofstream(dir.path() / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleShortVersionString</key><string>2.3.1</string>
  <key>SUFeedURL</key><string>https://updates.example/feed.json</string>
</dict></plist>)";
    const auto values = AppDelegate::readPropertyList(dir.path());
    EXPECT_EQ(values.shortVersion, std::optional<std::string>("2.3.1"));
    EXPECT_EQ(values.feedURL, std::optional<std::string>("https://updates.example/feed.json"));

    // Well-formed XML with an array where the dictionary should be: the version comes back empty,
    // just as it does for a folder that does not exist.
    std::ofstream(dir.path() / "Info.plist", std::ios::trunc) << "<plist><array/></plist>";
    EXPECT_FALSE(AppDelegate::readPropertyList(dir.path()).shortVersion);
    EXPECT_FALSE(AppDelegate::readPropertyList(dir.path() / "missing").shortVersion);
}
