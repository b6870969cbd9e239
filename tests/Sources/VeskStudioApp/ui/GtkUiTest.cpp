// The window, web view and status menu on a real display (run under Xvfb by run-under-xvfb.sh).
#include "ApplicationWindow.h"
#include "GtkPump.h"
#include "GtkToolkit.h"
#include "StatusMenu.h"
#include "WindowCommandHandler.h"

#include "StaticHTTPServer.h"
#include "TestPaths.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using namespace vesk::app::ui;

namespace {

using test::pumpUntil;

// The inline script reports through the title: it starts as "loading" and becomes "bridge:" plus
// the platform, or "no-bridge" if window.veskDesktop is absent when the script runs. The test
// reads the title from outside, so it needs no script result. The link "away" is there to be
// clicked by the test.
constexpr const char* kPage = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>loading</title>
<style>body{background:#0f0f0f;color:#e8e8e8;font:24px sans-serif;margin:48px}
h1{font-size:40px} .card{background:#1c1c1c;border-radius:12px;padding:24px;margin-top:24px}</style></head>
<body><h1>VESK Studio</h1><div class="card">Interface served from 127.0.0.1 <span id="bridge"></span></div>
<a id="away" href="https://example.org/">elsewhere</a>
<script>
  var desktop = window.veskDesktop;
  document.getElementById("bridge").textContent = desktop ? "(desktop bridge: " + desktop.platform + ")" : "(no bridge)";
  document.title = desktop ? "bridge:" + desktop.platform : "no-bridge";
</script></body></html>)page";

// The condition is never true, so pumpUntil always runs to its time limit and its false result is
// ignored. A plain sleep would leave GTK's events unhandled and the window frozen for that time.
void pumpFor(std::chrono::milliseconds time) {
    pumpUntil([] { return false; }, time);
}

// Labels in menu order, with "-" for a separator. The separator test has to come first, since a
// separator is a menu item too. The caller owns the returned list but not the widgets in it, so
// only the list is freed.
std::vector<std::string> menuLabels(GtkWidget* menu) {
    std::vector<std::string> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* it = children; it != nullptr; it = it->next) {
        auto* item = GTK_WIDGET(it->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) labels.emplace_back("-");
        else labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    }
    g_list_free(children);
    return labels;
}

class GtkUi : public ::testing::Test {
protected:
    // One toolkit serves all tests of the fixture. It is released from its owning pointer and
    // never deleted, so it lasts until the process ends.
    static void SetUpTestSuite() {
        toolkit_ = GtkToolkit::create().release();
        ASSERT_NE(toolkit_, nullptr) << "no display: run under run-under-xvfb.sh";
    }
    GtkToolkit& toolkit() { return *toolkit_; }
    static GtkToolkit* toolkit_;
};
GtkToolkit* GtkUi::toolkit_ = nullptr;

// Starts the script and returns at once. No callback is passed, so neither a result nor a script
// error comes back; callers have to pump and watch for the effect.
void runScript(WebView& webView, const std::string& script) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(GtkToolkit::widgetOf(webView)), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

TEST_F(GtkUi, WindowShowsTheServedPageAndObeysItsCommands) {
    vesk::test::TempDir site("vesk-gui-site");
    std::ofstream(site / "index.html") << kPage;
    vesk::agent::StaticHTTPServer server(site.path());
    // Zero means "not listening yet": the server hands over its port through the callback, and the
    // test pumps until the value changes.
    std::atomic<std::uint16_t> port{0};
    ASSERT_TRUE(server.start([&](std::uint16_t p) { port = p; }));
    ASSERT_TRUE(pumpUntil([&] { return port.load() != 0; }));

    vesk::test::TempDir openerDir("vesk-gui-opener");
    const auto openerLog = openerDir / "opened";
    std::ofstream(openerDir / "open.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << openerLog.string() << "'\n";
    std::filesystem::permissions(openerDir / "open.sh", std::filesystem::perms::owner_all);

    const auto script = readBridgeScript(vesk::test::sourceDir() / "resources" / "vesk-bridge.mac.js");
    ASSERT_FALSE(script.empty());
    auto handler = std::make_shared<WindowCommandHandler>();
    auto app = makeApplicationWindow(toolkit(), script, handler, ExternalURLOpener((openerDir / "open.sh").string()));
    auto& window = *app.window;
    auto* view = WEBKIT_WEB_VIEW(GtkToolkit::widgetOf(*app.webView));
    ASSERT_NE(view, nullptr);

    window.makeKeyAndOrderFront();
    // The whole address, fragment included, is kept because it is compared with the web view's
    // current one after the attempts to navigate away.
    const auto url = "http://127.0.0.1:" + std::to_string(port.load()) + "/index.html#veskWsPort=17655&veskToken=T";
    app.webView->load(url, 60s);
    // The page saw the bridge injected before its own script ran.
    ASSERT_TRUE(pumpUntil([&] {
        const char* title = webkit_web_view_get_title(view);
        return title != nullptr && std::string(title) == "bridge:linux" && !webkit_web_view_is_loading(view);
    })) << "title: " << (webkit_web_view_get_title(view) ? webkit_web_view_get_title(view) : "<none>");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(GtkToolkit::widgetOf(window))), "VESK Studio");

