#pragma once
#include "UiToolkit.h"

#include <deque>
#include <vector>

namespace vesk::app::ui {

// The user interface without a display: the same state as on screen, kept in memory, so the
// application runs (and is tested) on a machine without a display. The page side is played by
// the caller: post() delivers a message as the page would, navigate() asks to leave the page.
class HeadlessToolkit final : public UiToolkit {
public:
    class HeadlessWindow final : public Window {
    public:
        explicit HeadlessWindow(WindowSpec spec) : spec(std::move(spec)) {}
        void makeKeyAndOrderFront() override { visible_ = true; miniaturized_ = false; }
        void orderOut() override { visible_ = false; }
        void miniaturize() override { miniaturized_ = true; }
        void zoom() override { zoomed_ = !zoomed_; }
        void performClose() override;
        bool isVisible() const override { return visible_; }
        bool isMiniaturized() const override { return miniaturized_; }
        bool isZoomed() const override { return zoomed_; }

        const WindowSpec spec;

    private:
        bool visible_ = false;
        bool miniaturized_ = false;
        bool zoomed_ = false;
    };

    class HeadlessWebView final : public WebView {
    public:
        explicit HeadlessWebView(WebViewConfiguration configuration) : configuration(std::move(configuration)) {}
        void load(const std::string& url, std::chrono::milliseconds timeout) override;
        std::string currentURL() const override { return url_; }

        // As the page would: a message to a registered handler (others are not delivered).
        void post(const std::string& handlerName, std::optional<std::string> body);
        // As a link or script would; false when the web view stayed on its page.
        bool navigate(const std::string& url);

        const WebViewConfiguration configuration;
        std::chrono::milliseconds lastTimeout{0};

    private:
        std::string url_;
    };

    class HeadlessStatusItem final : public StatusItem {
    public:
        bool setImage(const std::string& path, int size) override;
        void setTitle(const std::string& title) override { title_ = title; }
        void setMenu(Menu menu) override { menu_ = std::move(menu); }
        const Menu& menu() const override { return menu_; }
        const std::string& title() const { return title_; }
        const std::string& imagePath() const { return imagePath_; }

    private:
        std::string title_;
        std::string imagePath_;
        Menu menu_;
    };

    std::shared_ptr<Window> makeWindow(const WindowSpec& spec) override;
    std::shared_ptr<WebView> makeWebView(const std::shared_ptr<Window>& window, WebViewConfiguration configuration) override;
    std::shared_ptr<StatusItem> makeStatusItem(const std::string& id) override;
    int runAlert(const AlertContent& content) override;
    void activate() override { ++activations; }
    void terminate() override { terminated = true; }

    // Alerts shown, and the buttons they answer with; with none queued an alert is logged and takes
    // its cancelling answer, the last button.
    std::vector<AlertContent> alerts;
    std::deque<int> alertAnswers;
    int activations = 0;
    bool terminated = false;
};

}  // namespace vesk::app::ui
