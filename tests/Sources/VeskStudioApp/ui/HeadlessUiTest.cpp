// The user interface's logic on the headless toolkit: no display needed.
#include "ApplicationWindow.h"
#include "ExternalURL.h"
#include "HeadlessToolkit.h"
#include "StatusMenu.h"
#include "UpdateFeed.h"
#include "WindowCommandHandler.h"

#include "DeviceStateStore.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using namespace vesk::app::ui;
using vesk::agent::DeviceStateStore;
using vesk::agent::JSONValue;

namespace {

using Headless = HeadlessToolkit;

// One window with its page, built on the headless toolkit for a single test. Members are destroyed
// in reverse order, so app lets go of the window and page before the handler and the toolkit they
// were made with.
struct WindowFixture {
    Headless toolkit;
    std::shared_ptr<WindowCommandHandler> handler = std::make_shared<WindowCommandHandler>();
    ApplicationWindow app;
    std::vector<std::string> opened;

    // The window is brought to the front here, so a test starts with it visible. The tests for
    // hiding and for ignored messages depend on that: a window that was never shown would look the
    // same as a closed one.
    explicit WindowFixture(const std::string& script = "", ExternalURLOpener opener = {}) {
        app = makeApplicationWindow(toolkit, script, handler, opener);
        app.window->makeKeyAndOrderFront();
    }
    // The cast is unchecked. It holds because app.window comes from the headless toolkit, and it
    // gives tests the recorded state, such as isZoomed() and spec.
    Headless::HeadlessWindow& window() { return static_cast<Headless::HeadlessWindow&>(*app.window); }
    Headless::HeadlessWebView& page() { return static_cast<Headless::HeadlessWebView&>(*app.webView); }
};

// A stand-in for the desktop's URL handler that records its arguments, one line each.
struct RecordingOpener {
    // The directory is declared first because the two paths below are derived from it in their
    // initialisers, which run in declaration order.
    vesk::test::TempDir dir{"vesk-opener"};
    std::filesystem::path script = dir / "open.sh";
    std::filesystem::path log = dir / "args";