    // A picture of the window for inspection.
    pumpFor(1500ms);
    const auto shot = vesk::test::binaryDir() / "gui-artifacts" / "app-window.png";
    std::filesystem::create_directories(shot.parent_path());
    ASSERT_TRUE(GtkToolkit::writeScreenshot(window, shot.string()));
    std::cout << "screenshot: " << shot.string() << "\n";

    // The page's own commands.
    runScript(*app.webView, "window.veskDesktop.maximize()");
    // The same command toggles, so each step waits for the window's state to change before the
    // next is sent. Sent back to back, the second could act on the old state.
    EXPECT_TRUE(pumpUntil([&] { return window.isZoomed(); })) << "maximize";
    runScript(*app.webView, "window.veskDesktop.maximize()");
    EXPECT_TRUE(pumpUntil([&] { return !window.isZoomed(); })) << "maximize again restores";
    runScript(*app.webView, "window.veskDesktop.minimize()");
    EXPECT_TRUE(pumpUntil([&] { return window.isMiniaturized(); })) << "minimize";
    window.makeKeyAndOrderFront();
    EXPECT_TRUE(pumpUntil([&] { return !window.isMiniaturized() && window.isVisible(); }));

    // Wrong types and spellings change nothing.
    runScript(*app.webView, "window.webkit.messageHandlers.veskWindow.postMessage(1);"
                            "window.webkit.messageHandlers.veskWindow.postMessage('Close');"
                            "window.webkit.messageHandlers.veskWindow.postMessage({cmd:'close'});");
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a
    // wrongly accepted message time to hide the window.
    pumpFor(500ms);
    EXPECT_TRUE(window.isVisible());

    // A jump to another site (scripts run through the web view count as the user's) stays out of
    // the window and goes to the browser; a file address goes nowhere.
    runScript(*app.webView, "location.href = 'file:///etc/passwd'");
    // The file address is tried before the link, and the log is compared as a whole: one line
    // proves the link was handed over once and the file address not at all. The extra half second
    // after the log appears lets a late second entry show up.
    runScript(*app.webView, "document.getElementById('away').click()");
    EXPECT_TRUE(pumpUntil([&] { return std::filesystem::exists(openerLog); }));
    pumpFor(500ms);
    EXPECT_EQ(app.webView->currentURL(), url);
    std::ifstream opened(openerLog);
    std::string line, all;
    while (std::getline(opened, line)) all += line + "\n";
    EXPECT_EQ(all, "https://example.org/\n");

    // Close hides; the window lives on and shows again.
    runScript(*app.webView, "window.veskDesktop.close()");
    EXPECT_TRUE(pumpUntil([&] { return !window.isVisible(); })) << "close hides";
    EXPECT_NE(GtkToolkit::widgetOf(window), nullptr);
    window.makeKeyAndOrderFront();
    EXPECT_TRUE(pumpUntil([&] { return window.isVisible(); }));
    // The close button (window manager request) hides as well.
    window.performClose();
    EXPECT_TRUE(pumpUntil([&] { return !window.isVisible(); }));

