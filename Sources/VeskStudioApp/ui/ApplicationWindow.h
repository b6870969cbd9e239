#pragma once
#include "ExternalURL.h"
#include "UiToolkit.h"
#include "WindowCommandHandler.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vesk::app::ui {

// The bridge script's text read as UTF-8; empty when the file cannot be read (the page then
// loads without it).
std::string readBridgeScript(const std::filesystem::path& path);

// The window with the web view in it, as built at start-up.
struct ApplicationWindow {
    std::shared_ptr<Window> window;
    std::shared_ptr<WebView> webView;
};

// Builds the web view (bridge script injected at document start in the main frame when not
// empty, the page's "veskWindow" messages to cmdHandler, navigation off the interface's origin
// to the external opener), the window around it, and points cmdHandler at the window. The window
// hides on close and is not shown yet.
ApplicationWindow makeApplicationWindow(UiToolkit& toolkit, const std::string& bridgeScript,
                                        std::shared_ptr<WindowCommandHandler> cmdHandler, ExternalURLOpener opener = {});

}  // namespace vesk::app::ui
