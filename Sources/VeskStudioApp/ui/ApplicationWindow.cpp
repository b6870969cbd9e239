/*
 * Reads the page's bridge script from disk and assembles the main window. The script, the message
 * route, the link route and the colour are gathered in one configuration; the toolkit then makes
 * the window, the web view inside it, and the command handler is pointed at the result.
 */
#include "ApplicationWindow.h"

#include <fstream>
#include <sstream>

namespace vesk::app::ui {

std::string readBridgeScript(const std::filesystem::path& path) {
    // Binary mode keeps the script's bytes as they are on disk.
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    if (!file && !file.eof()) return {};
    return text.str();
}

ApplicationWindow makeApplicationWindow(UiToolkit& toolkit, const std::string& bridgeScript,
                                        std::shared_ptr<WindowCommandHandler> cmdHandler, ExternalURLOpener opener) {
    const auto spec = applicationWindowSpec();
    WebViewConfiguration configuration;
    configuration.userScript = bridgeScript;
    configuration.messageHandlers = {WindowCommandHandler::kHandlerName};
    // The web view keeps this callback, so the handler is held weakly: once its last owner is
    // gone, a message is dropped.
    std::weak_ptr<WindowCommandHandler> weakHandler = cmdHandler;
    configuration.onMessage = [weakHandler](const ScriptMessage& message) {
        if (auto handler = weakHandler.lock()) handler->userContentController(message);
    };
    // Links to other sites open in the browser; the bridge and the window commands stay with
    // the interface's own page.
    configuration.onForeignNavigation = [opener](const std::string& url) { opener.open(url); };
    configuration.red = spec.red;
    configuration.green = spec.green;
    configuration.blue = spec.blue;

    ApplicationWindow result;
    result.window = toolkit.makeWindow(spec);
    // The configuration is moved away here, so its fields have to be set before this call.
    result.webView = toolkit.makeWebView(result.window, std::move(configuration));
    cmdHandler->window = result.window;
    installHideOnClose(result.window);
    return result;
}

}  // namespace vesk::app::ui
