#pragma once
#include "UiToolkit.h"

#include <memory>

namespace vesk::app::ui {

// The page's window commands, posted under the handler name "veskWindow": "minimize",
// "maximize" and "close" (which hides; the window lives for the whole run). Anything else, a
// body that is not a string, or a message after the window has gone changes nothing; the page
// gets no answer.
class WindowCommandHandler {
public:
    static constexpr const char* kHandlerName = "veskWindow";

    std::weak_ptr<Window> window;

    void userContentController(const ScriptMessage& message) const;
};

// What the window delegate answers to a close request: hide the window and keep it.
bool windowShouldClose(Window& window);

// Hides instead of closing, for every way a close can be asked for.
void installHideOnClose(const std::shared_ptr<Window>& window);

// The window as the application shows it.
WindowSpec applicationWindowSpec();

}  // namespace vesk::app::ui
