/*
 * Implements the toolkit interfaces with GTK 3, WebKitGTK and an indicator. Each wrapper owns a
 * reference to its GTK object and turns that object's signals into the callbacks set by the
 * application, with the raw wrapper pointer or a small heap object as signal data. The web view
 * remembers the origin of the page it was told to load and uses it twice: to accept script
 * messages and to decide which navigations stay inside. GTK has to be initialised through create
 * before anything else here is used.
 */
#include "GtkToolkit.h"

#include "ExternalURL.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// The indicator library marks its whole interface deprecated in favour of a successor Debian 12
// does not ship.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <cstdlib>

namespace vesk::app::ui {

namespace {

// A top-level window that hides when closed and keeps its widget until the wrapper is destroyed.
class GtkUiWindow final : public Window {
public:
    explicit GtkUiWindow(const WindowSpec& spec) {
        widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Takes a reference of our own, so the pointer stays valid until the destructor gives it
        // back, even after the widget has been destroyed.
        g_object_ref_sink(widget_);
        auto* window = GTK_WINDOW(widget_);
        gtk_window_set_title(window, spec.title.c_str());
        gtk_window_set_default_size(window, spec.width, spec.height);
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(window, TRUE);
        // The title is not shown: an empty header bar carries the window buttons, in the page's colour.
        auto* header = gtk_header_bar_new();
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
        // Without a custom title widget the header bar would draw the window's title; the empty
        // label takes its place.
        gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_label_new(nullptr));
        gtk_widget_show_all(header);
        gtk_window_set_titlebar(window, header);
        gtk_window_set_title(window, spec.title.c_str());
        auto* css = gtk_css_provider_new();
        const auto rule = "window, headerbar { background: rgb(" + std::to_string(spec.red) + "," +
                          std::to_string(spec.green) + "," + std::to_string(spec.blue) + "); border: none; box-shadow: none; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        // A provider added to a style context applies to that context alone and not to child
        // widgets, so the window and the header bar each get it. Both contexts hold their own
        // reference, which is why ours can be dropped afterwards.
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        gtk_style_context_add_provider(gtk_widget_get_style_context(header), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        g_signal_connect(widget_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkUiWindow*>(self)->closeRequested();
                             return TRUE;  // never destroyed while the application runs
                         }),
                         this);
        // GTK 3 has no query for the minimised state, so it is remembered from the window's state
        // events. FALSE lets other handlers see the event too.
        g_signal_connect(widget_, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                             auto* me = static_cast<GtkUiWindow*>(self);
                             me->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                             return FALSE;
                         }),
                         this);
    }
    // The handlers carry a raw pointer to this object, so they are disconnected before destroying
    // the widget can raise further signals.
    ~GtkUiWindow() override {
        g_signal_handlers_disconnect_by_data(widget_, this);
        gtk_widget_destroy(widget_);
        g_object_unref(widget_);
    }

    // Showing alone does not restore a minimised window, and restoring does not raise it, so all
    // three steps are needed. Showing everything also reveals the web view added after
    // construction.
    void makeKeyAndOrderFront() override {
        gtk_widget_show_all(widget_);
        gtk_window_deiconify(GTK_WINDOW(widget_));
        gtk_window_present(GTK_WINDOW(widget_));
    }
    void orderOut() override { gtk_widget_hide(widget_); }
    void miniaturize() override { gtk_window_iconify(GTK_WINDOW(widget_)); }
    void zoom() override {
        if (gtk_window_is_maximized(GTK_WINDOW(widget_))) gtk_window_unmaximize(GTK_WINDOW(widget_));
        else gtk_window_maximize(GTK_WINDOW(widget_));
    }
    // Takes the same route as the close button: delete-event is raised and closeRequested decides.
    void performClose() override { gtk_window_close(GTK_WINDOW(widget_)); }
    bool isVisible() const override { return gtk_widget_get_visible(widget_); }
    bool isMiniaturized() const override { return iconified_; }
    bool isZoomed() const override { return gtk_window_is_maximized(GTK_WINDOW(widget_)); }

    GtkWidget* widget() const { return widget_; }

private:
    void closeRequested() {
        // An unset shouldClose counts as consent; a callback that returns false leaves the window
        // on screen.
        if (!shouldClose || shouldClose()) orderOut();
    }

    GtkWidget* widget_ = nullptr;
    bool iconified_ = false;
};

