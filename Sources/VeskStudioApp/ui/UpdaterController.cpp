/*
 * Runs one update check at a time, split between two queues. start() picks the feed address on the
 * main queue and sends fetch() to the serial work queue; fetch() returns an Outcome holding an
 * item, an error or neither, and finish() takes it back on the main queue to tell the delegate
 * and, if asked, the user. The check flags are touched only on the main queue and need no lock;
 * the cancel flag is atomic because the worker reads it.
 */
#include "UpdaterController.h"

#include "UiToolkit.h"

#include <curl/curl.h>

#include <mutex>

namespace vesk::app::ui {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    // curl_global_init() is to run once per process, however many controllers are made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the write callback collects; overflow tells a feed over the limit apart from other failed
// transfers.
struct Body {
    std::string text;
    std::size_t limit;
    bool overflow = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const auto bytes = size * count;
    // Tested before appending, so text never grows past the limit. With a limit of 65536, 65000
    // bytes held and 1000 arriving make 66000 and stop the transfer; exactly 65536 bytes still
    // pass.
    if (body->text.size() + bytes > body->limit) {
        body->overflow = true;
        return 0;  // ends the transfer
    }
    body->text.append(data, bytes);
    return bytes;
}

}  // namespace

std::shared_ptr<UpdaterController> UpdaterController::create(Options options, std::weak_ptr<UpdaterDelegate> delegate,
                                                             std::shared_ptr<dispatch::DispatchQueue> mainQueue,
                                                             UiToolkit* toolkit, ExternalURLOpener opener) {
    // The constructor is private, so std::make_shared cannot be used. Shared ownership is required
    // because start() relies on weak_from_this().
    return std::shared_ptr<UpdaterController>(
        new UpdaterController(std::move(options), std::move(delegate), std::move(mainQueue), toolkit, std::move(opener)));
}

UpdaterController::UpdaterController(Options options, std::weak_ptr<UpdaterDelegate> delegate,
                                     std::shared_ptr<dispatch::DispatchQueue> mainQueue, UiToolkit* toolkit,
                                     ExternalURLOpener opener)
    : options_(std::move(options)),
      delegate_(std::move(delegate)),
      mainQueue_(std::move(mainQueue)),
      workQueue_(dispatch::DispatchQueue::makeSerial("updater")),
      toolkit_(toolkit),
      opener_(std::move(opener)) {
    initCurlOnce();
}

UpdaterController::~UpdaterController() {
    // A fetch under way ends at its next progress report instead of holding up the destruction.
    cancelled_->store(true);
}

void UpdaterController::checkForUpdates() { start(true); }

void UpdaterController::checkInBackground() { start(false); }

void UpdaterController::start(bool interactive) {
    // Set before the early return, so a user's request upgrades a background check already
    // running. A background request never downgrades an interactive one.
    interactive_ = interactive_ || interactive;
    if (checking_) return;
    checking_ = true;

    std::string url = options_.defaultFeedURL;
    if (auto delegate = delegate_.lock()) {
        // The override is asked for anew on every check; an empty one counts as none.
        if (auto override = delegate->feedURLOverride(); override && !override->empty()) url = *override;
    }
    std::weak_ptr<UpdaterController> weak = weak_from_this();
    // The worker holds no reference to the controller: it may go away while the feed loads.
    workQueue_->async([weak, url, options = options_, mainQueue = mainQueue_, cancelled = cancelled_] {
        // Works on copies of the options and address and on a shared cancel flag, all of which
        // outlive the controller if it goes away.
        auto outcome = fetch(options, url, *cancelled);
        mainQueue->async([weak, outcome = std::move(outcome)] {
            // The locked pointer keeps the controller alive until finish() returns, even while an
            // alert is open.
            if (auto owner = weak.lock()) owner->finish(outcome);
        });
    });
}

