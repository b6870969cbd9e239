#pragma once
#include "ExternalURL.h"
#include "UpdateFeed.h"

#include "DispatchQueue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vesk::app::ui {

class UiToolkit;

struct UpdateError {
    // The check ended without an update: reported after the no-update answer, and not a fault.
    static constexpr int kNoUpdate = 1001;
    static constexpr int kInvalidFeedURL = 1002;
    static constexpr int kFeedUnavailable = 1003;
    static constexpr int kMalformedFeed = 1004;

    int code = 0;
    std::string localizedDescription;
};

// Answers of the updater's owner. They arrive on the main queue.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The feed address to use instead of the default one, if any.
    virtual std::optional<std::string> feedURLOverride() { return std::nullopt; }
    virtual void onUpdateFound(const UpdateItem& item) = 0;
    virtual void onNoUpdateFound() = 0;
    virtual void onUpdateAborted(const UpdateError& error) = 0;
};

// A check-only updater: it fetches a small feed over HTTPS and compares the version it announces
// with the running one. It never downloads or runs anything else: a found update is announced
// with the page that offers it, and the user installs it by hand. Interactive checks also tell
// the user the outcome in an alert.
class UpdaterController : public std::enable_shared_from_this<UpdaterController> {
public:
    struct Options {
        std::string defaultFeedURL;
        std::string runningVersion;
        // A certificate file trusted in place of the system's (tests); empty: the system's.
        std::string caFile;
        std::chrono::milliseconds timeout{15000};
        std::size_t maxFeedBytes = 64 * 1024;
        // The "up to date" text of interactive checks, in the interface's language.
        std::function<std::string()> upToDateText;
    };

    // toolkit may be null (no alerts). The delegate is held weakly.
    static std::shared_ptr<UpdaterController> create(Options options, std::weak_ptr<UpdaterDelegate> delegate,
                                                     std::shared_ptr<dispatch::DispatchQueue> mainQueue,
                                                     UiToolkit* toolkit, ExternalURLOpener opener = {});
    ~UpdaterController();

    // From the main queue. A check asked while one runs joins it (an interactive request makes
    // the running check interactive).
    void checkForUpdates();
    void checkInBackground();

    bool checking() const { return checking_; }

private:
    struct Outcome {
        std::optional<UpdateItem> item;  // found and newer
        std::optional<UpdateError> error;
    };
    UpdaterController(Options options, std::weak_ptr<UpdaterDelegate> delegate,
                      std::shared_ptr<dispatch::DispatchQueue> mainQueue, UiToolkit* toolkit, ExternalURLOpener opener);
    void start(bool interactive);
    static Outcome fetch(const Options& options, const std::string& url, const std::atomic<bool>& cancelled);
    void finish(const Outcome& outcome);

    const Options options_;
    const std::weak_ptr<UpdaterDelegate> delegate_;
    const std::shared_ptr<dispatch::DispatchQueue> mainQueue_;
    const std::shared_ptr<dispatch::DispatchQueue> workQueue_;
    UiToolkit* const toolkit_;
    const ExternalURLOpener opener_;
    const std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    bool checking_ = false;
    bool interactive_ = false;
};

}  // namespace vesk::app::ui