// A web view that stays on the origin it was told to load. The configuration is kept as a member
// because its callbacks are needed as long as signals can arrive.
class GtkUiWebView final : public WebView {
public:
    explicit GtkUiWebView(WebViewConfiguration configuration) : configuration_(std::move(configuration)) {
        auto* manager = webkit_user_content_manager_new();
        if (!configuration_.userScript.empty()) {
            auto* script = webkit_user_script_new(configuration_.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(manager, script);
            webkit_user_script_unref(script);
        }
        // The handler's name is the signal's detail, so "veskWindow" is received as
        // "script-message-received::veskWindow". The signal's arguments do not include the name,
        // so a Route carries it; GLib deletes the Route when the handler is disconnected.
        for (const auto& name : configuration_.messageHandlers) {
            webkit_user_content_manager_register_script_message_handler(manager, name.c_str());
            const auto signal = "script-message-received::" + name;
            g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(onScriptMessage), new Route{this, name},
                                  +[](gpointer data, GClosure*) { delete static_cast<Route*>(data); }, GConnectFlags(0));
        }
        // The content manager can be given to a web view only at construction, so it has to exist
        // before the view.
        widget_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
        g_object_ref_sink(widget_);
        // The reference from creating the manager is kept, because the destructor still has to
        // disconnect handlers from it.
        manager_ = manager;
        // GdkRGBA takes channels from 0 to 1, so a value of 51 becomes 0.2.
        GdkRGBA colour{configuration_.red / 255.0, configuration_.green / 255.0, configuration_.blue / 255.0, 1.0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(widget_), &colour);
        g_signal_connect(widget_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
        // The finished event also follows a failed load, so the timer is cancelled in both cases.
        g_signal_connect(widget_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkUiWebView*>(self)->cancelTimeout();
                         }),
                         this);
    }
    // The timer goes first because its callback holds a raw pointer to this object. Script
    // handlers have a Route as their data, so disconnecting by this object does not find them;
    // they are matched by function instead. Only then are the references released.
    ~GtkUiWebView() override {
        cancelTimeout();
        g_signal_handlers_disconnect_by_data(widget_, this);
        g_signal_handlers_disconnect_matched(manager_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onScriptMessage), nullptr);
        g_object_unref(manager_);
        g_object_unref(widget_);
    }

    // An address without a web origin is ignored and leaves the current page, origin and timer
    // alone. The origin is stored before loading starts, since onDecidePolicy compares this very
    // navigation with it and would otherwise turn it away.
    void load(const std::string& url, std::chrono::milliseconds timeout) override {
        const auto origin = webOriginOf(url);
        if (!origin) return;
        origin_ = origin;
        cancelTimeout();
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget_), url.c_str());
        timeoutSource_ = g_timeout_add(static_cast<guint>(timeout.count()), +[](gpointer self) -> gboolean {
            auto* me = static_cast<GtkUiWebView*>(self);
            // Cleared before loading is stopped: stopping can raise the finished event, and
            // cancelTimeout must not then remove the source that is running now.
            me->timeoutSource_ = 0;
            webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(me->widget_));
            return G_SOURCE_REMOVE;
        }, this);
    }
    // WebKit gives a null address before the first load, returned here as an empty string.
    std::string currentURL() const override {
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget_));
        return uri ? uri : "";
    }

    GtkWidget* widget() const { return widget_; }

