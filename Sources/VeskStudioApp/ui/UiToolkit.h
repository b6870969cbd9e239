#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The application's user-interface surface, free of any toolkit: one window, the web view in it,
// the status (tray) item with its menu, and modal alerts. The GTK implementation shows them on a
// display; the headless one keeps the same state in memory for machines without a display.
// Everything here is called on the main thread.
namespace vesk::app::ui {

struct WindowSpec {
    std::string title;
    int width = 0;
    int height = 0;
    // Window and under-page background, 0-255 per channel.
    int red = 0;
    int green = 0;
    int blue = 0;
    bool darkAppearance = false;
};

class Window {
public:
    virtual ~Window() = default;
    // Shows the window, brings it to the front and gives it the keyboard.
    virtual void makeKeyAndOrderFront() = 0;
    virtual void orderOut() = 0;
    virtual void miniaturize() = 0;
    // Toggles between the maximised and the previous size.
    virtual void zoom() = 0;
    // Closes the way the close button does: the should-close answer decides.
    virtual void performClose() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMiniaturized() const = 0;
    virtual bool isZoomed() const = 0;

    // Asked on every close request (close button, window manager, performClose); false keeps
    // the window. Without an answer the window is hidden, never destroyed.
    std::function<bool()> shouldClose;
};

// A message the page posted to a named handler: only a string body is kept.
struct ScriptMessage {
    std::string handlerName;
    std::optional<std::string> body;
};

struct WebViewConfiguration {
    // Injected at document start into the main frame only; empty: nothing is injected.
    std::string userScript;
    // Handler names the page can post to (window.webkit.messageHandlers.<name>.postMessage).
    std::vector<std::string> messageHandlers;
    std::function<void(const ScriptMessage&)> onMessage;
    // Asked for every navigation that leaves the origin of the last load(): the web view stays
    // on that origin and hands the address here instead.
    std::function<void(const std::string& url)> onForeignNavigation;
    int red = 0;
    int green = 0;
    int blue = 0;
};

class WebView {
public:
    virtual ~WebView() = default;
    // Loads url and keeps the web view on its origin; a load not finished within timeout stops.
    virtual void load(const std::string& url, std::chrono::milliseconds timeout) = 0;
    virtual std::string currentURL() const = 0;
};

struct MenuItem {
    std::string title;
    bool enabled = true;
    bool separator = false;
    std::function<void()> action;

    static MenuItem makeSeparator() { return MenuItem{{}, false, true, {}}; }
};

struct Menu {
    std::vector<MenuItem> items;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
    // False when the image cannot be loaded; the item keeps what it showed.
    virtual bool setImage(const std::string& path, int size) = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setMenu(Menu menu) = 0;
    virtual const Menu& menu() const = 0;
};

struct AlertContent {
    enum class Style { informational, warning, critical };
    Style style = Style::informational;
    std::string messageText;
    std::string informativeText;
    // First button first; empty: one "OK" button.
    std::vector<std::string> buttons;
};

class UiToolkit {
public:
    virtual ~UiToolkit() = default;
    virtual std::shared_ptr<Window> makeWindow(const WindowSpec& spec) = 0;
    // The web view becomes the window's content.
    virtual std::shared_ptr<WebView> makeWebView(const std::shared_ptr<Window>& window,
                                                 WebViewConfiguration configuration) = 0;
    virtual std::shared_ptr<StatusItem> makeStatusItem(const std::string& id) = 0;
    // Modal: returns the index of the button pressed.
    virtual int runAlert(const AlertContent& content) = 0;
    // Brings the application in front of the others.
    virtual void activate() = 0;
    // Ends the main loop; the shutdown runs after it returns.
    virtual void terminate() = 0;
    // Runs the toolkit's main loop until terminate(); false at once when the toolkit has no loop of
    // its own (the caller runs a GLib main loop then).
    virtual bool run() { return false; }
};

// The GTK toolkit, loaded from its module, when a display can be opened; else the headless one.
// The module keeps the GTK and WebKitGTK libraries out of a process that shows no window.
std::unique_ptr<UiToolkit> makeToolkit();

}  // namespace vesk::app::ui
