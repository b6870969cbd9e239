#pragma once
#include "UpdaterController.h"

#include "JSONValue.h"

#include <functional>
#include <optional>
#include <string>

namespace vesk::app::ui {

// The application's answers to the updater: log the outcome and tell the interface through an
// "updaterAck" push; a failure is pushed with "ok": false and its reason. An abort that merely
// says "no update" is neither logged nor pushed.
class UpdateOutcomeReporter final : public UpdaterDelegate {
public:
    using Push = std::function<void(const agent::JSONValue&)>;

    // push may be empty (no agent service): nothing is pushed.
    UpdateOutcomeReporter(Push push, std::string runningVersion, std::function<std::optional<std::string>()> feedOverride = {})
        : push_(std::move(push)), runningVersion_(std::move(runningVersion)), feedOverride_(std::move(feedOverride)) {}

    std::optional<std::string> feedURLOverride() override { return feedOverride_ ? feedOverride_() : std::nullopt; }
    void onUpdateFound(const UpdateItem& item) override;
    void onNoUpdateFound() override;
    void onUpdateAborted(const UpdateError& error) override;

    void pushUpdaterAck(bool hasUpdate, const std::optional<std::string>& version) const;

private:
    Push push_;
    std::string runningVersion_;
    std::function<std::optional<std::string>()> feedOverride_;
};

}  // namespace vesk::app::ui
