/*
 * Provides the toolkit without a display: its objects record what they are told instead of drawing
 * it. Posting and navigating on the web view play the page's part and run the same configuration
 * callbacks a real view would, while alerts are recorded and answered from a queue or with a
 * default.
 */
#include "HeadlessToolkit.h"

#include "ExternalURL.h"
#include "Log.h"

#include <algorithm>
#include <fstream>

namespace vesk::app::ui {

void HeadlessToolkit::HeadlessWindow::performClose() {
    if (shouldClose) {
        shouldClose();
        return;
    }
    orderOut();
}

void HeadlessToolkit::HeadlessWebView::load(const std::string& url, std::chrono::milliseconds timeout) {
    url_ = url;
    lastTimeout = timeout;
}

void HeadlessToolkit::HeadlessWebView::post(const std::string& handlerName, std::optional<std::string> body) {
    const auto& names = configuration.messageHandlers;
    // A name that was not registered has no receiver in a page either, so the message is dropped.
    if (std::find(names.begin(), names.end(), handlerName) == names.end()) return;
    if (configuration.onMessage) configuration.onMessage(ScriptMessage{handlerName, std::move(body)});
}

// True when the address shares the current page's origin and becomes the current one. Before a web
// address has been loaded there is no origin to match, so each target goes to the foreign
// callback.
bool HeadlessToolkit::HeadlessWebView::navigate(const std::string& url) {
    const auto current = webOriginOf(url_);
    const auto target = webOriginOf(url);
    if (current && target && *current == *target) {
        url_ = url;
        return true;
    }
    if (configuration.onForeignNavigation) configuration.onForeignNavigation(url);
    return false;
}

bool HeadlessToolkit::HeadlessStatusItem::setImage(const std::string& path, int) {
    std::ifstream file(path, std::ios::binary);
    char signature[8] = {};
    // A file shorter than the signature fails this read. On either refusal the earlier image path
    // is kept.
    if (!file.read(signature, sizeof signature)) return false;
    static constexpr char png[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    if (!std::equal(std::begin(signature), std::end(signature), std::begin(png))) return false;
    imagePath_ = path;
    return true;
}

std::shared_ptr<Window> HeadlessToolkit::makeWindow(const WindowSpec& spec) {
    return std::make_shared<HeadlessWindow>(spec);
}

std::shared_ptr<WebView> HeadlessToolkit::makeWebView(const std::shared_ptr<Window>&, WebViewConfiguration configuration) {
    return std::make_shared<HeadlessWebView>(std::move(configuration));
}

std::shared_ptr<StatusItem> HeadlessToolkit::makeStatusItem(const std::string&) {
    return std::make_shared<HeadlessStatusItem>();
}

int HeadlessToolkit::runAlert(const AlertContent& content) {
    // Recorded before it is answered, so alerts that get the default answer are listed too.
    alerts.push_back(content);
    if (alertAnswers.empty()) {
        // Nobody is there to choose: the cancelling answer (the last button), so that nothing is
        // done that no person asked for.
        const int cancelling = content.buttons.empty() ? 0 : static_cast<int>(content.buttons.size()) - 1;
        agent::Log::info("alert without a display: \"" + content.messageText + "\" answered \"" +
                         (content.buttons.empty() ? std::string("OK") : content.buttons.back()) + "\"");
        return cancelling;
    }
    // Queued answers are used in order, one per alert, and are not checked against the number of
    // buttons. With the queue empty, three buttons give 2.
    const int answer = alertAnswers.front();
    alertAnswers.pop_front();
    return answer;
}

}  // namespace vesk::app::ui
