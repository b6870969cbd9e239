/*
 * Turns page messages into calls on the native window and installs a close hook that hides it and
 * refuses the close; both hold the window weakly and do nothing once it is gone.
 */
#include "WindowCommandHandler.h"

namespace vesk::app::ui {

void WindowCommandHandler::userContentController(const ScriptMessage& message) const {
    if (message.handlerName != kHandlerName || !message.body) return;
    const auto target = window.lock();
    if (!target) return;
    const auto& command = *message.body;
    if (command == "minimize") target->miniaturize();
    else if (command == "maximize") target->zoom();
    else if (command == "close") target->performClose();
}

bool windowShouldClose(Window& window) {
    window.orderOut();
    return false;
}

void installHideOnClose(const std::shared_ptr<Window>& window) {
    // The callback is stored in the window itself, so capturing the shared pointer would make the
    // window own itself and never be freed.
    std::weak_ptr<Window> weak = window;
    window->shouldClose = [weak] {
        if (auto target = weak.lock()) return windowShouldClose(*target);
        return false;
    };
}

WindowSpec applicationWindowSpec() {
    WindowSpec spec;
    spec.title = "VESK Studio";
    spec.width = 1100;
    spec.height = 752;
    spec.red = spec.green = spec.blue = 15;
    spec.darkAppearance = true;
    return spec;
}

}  // namespace vesk::app::ui