    RecordingOpener() {
        // The script appends each argument on a line of its own, so an address split into two
        // arguments would show up as two lines. The temporary stream closes at the end of this
        // statement. That matters because Linux refuses to execute a file that is still open for
        // writing.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
        // Adds the execute bit, without which the script could not be started as a program.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    ExternalURLOpener opener() const { return ExternalURLOpener(script.string()); }
    // Polls the log for at most 500 rounds of 10 ms, about five seconds. On time-out it returns
    // the lines it has, so the caller's comparison fails and shows what did arrive.
    std::vector<std::string> waitForLines(std::size_t count) const {
        std::vector<std::string> lines;
        for (int i = 0; i < 500; ++i) {
            // Each round reads the file again from its start, so the lines of the round before
            // have to go or they would be counted twice. A log that does not exist yet simply
            // gives no lines.
            lines.clear();
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }
};

}  // namespace

// Posts each command through the page, as the interface's script would, and reads the result from
// the window. This covers the whole path from page to handler to window.
TEST(WindowCommands, PageCommandsDriveTheWindowAndCloseOnlyHides) {
    WindowFixture f;
    ASSERT_TRUE(f.window().isVisible());

    f.page().post("veskWindow", "minimize");
    EXPECT_TRUE(f.window().isMiniaturized());
    f.page().post("veskWindow", "maximize");
    EXPECT_TRUE(f.window().isZoomed());
    // The same command a second time undoes the first: maximize is a toggle.
    f.page().post("veskWindow", "maximize");
    EXPECT_FALSE(f.window().isZoomed());

    f.page().post("veskWindow", "close");
    EXPECT_FALSE(f.window().isVisible());
    EXPECT_FALSE(f.toolkit.terminated) << "closing the window never quits";
    // The window object lives on and shows again.
    f.app.window->makeKeyAndOrderFront();
    EXPECT_TRUE(f.window().isVisible());
}

TEST(WindowCommands, OtherMessagesChangeNothing) {
    WindowFixture f;
    // Near misses of the valid pair "veskWindow" and "close": other case, a leading space, an
    // unknown or empty word, no text at all, and the right word under another handler name.
    // Matching has to be exact on both parts.
    const std::vector<std::pair<std::string, std::optional<std::string>>> ignored = {
        {"veskWindow", std::nullopt},  // the number 1, an object: not a string
        {"veskWindow", "Close"},       {"veskWindow", "CLOSE"},      {"veskWindow", " close"},
        {"veskWindow", "quit"},        {"veskWindow", ""},           {"otherHandler", "close"},
    };
    for (const auto& [name, body] : ignored) {
        // The message goes in twice: through the page, then straight to the handler. The second
        // call bypasses the page, so the handler itself must turn down "otherHandler" although its
        // body is a valid command.
        f.page().post(name, body);
        f.handler->userContentController({name, body});
        // The window is shared by the rows and nothing resets it, so once a message has wrongly
        // hidden it, the later rows fail too. The first failure names the culprit.
        EXPECT_TRUE(f.window().isVisible()) << name << " " << body.value_or("<none>");
        EXPECT_FALSE(f.window().isMiniaturized());
        EXPECT_FALSE(f.window().isZoomed());
    }
}

TEST(WindowCommands, MessagesAfterTheWindowIsGoneAreIgnored) {
    WindowCommandHandler handler;
    {
        Headless toolkit;
        auto window = toolkit.makeWindow(applicationWindowSpec());
        // The handler is declared outside this block and outlives both window and toolkit, the
        // opposite of the order in WindowFixture.
        handler.window = window;
    }
    handler.userContentController({"veskWindow", "close"});  // must not touch a freed window
    // With the window gone there is no state left to inspect. Getting here without a crash is the
    // result.
    SUCCEED();
}

TEST(ApplicationWindowSetup, WindowLookAndBridgeScript) {
    WindowFixture f("window.injected = 1;");
    EXPECT_EQ(f.window().spec.title, "VESK Studio");
    EXPECT_EQ(f.window().spec.width, 1100);
    EXPECT_EQ(f.window().spec.height, 752);
    EXPECT_EQ(f.window().spec.red, 15);
    EXPECT_TRUE(f.window().spec.darkAppearance);
    // The script text must reach the page's configuration unchanged.
    EXPECT_EQ(f.page().configuration.userScript, "window.injected = 1;");
    EXPECT_EQ(f.page().configuration.messageHandlers, std::vector<std::string>{"veskWindow"});

    vesk::test::TempDir dir;
    // The text includes a non-ASCII letter, so a reader that altered the encoding would fail the
    // comparison below.
    std::ofstream(dir / "bridge.js") << "// bridge ü\n";
    EXPECT_EQ(readBridgeScript(dir / "bridge.js"), "// bridge ü\n");
    // A missing file gives an empty script, not an exception.
    EXPECT_EQ(readBridgeScript(dir / "missing.js"), "");
    EXPECT_EQ(readBridgeScript(dir.path()), "") << "a folder is no script";
}

TEST(ApplicationWindowSetup, NavigationOffTheInterfaceOriginOpensOnlyWebAddressesExternally) {
    RecordingOpener recorder;
    WindowFixture f("", recorder.opener());
    f.app.webView->load("http://127.0.0.1:4100/ui/index.html#veskWsPort=17655&veskToken=T", std::chrono::seconds(60));
    EXPECT_EQ(f.page().lastTimeout, std::chrono::seconds(60));

    // Same origin with another path: the page may go there, and this becomes its current address.
    // The refused navigations after it must leave that address alone.
    EXPECT_TRUE(f.page().navigate("http://127.0.0.1:4100/ui/other.html"));
    EXPECT_FALSE(f.page().navigate("file:///etc/passwd"));
    EXPECT_FALSE(f.page().navigate("http://127.0.0.1:4101/"));  // another port is another site
    // The ampersand and $(id) would mean something to a shell. The address arrives whole only if
    // it is passed as an argument and not pasted into a command line.
    EXPECT_FALSE(f.page().navigate("https://example.org/help?a=1&b=$(id)"));
    EXPECT_EQ(f.page().currentURL(), "http://127.0.0.1:4100/ui/other.html");

    // The handler got each web address as one argument, untouched; the file: address never reached it.
    // Each address has a handler process of its own, so they may write in either order.
    std::vector<std::string> lines = recorder.waitForLines(2);
    // Sorting puts the http address first: the two texts differ at the fifth character, where ':'
    // comes before 's'.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"http://127.0.0.1:4101/", "https://example.org/help?a=1&b=$(id)"}));
}

TEST(ExternalURLs, OnlyHttpAndHttpsAreOpened) {
    struct Case {
        const char* url;
        bool web;
    };
    // The refused rows cover other schemes, text a handler program could take for an option, a
    // missing host, a port above 65535, white space inside the address, and texts with no scheme.
    const Case cases[] = {
        {"https://example.org/", true},      {"HTTP://Example.org:8080/x", true}, {"http://[::1]:80/", true},
        {"file:///etc/passwd", false},      {"javascript:alert(1)", false},      {"mailto:a@b.c", false},
        {"x-custom://open", false},          {"--help", false},                   {"http://", false},
        {"http://host:99999/", false},       {"https://a b/", false},             {"https://a\n/", false},
        {"/relative/path", false},           {"", false},
    };
    // A handler that exits at once with success, so the result of open() depends on the address
    // alone and no browser appears.
    ExternalURLOpener opener("/bin/true");
    for (const auto& c : cases) {
        // The parser and the opener are held to the same column, so an address counts as a web
        // address for both or for neither.
        EXPECT_EQ(webOriginOf(c.url).has_value(), c.web) << c.url;
        EXPECT_EQ(opener.open(c.url), c.web) << c.url;
    }
    // Scheme and host are lowered to small letters, and the missing port becomes the scheme's
    // default, 80.
    EXPECT_EQ(webOriginOf("HTTP://Example.org/x"), (WebOrigin{"http", "example.org", 80}));
    // The user part and the fragment are left out of the origin, and the written port 17655
    // replaces the default 443.
    EXPECT_EQ(webOriginOf("https://user@127.0.0.1:17655/#a"), (WebOrigin{"https", "127.0.0.1", 17655}));
    // A valid address still gives false when the handler program cannot be started.
    EXPECT_FALSE(ExternalURLOpener("/nonexistent/handler").open("https://example.org/"));
}

TEST(StatusMenu, TextsByExactLanguageCode) {
    struct Case {
        const char* language;
        const char* open;
        const char* check;
        const char* quit;
    };
    // Codes match exactly. "zh-CN" and "ZH" are not cut down or lowered to "zh"; like the empty
    // code, they get the English texts.
    const Case cases[] = {
        {"zh", "打开 VESK Studio", "检查更新", "退出"},
        {"tw", "開啟 VESK Studio", "檢查更新", "結束"},
        {"es", "Abrir VESK Studio", "Buscar actualizaciones", "Salir"},
        {"en", "Open VESK Studio", "Check for updates", "Quit"},
        {"zh-CN", "Open VESK Studio", "Check for updates", "Quit"},
        {"ZH", "Open VESK Studio", "Check for updates", "Quit"},
        {"", "Open VESK Studio", "Check for updates", "Quit"},
    };
    for (const auto& c : cases) {
        const auto menu = buildStatusMenu(c.language, "1.2.3", {});
        // This has to stop the test on failure, because the lines below index up to item 5.
        ASSERT_EQ(menu.items.size(), 6u);
        EXPECT_EQ(menu.items[0].title, "VESK Studio V1.2.3");
        EXPECT_FALSE(menu.items[0].enabled);
        EXPECT_TRUE(menu.items[1].separator);
        EXPECT_EQ(menu.items[2].title, c.open) << c.language;
        EXPECT_EQ(menu.items[3].title, c.check) << c.language;
        EXPECT_TRUE(menu.items[4].separator);
        EXPECT_EQ(menu.items[5].title, c.quit) << c.language;
    }
    EXPECT_EQ(menuStrings("zh").upToDate, "当前已是最新版本");
    EXPECT_EQ(menuStrings("fr").upToDate, "You're on the latest version");
}

TEST(StatusMenu, ActionsAndLanguageFromTheStore) {
    int shown = 0, checked = 0, quit = 0;
    // The three callbacks are given in the order open, check, quit. They end up on items 2, 3 and
    // 5, since 1 and 4 are separators.
    auto menu = buildStatusMenu("en", "dev", {[&] { ++shown; }, [&] { ++checked; }, [&] { ++quit; }});
    EXPECT_EQ(menu.items[0].title, "VESK Studio Vdev");
    menu.items[2].action();
    menu.items[3].action();
    menu.items[5].action();
    EXPECT_EQ(std::make_tuple(shown, checked, quit), std::make_tuple(1, 1, 1));
    // The disabled title row carries no callback at all.
    EXPECT_FALSE(menu.items[0].action);

    // Each step falls back to English for a different reason: no store, no value set, then a
    // number where text is expected. Only the text "tw" is taken over.
    EXPECT_EQ(menuLanguageOf(nullptr), "en");
    DeviceStateStore store({}, {}, "");
    EXPECT_EQ(menuLanguageOf(&store), "en");
    store.set("/global/language", JSONValue(3.0));
    EXPECT_EQ(menuLanguageOf(&store), "en");
    store.set("/global/language", JSONValue("tw"));
    EXPECT_EQ(menuLanguageOf(&store), "tw");
}

TEST(StatusMenu, IconOrTextTitle) {
    vesk::test::TempDir dir;
    Headless::HeadlessStatusItem missing;
    setStatusItemImage(missing, dir.path().string());
    EXPECT_EQ(missing.title(), "VESK");
    Headless::HeadlessStatusItem noFolder;
    setStatusItemImage(noFolder, "");
    EXPECT_EQ(noFolder.title(), "VESK");

    // The length 8 is the full signature at the front. What follows is no real picture, so the
    // case holds only while nothing decodes the image.
    std::ofstream(dir / "vesk-menubar.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "data";
    Headless::HeadlessStatusItem withIcon;
    setStatusItemImage(withIcon, dir.path().string());
    // Icon and text exclude each other: with an image set, the title is empty.
    EXPECT_EQ(withIcon.title(), "");
    EXPECT_EQ(withIcon.imagePath(), (dir / "vesk-menubar.png").string());
}

TEST(UpdateFeed, VersionsCompareNumerically) {
    // Dereferences without a check, so it is only for texts that are known to parse.
    const auto v = [](const char* text) { return *ReleaseVersion::parse(text); };
    EXPECT_GT(v("2.0.1"), v("2.0.0"));
    // The second parts compare as numbers, 10 over 9. As text, "2.10" would come before "2.9.9".
    EXPECT_GT(v("2.10"), v("2.9.9"));
    // Parts left out count as zero, so "2.0" and "2.0.0" are equal.
    EXPECT_EQ(v("2.0"), v("2.0.0"));
    EXPECT_LT(v("1.99"), v("2"));
    // Parsing is strict: no prefix, suffix, sign, blank or empty part, and five parts are too
    // many.
    for (const char* bad : {"", "dev", "2.", ".2", "2..0", "v2.0", "2.0-beta", "1.2.3.4.5", "-1", "2.0 "}) {
        EXPECT_FALSE(ReleaseVersion::parse(bad)) << bad;
    }
}

TEST(UpdateFeed, FeedParsing) {
    const auto item = parseUpdateFeed(R"({"version":"2.0.1","url":"https://example.org/releases/2.0.1"})");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->displayVersion, "2.0.1");
    EXPECT_EQ(item->infoURL, "https://example.org/releases/2.0.1");
    // A bad entry spoils the whole feed, even when the other one is good. The version must be
    // text, so the number 2 is refused, and the address must be a web address. The last row needs
    // the longer raw-string delimiter because its text contains a bracket followed by a quote,
    // which would end a plain one.
    for (const char* bad : {"", "not json", "[]", R"({"version":"2.0.1"})", R"({"version":2,"url":"https://a/"})",
                            R"({"version":"two","url":"https://a/"})", R"({"version":"2.0","url":"file:///tmp/x"})",
                            R"x({"version":"2.0","url":"javascript:alert(1)"})x"}) {
        EXPECT_FALSE(parseUpdateFeed(bad)) << bad;
    }
}

TEST(StatusMenu, ControllerFollowsTheLanguage) {
    Headless toolkit;
    DeviceStateStore store({}, {}, "");
    store.set("/global/language", JSONValue("es"));
    StatusMenuController controller("2.0.0", {});
    // The language is read from the store during setup, so the store is filled beforehand. The
    // empty icon folder leads to the text title checked below.
    controller.setup(toolkit, "", &store);
    ASSERT_TRUE(controller.statusItem());
    EXPECT_EQ(controller.menuLanguage(), "es");
    EXPECT_EQ(controller.statusItem()->menu().items[2].title, "Abrir VESK Studio");
    EXPECT_EQ(static_cast<Headless::HeadlessStatusItem&>(*controller.statusItem()).title(), "VESK");
    // Rebuilding uses the language it is given: the store still says "es" here. The same status
    // item then shows the new menu.
    controller.rebuild("zh");
    EXPECT_EQ(controller.menuLanguage(), "zh");
    EXPECT_EQ(controller.statusItem()->menu().items[5].title, "退出");

    StatusMenuController withoutService("dev", {});
    withoutService.setup(toolkit, "", nullptr);
    EXPECT_EQ(withoutService.menuLanguage(), "en");
}
