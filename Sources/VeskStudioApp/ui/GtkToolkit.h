#pragma once
#include "UiToolkit.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace vesk::app::ui {

// The user interface on a display: GTK 3 windows, a WebKitGTK web view and an Ayatana
// indicator for the status item. Runs on the GLib main loop of the default context, so the
// application's main queue shares the loop with it.
class GtkToolkit final : public UiToolkit {
public:
    // None when no display can be opened.
    static std::unique_ptr<GtkToolkit> create();
    ~GtkToolkit() override;

    std::shared_ptr<Window> makeWindow(const WindowSpec& spec) override;
    std::shared_ptr<WebView> makeWebView(const std::shared_ptr<Window>& window, WebViewConfiguration configuration) override;
    std::shared_ptr<StatusItem> makeStatusItem(const std::string& id) override;
    int runAlert(const AlertContent& content) override;
    void activate() override;
    void terminate() override;

    bool run() override;

    // The toolkit's widgets behind the interfaces, for tests and screenshots.
    static GtkWidget* widgetOf(const Window& window);
    static GtkWidget* widgetOf(const WebView& webView);
    static GtkWidget* menuWidgetOf(const StatusItem& item);
    // Writes what the window shows as a PNG file; false when it cannot be read.
    static bool writeScreenshot(const Window& window, const std::string& path);

private:
    GtkToolkit() = default;
    std::vector<std::weak_ptr<Window>> windows_;
};

}  // namespace vesk::app::ui