    server.stop();
}

TEST_F(GtkUi, StatusMenuInTheInterfaceLanguages) {
    auto item = toolkit().makeStatusItem("vesk-studio-test");
    setStatusItemImage(*item, "");
    int opened = 0;
    // Only the first action, the one that opens the window, is given a function; the other two
    // stay empty and are never activated here.
    item->setMenu(buildStatusMenu("zh", "1.0.0", {[&] { ++opened; }, {}, {}}));
    auto* menu = GtkToolkit::menuWidgetOf(*item);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menuLabels(menu), (std::vector<std::string>{"VESK Studio V1.0.0", "-", "打开 VESK Studio", "检查更新", "-", "退出"}));

    item->setMenu(buildStatusMenu("en", "1.0.0", {[&] { ++opened; }, {}, {}}));
    // The menu was replaced, so its widget is fetched again rather than reusing the pointer to the
    // Chinese one.
    menu = GtkToolkit::menuWidgetOf(*item);
    EXPECT_EQ(menuLabels(menu), (std::vector<std::string>{"VESK Studio V1.0.0", "-", "Open VESK Studio", "Check for updates", "-", "Quit"}));
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(children->data))) << "the version line is disabled";
    // Separators count as children: 0 is the version line, 1 a separator and 2 "Open VESK Studio".
    // The final count of 1 also shows that building and setting the two menus ran no action.
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 2)));
    g_list_free(children);
    EXPECT_EQ(opened, 1);
}

// runAlert returns only once the dialog is answered, so the answer has to be scheduled before the
// call. The timer fires inside the dialog's own event loop, finds the visible message dialog among
// the toplevel windows, notes its text and responds with button 1.
TEST_F(GtkUi, AlertsAreModalAndAnswerTheButtonPressed) {
    struct Press {
        int button;
        std::string seen;
    } press{1, {}};
    // Answers the dialog once it is up, as a user would.
    g_timeout_add(300, +[](gpointer data) -> gboolean {
        auto* p = static_cast<Press*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it != nullptr; it = it->next) {
            if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
                gchar* text = nullptr;
                // g_object_get hands out a copy of the string, which is freed after use.
                g_object_get(it->data, "text", &text, nullptr);
                p->seen = text ? text : "";
                g_free(text);
                gtk_dialog_response(GTK_DIALOG(it->data), p->button);
                g_list_free(windows);
                // Ends the timer once it has answered; its data points to a local of the test,
                // which must not be used after the test returns.
                return G_SOURCE_REMOVE;
            }
        }
        g_list_free(windows);
        // The dialog is not up yet, so look again in 300 ms.
        return G_SOURCE_CONTINUE;
    }, &press);
    const int answer = toolkit().runAlert({AlertContent::Style::warning, "VESK Studio 2.0.1 is available", "details",
                                           {"Open download page", "Later"}});
    // Buttons count from 0 in the order given, so 1 is "Later".
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(press.seen, "VESK Studio 2.0.1 is available");
}

TEST_F(GtkUi, StatusIconFromTheResourceFolder) {
    vesk::test::TempDir dir;
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 36, 36);
    // A new pixbuf's memory is not initialised, so it is filled, here with opaque white, before it
    // is saved.
    gdk_pixbuf_fill(image, 0xffffffff);
    ASSERT_TRUE(gdk_pixbuf_save(image, (dir / "vesk-menubar.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(image);
    std::ofstream(dir / "broken.png") << "not a picture";

    auto item = toolkit().makeStatusItem("vesk-studio-icon-test");
    // A readable picture is accepted. A file that exists but does not decode and a path with no
    // file both give false, so a caller can tell that no image was set.
    EXPECT_TRUE(item->setImage((dir / "vesk-menubar.png").string(), 18));
    EXPECT_FALSE(item->setImage((dir / "broken.png").string(), 18));
    EXPECT_FALSE(item->setImage((dir / "missing.png").string(), 18));
}