private:
    // Scheme, host and port must all match, so the same host on another port is foreign. Before
    // the first accepted load nothing counts as own.
    bool onOwnOrigin(const char* uri) const {
        if (!origin_ || uri == nullptr) return false;
        const auto origin = webOriginOf(uri);
        return origin && *origin == *origin_;
    }

    // Can be called repeatedly: GLib source ids are never zero, so zero marks that no timer is
    // pending.
    void cancelTimeout() {
        if (timeoutSource_ != 0) g_source_remove(timeoutSource_);
        timeoutSource_ = 0;
    }

    // Signal data for one message handler. The view pointer does not own; it holds because the
    // view's destructor disconnects the handlers.
    struct Route {
        GtkUiWebView* view;
        std::string name;
    };

    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* route = static_cast<Route*>(data);
        auto* me = route->view;
        // Only the interface's own page may drive the window.
        if (!me->onOwnOrigin(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(me->widget_)))) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        ScriptMessage message;
        message.handlerName = route->name;
        // A value that is not a string is still delivered, with the body left as it was
        // constructed. The converted text is newly allocated and has to be freed here.
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            message.body = text;
            g_free(text);
        }
        if (me->configuration_.onMessage) me->configuration_.onMessage(message);
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
        auto* me = static_cast<GtkUiWebView*>(self);
        // Other decisions, such as those about responses, are left to WebKit. The cast below is
        // valid only for the two navigation types.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri ? uri : "";
        // The page's own blob: addresses carry its origin after the prefix.
        const bool ownBlob = target.rfind("blob:", 0) == 0 && me->onOwnOrigin(target.c_str() + 5);
        // The two about: forms have no host and so no origin to compare, which is why they are
        // named one by one. FALSE leaves the decision to WebKit's default, which is to go ahead.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (me->onOwnOrigin(uri) || ownBlob || target == "about:blank" || target.rfind("about:srcdoc", 0) == 0)) {
            return FALSE;
        }
        // Elsewhere, and every new window: the browser, and only when the user asked for it.
        webkit_policy_decision_ignore(decision);
        if (webkit_navigation_action_is_user_gesture(action) && me->configuration_.onForeignNavigation) {
            me->configuration_.onForeignNavigation(target);
        }
        // TRUE tells WebKit that the decision has been made, so its default does not run.
        return TRUE;
    }

    WebViewConfiguration configuration_;
    WebKitUserContentManager* manager_ = nullptr;
    GtkWidget* widget_ = nullptr;
    // Set by load alone; navigation within the page does not change it.
    std::optional<WebOrigin> origin_;
    guint timeoutSource_ = 0;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The status item as an indicator with a GTK menu. It keeps both the menu description, for menu(),
// and the widget built from it.
class GtkUiStatusItem final : public StatusItem {
public:
    explicit GtkUiStatusItem(const std::string& id) {
        indicator_ = app_indicator_new(id.c_str(), "audio-input-microphone", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        // A new indicator is passive and stays hidden until it is made active.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
    ~GtkUiStatusItem() override {
        if (menuWidget_) g_object_unref(menuWidget_);
        g_object_unref(indicator_);
    }

    bool setImage(const std::string& path, int size) override {
        GError* error = nullptr;
        // The image is decoded only to find out whether it can be: the indicator is given the
        // path, not the pixels, and size matters to this test alone. On failure the icon shown
        // before stays.
        GdkPixbuf* image = gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, &error);
        if (image == nullptr) {
            g_clear_error(&error);
            return false;
        }
        g_object_unref(image);
        app_indicator_set_icon_full(indicator_, path.c_str(), "VESK Studio");
        return true;
    }
    // The second text is the guide from which the panel reserves width; passing the title itself
    // reserves just what it needs.
    void setTitle(const std::string& title) override { app_indicator_set_label(indicator_, title.c_str(), title.c_str()); }

    void setMenu(Menu menu) override {
        menu_ = std::move(menu);
        GtkWidget* widget = gtk_menu_new();
        // A new menu has a floating reference; sinking it gives this object one to release when
        // the menu is replaced.
        g_object_ref_sink(widget);
        for (std::size_t i = 0; i < menu_.items.size(); ++i) {
            const auto& item = menu_.items[i];
            GtkWidget* entry = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
            // Separators are made insensitive whatever their enabled flag says.
            gtk_widget_set_sensitive(entry, item.enabled && !item.separator);
            if (item.action) {
                // The action is copied into the entry: a later menu replaces this one while it may still run.
                auto* action = new std::function<void()>(item.action);
                g_signal_connect_data(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                          (*static_cast<std::function<void()>*>(data))();
                                      }),
                                      action, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                                      GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
        }
        gtk_widget_show_all(widget);
        // The indicator is switched to the new menu before our reference to the old one is
        // released.
        app_indicator_set_menu(indicator_, GTK_MENU(widget));
        if (menuWidget_) g_object_unref(menuWidget_);
        menuWidget_ = widget;
    }
    const Menu& menu() const override { return menu_; }

    GtkWidget* menuWidget() const { return menuWidget_; }

private:
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menuWidget_ = nullptr;
    Menu menu_;
};
#pragma GCC diagnostic pop

}  // namespace

// Unlike gtk_init, the checking form returns when no display can be opened instead of ending the
// process. The settings belong to a display, so they can be reached only after it succeeds.
std::unique_ptr<GtkToolkit> GtkToolkit::create() {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return std::unique_ptr<GtkToolkit>(new GtkToolkit());
}

