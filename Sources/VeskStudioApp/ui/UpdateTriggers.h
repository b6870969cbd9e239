#pragma once
#include "UpdaterController.h"

#include "DispatchQueue.h"

#include <memory>

namespace vesk::app::ui {

// Who starts update checks besides the status menu. Each hops to the main queue, holds the
// controller weakly and does nothing once it is gone.

// The launch check is asked for only by the exact text "1" (null: not set).
bool launchCheckRequested(const char* environmentValue);

// A background check 3.0 s from now.
void scheduleLaunchCheck(dispatch::DispatchQueue& mainQueue, std::weak_ptr<UpdaterController> controller);

// The interface's request: background when asked so, else interactive.
void checkFromInterface(dispatch::DispatchQueue& mainQueue, std::weak_ptr<UpdaterController> controller, bool background);

}  // namespace vesk::app::ui
