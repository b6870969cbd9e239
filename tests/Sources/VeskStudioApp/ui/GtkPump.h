#pragma once
// Runs GTK's pending events until a condition holds, for the tests on a real display.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vesk::app::ui::test {

inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vesk::app::ui::test