GtkToolkit::~GtkToolkit() = default;

std::shared_ptr<Window> GtkToolkit::makeWindow(const WindowSpec& spec) {
    auto window = std::make_shared<GtkUiWindow>(spec);
    // Kept weakly so that the list does not prolong a window's life; expired entries remain and
    // are skipped by activate.
    windows_.push_back(window);
    return window;
}

std::shared_ptr<WebView> GtkToolkit::makeWebView(const std::shared_ptr<Window>& window, WebViewConfiguration configuration) {
    auto webView = std::make_shared<GtkUiWebView>(std::move(configuration));
    // A window from another toolkit leaves the view without a parent. A GTK window holds a single
    // child, so each window can take one web view.
    if (auto* host = dynamic_cast<GtkUiWindow*>(window.get())) {
        gtk_container_add(GTK_CONTAINER(host->widget()), webView->widget());
    }
    return webView;
}

std::shared_ptr<StatusItem> GtkToolkit::makeStatusItem(const std::string& id) { return std::make_shared<GtkUiStatusItem>(id); }

// Shows the alert and blocks in a nested main loop until it is answered, so timers and other
// callbacks still run meanwhile. The result is the index of the chosen button.
int GtkToolkit::runAlert(const AlertContent& content) {
    const auto type = content.style == AlertContent::Style::critical  ? GTK_MESSAGE_ERROR
                      : content.style == AlertContent::Style::warning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_INFO;
    // The text is passed through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", content.messageText.c_str());
    if (!content.informativeText.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", content.informativeText.c_str());
    }
    std::vector<std::string> buttons = content.buttons.empty() ? std::vector<std::string>{"OK"} : content.buttons;
    // Each button's response is its index. With two buttons the answers are 0 and 1; closing the
    // dialog gives a negative GTK response, which becomes 1.
    for (std::size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closed without a button: the last one (the cancelling choice).
    return response >= 0 ? response : static_cast<int>(buttons.size()) - 1;
}

void GtkToolkit::activate() {
    for (const auto& weak : windows_) {
        // Hidden windows stay hidden. A minimised window still counts as visible to GTK, so it is
        // restored and raised.
        if (auto window = weak.lock(); window && window->isVisible()) window->makeKeyAndOrderFront();
    }
}

void GtkToolkit::terminate() {
    // GTK complains when asked to quit without a running main loop, so a call outside run does
    // nothing.
    if (gtk_main_level() > 0) gtk_main_quit();
}

bool GtkToolkit::run() {
    // Blocks until terminate ends the loop.
    gtk_main();
    return true;
}

GtkWidget* GtkToolkit::widgetOf(const Window& window) {
    // A window made by another toolkit fails the cast and gives null.
    auto* gtk = dynamic_cast<const GtkUiWindow*>(&window);
    return gtk ? gtk->widget() : nullptr;
}

GtkWidget* GtkToolkit::widgetOf(const WebView& webView) {
    auto* gtk = dynamic_cast<const GtkUiWebView*>(&webView);
    return gtk ? gtk->widget() : nullptr;
}

GtkWidget* GtkToolkit::menuWidgetOf(const StatusItem& item) {
    auto* gtk = dynamic_cast<const GtkUiStatusItem*>(&item);
    return gtk ? gtk->menuWidget() : nullptr;
}

bool GtkToolkit::writeScreenshot(const Window& window, const std::string& path) {
    GtkWidget* widget = widgetOf(window);
    // The underlying GDK window exists only once the widget is realized, so a window that has
    // never been shown gives false.
    if (widget == nullptr || !gtk_widget_get_realized(widget)) return false;
    GdkWindow* gdkWindow = gtk_widget_get_window(widget);
    GdkPixbuf* image = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow), gdk_window_get_height(gdkWindow));
    if (image == nullptr) return false;
    // The first null declines error details; the second ends the list of save options.
    const bool saved = gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(image);
    return saved;
}

}  // namespace vesk::app::ui

// The entry point of the toolkit module the application loads when a display is there.
extern "C" __attribute__((visibility("default"))) vesk::app::ui::UiToolkit* vesk_make_gtk_toolkit() {
    // Null when no display could be opened; otherwise the caller takes over ownership of the
    // released object.
    return vesk::app::ui::GtkToolkit::create().release();
}
