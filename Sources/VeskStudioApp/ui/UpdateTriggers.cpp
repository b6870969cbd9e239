/*
 * Passes update requests to the controller through the main queue, where the controller's check
 * state must be used. Each task locks its weak pointer only when it runs, so a waiting task does
 * not keep the controller alive.
 */
#include "UpdateTriggers.h"

#include <chrono>
#include <cstring>

namespace vesk::app::ui {

bool launchCheckRequested(const char* environmentValue) {
    return environmentValue != nullptr && std::strcmp(environmentValue, "1") == 0;
}

void scheduleLaunchCheck(dispatch::DispatchQueue& mainQueue, std::weak_ptr<UpdaterController> controller) {
    // The task waits on the queue without blocking the caller.
    mainQueue.asyncAfter(std::chrono::milliseconds(3000), [controller = std::move(controller)] {
        if (auto updater = controller.lock()) updater->checkInBackground();
    });
}

void checkFromInterface(dispatch::DispatchQueue& mainQueue, std::weak_ptr<UpdaterController> controller, bool background) {
    mainQueue.async([controller = std::move(controller), background] {
        auto updater = controller.lock();
        if (!updater) return;
        if (background) updater->checkInBackground();
        else updater->checkForUpdates();
    });
}

}  // namespace vesk::app::ui