UpdaterController::Outcome UpdaterController::fetch(const Options& options_, const std::string& url,
                                                   const std::atomic<bool>& cancelled) {
    const auto origin = webOriginOf(url);
    // Refused before any connection is made; an http address has a valid origin but still fails
    // here.
    if (!origin || origin->scheme != "https") {
        return {std::nullopt, UpdateError{UpdateError::kInvalidFeedURL, "The update feed address is not an https address."}};
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return {std::nullopt, UpdateError{UpdateError::kFeedUnavailable, "The update feed could not be fetched."}};
    Body body{{}, options_.maxFeedBytes};
    char errorText[CURL_ERROR_SIZE] = {};
    const std::string agent = "VeskStudio/" + options_.runningVersion;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only the feed over verified HTTPS, redirects included.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    // Limits the whole transfer, connecting and redirects included, not each step.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    // Keeps libcurl from using signals for timeouts, since this runs on a worker queue in a
    // process with other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // The progress callback is called only when progress is switched on; a nonzero return from it
    // aborts the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
    });
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    // After redirects this is the status of the last response; it stays 0 if none arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    // Comes before the result test because stopping in appendBody() also makes curl report a write
    // error, which would hide the real reason.
    if (body.overflow) return {std::nullopt, UpdateError{UpdateError::kMalformedFeed, "The update feed is too large."}};
    if (result != CURLE_OK) {
        // errorText holds the more detailed message when curl wrote one; otherwise the general
        // text for the code is used.
        std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        return {std::nullopt, UpdateError{UpdateError::kFeedUnavailable, "The update feed could not be fetched: " + detail}};
    }
    if (status != 200) {
        return {std::nullopt, UpdateError{UpdateError::kFeedUnavailable,
                                          "The update feed could not be fetched: HTTP status " + std::to_string(status)}};
    }
    const auto item = parseUpdateFeed(body.text);
    if (!item) return {std::nullopt, UpdateError{UpdateError::kMalformedFeed, "The update feed is malformed."}};
    // A running version that is no release number (a development build) is never offered one.
    const auto running = ReleaseVersion::parse(options_.runningVersion);
    // parseUpdateFeed() has already parsed this version, so the dereference holds. The order is
    // strict: with 2.0 running, 2.0.1 is offered but 2.0.0 is not.
    if (running && *ReleaseVersion::parse(item->displayVersion) > *running) return {item, std::nullopt};
    // Neither item nor error: finish() reads this as up to date.
    return {};
}

void UpdaterController::finish(const Outcome& outcome) {
    // Copied before the flags are reset. The reset comes before the delegate and the alerts, so a
    // check requested from within them starts afresh instead of joining one that has ended.
    const bool interactive = interactive_;
    checking_ = false;
    interactive_ = false;
    const auto delegate = delegate_.lock();
    if (outcome.error) {
        if (delegate) delegate->onUpdateAborted(*outcome.error);
        if (interactive && toolkit_ != nullptr) {
            toolkit_->runAlert({AlertContent::Style::warning, "Update check failed", outcome.error->localizedDescription, {}});
        }
        return;
    }
    if (outcome.item) {
        if (delegate) delegate->onUpdateFound(*outcome.item);
        if (interactive && toolkit_ != nullptr) {
            const int button = toolkit_->runAlert(
                {AlertContent::Style::informational, "VESK Studio " + outcome.item->displayVersion + " is available",
                 "You have " + options_.runningVersion + ". Open the download page to get the new version.",
                 {"Open download page", "Later"}});
            // Index 0 is the first button, "Open download page"; any other answer leaves the
            // browser closed.
            if (button == 0) opener_.open(outcome.item->infoURL);
        }
        return;
    }
    if (delegate) {
        delegate->onNoUpdateFound();
        // The abort follows the no-update answer, so a delegate sees the check end through
        // onUpdateAborted() here as well as on failure.
        delegate->onUpdateAborted({UpdateError::kNoUpdate, "No update is available."});
    }
    if (interactive && toolkit_ != nullptr) {
        // Asked for when the alert is due, so the text can follow a language change made during
        // the check.
        const auto text = options_.upToDateText ? options_.upToDateText() : std::string("You're on the latest version");
        toolkit_->runAlert({AlertContent::Style::informational, text, "VESK Studio " + options_.runningVersion, {}});
    }
}

}  // namespace vesk::app::ui
