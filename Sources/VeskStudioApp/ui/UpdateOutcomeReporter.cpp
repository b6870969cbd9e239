/*
 * Turns the updater's callbacks into log lines and pushes to the interface. Found and no-update
 * outcomes share pushUpdaterAck(), while a failure builds its own message because it carries an
 * error text instead of a version.
 */
#include "UpdateOutcomeReporter.h"

#include "AgentRouterMessages.h"
#include "Log.h"

namespace vesk::app::ui {

using agent::Log;

void UpdateOutcomeReporter::onUpdateFound(const UpdateItem& item) {
    Log::info("update found: " + item.displayVersion + " (" + item.infoURL + ")");
    pushUpdaterAck(true, item.displayVersion);
}

void UpdateOutcomeReporter::onNoUpdateFound() {
    Log::info("the installed version " + runningVersion_ + " is the latest");
    pushUpdaterAck(false, std::nullopt);
}

void UpdateOutcomeReporter::onUpdateAborted(const UpdateError& error) {
    // The updater sends this code right after onNoUpdateFound(), which has already pushed the
    // answer; going on would report the same check a second time, as failed.
    if (error.code == UpdateError::kNoUpdate) return;
    Log::error("update failed: " + error.localizedDescription);
    // An interface waiting on its check must learn that it ended, and why.
    if (push_) {
        push_(agent::JSONValue(agent::JSONValue::Object{{"op", "updaterAck"},
                                                        {"mode", "check"},
                                                        {"ok", false},
                                                        {"error", error.localizedDescription}}));
    }
}

void UpdateOutcomeReporter::pushUpdaterAck(bool hasUpdate, const std::optional<std::string>& version) const {
    if (!push_) return;
    // The running version goes along in both cases; the new version is absent when there is no
    // update.
    push_(agent::AgentMessages::updaterAck(hasUpdate, version, runningVersion_));
}

}  // namespace vesk::app::ui
