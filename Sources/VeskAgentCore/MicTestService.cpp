/*
 * Runs microphone test takes: it asks the engine to capture, polls for the take's meta.json,
 * requests a render and emits events with the URLs of the results. Takes change on one serial
 * queue; functions ending in Locked run there, and engine callbacks hop back onto it and check
 * that their take and file are still current. A take has a timer while it is captured and then
 * renders one file at a time, with further requests merged into a single rerun. Starting a new
 * take retires the older ones and their files.
 */
#include "MicTestService.h"

#include "TextIO.h"

#include "DefaultProfile.h"
#include "Log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vesk::agent {

namespace fs = std::filesystem;
using Object = JSONValue::Object;

namespace {

fs::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
    const char* value = std::getenv(variable);
    // A relative value is passed over like an unset one; the folder below HOME is used instead.
    if (value != nullptr && value[0] == '/') return fs::path(value);
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "") / fallbackBelowHome;
}

// Without "." and ".." pieces and without a trailing separator.
fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // After normalising, "/a/b/" still ends in an empty file name, and its parent is "/a/b". The
    // root itself is left alone.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

// A non-object, a missing key and a value of another kind all give an empty string, so callers
// cannot tell them from empty text.
std::string text(const JSONValue& object, std::string_view key) {
    const auto* members = object.objectIf();
    if (members == nullptr) return {};
    const auto found = members->find(key);
    return found != members->end() && found->second.stringIf() ? *found->second.stringIf() : std::string();
}

std::optional<double> number(const JSONValue& object, std::string_view key) {
    const auto* members = object.objectIf();
    if (members == nullptr) return std::nullopt;
    const auto found = members->find(key);
    return found != members->end() ? found->second.asDouble() : std::nullopt;
}

bool flag(const JSONValue& object, std::string_view key) {
    const auto* members = object.objectIf();
    if (members == nullptr) return false;
    const auto found = members->find(key);
    return found != members->end() && found->second.asBool().value_or(false);
}

// A number from a file the engine wrote, as an integer (0 when it is none or out of range).
std::int64_t integer(const JSONValue& object, std::string_view key) {
    const auto value = number(object, key);
    // The bound lies just below 2^63, about 9.22e18, so the cast that follows stays defined.
    if (!value || !std::isfinite(*value) || std::fabs(*value) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(*value);
}

// Squeezes the value into an int: negative numbers become -1 and large ones stop at 2^30. A
// missing number gives 0, so a caller's test for "less than 1" catches both missing and negative.
int smallInteger(const JSONValue& object, std::string_view key) {
    const auto value = integer(object, key);
    return value < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(value, 1 << 30));
}

std::string errorText(const ControlResult& result) {
    return result.errorMessage.empty() ? result.errorCode : result.errorMessage;
}

// The codes of a take's failures, which the interface turns into the user's language; the message
// beside each is for the log and for developers.
constexpr std::string_view codeEngineStopped = "ERR_ENGINE_STOPPED";
constexpr std::string_view codeRenderFailed = "ERR_RENDER_FAILED";
constexpr std::string_view codeUnreadable = "ERR_CAPTURE_UNREADABLE";

// Guards deletion: "b3.wav" passes, while "a.wav" and "meta.json" do not.
bool isRenderFileName(const std::string& name) {
    return name.size() > 4 && name.front() == 'b' && name.ends_with(".wav");
}

}  // namespace

fs::path MicTestService::defaultRawRoot() {
    return xdgFolder("XDG_DATA_HOME", ".local/share") / "VeskStudio" / "mictest";
}

fs::path MicTestService::defaultCacheRoot() {
    return xdgFolder("XDG_CACHE_HOME", ".cache") / "VeskStudio" / "mictest";
}

// The service has to live in a shared_ptr, because its queued work and callbacks reach it through
// weak_from_this.
std::shared_ptr<MicTestService> MicTestService::create(fs::path rawRoot, fs::path cacheRoot, SendToEngine sendToEngine,
                                                       FlushParameters flushParameters, Emit emit,
                                                       std::shared_ptr<dispatch::Clock> clock) {
    return std::shared_ptr<MicTestService>(new MicTestService(std::move(rawRoot), std::move(cacheRoot),
                                                              std::move(sendToEngine), std::move(flushParameters),
                                                              std::move(emit), std::move(clock)));
}

MicTestService::MicTestService(fs::path rawRoot, fs::path cacheRoot, SendToEngine sendToEngine,
                               FlushParameters flushParameters, Emit emit, std::shared_ptr<dispatch::Clock> clock)
    : queue_(dispatch::DispatchQueue::makeSerial("com.vesk.studio.agent.mictest", std::move(clock))),
      rawRoot_(standardized(rawRoot)),
      cacheRoot_(standardized(cacheRoot)),
      sendToEngine_(std::move(sendToEngine)),
      flushParameters_(std::move(flushParameters)),
      emit_(std::move(emit)) {}

std::string MicTestService::makeCaptureId() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The id names the take's files over loopback: 128 random bits (a random UUID's 32 digits,
    // four of them fixed) keep it from being guessed.
    std::string random;
    // The id becomes a folder name and a URL segment, so it is kept to lower-case letters, digits
    // and the one dash after the time.
    for (const char c : DefaultProfile::generateId()) {
        if (c != '-') random.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return "t" + std::to_string(ms) + "-" + random;
}

// An unusable request gets the maximum, not the nearest bound: 0.9 truncates to 0 and so yields
// the maximum, as do a missing value and one that is too long. Otherwise the fraction is dropped.
int MicTestService::correctedDuration(const JSONValue* requested) {
    const auto value = requested ? requested->asDouble() : std::nullopt;
    if (!value || !std::isfinite(*value)) return maximumDurationMs;
    const double truncated = std::trunc(*value);
    if (truncated < 1 || truncated > maximumDurationMs) return maximumDurationMs;
    return static_cast<int>(truncated);
}

// -- entry points --------------------------------------------------------------------------------

JSONValue MicTestService::handle(const std::string& action, const JSONValue& message) {
    // The caller waits for the queue, so the reply reflects the state at once. What the engine
    // later makes of the request arrives through emit_.
    return queue_->sync([&]() -> JSONValue {
        if (action == "start") return startLocked(message);
        if (action == "stop") return stopLocked();
        if (action == "render") return renderLocked(message);
        return Object{{"ok", false}, {"code", "ERR_BAD_REQUEST"}, {"error", "unknown micTest action"}};
    });
}

// Takes the engine's report on a finished render. The payload is copied because the work runs
// after this call has returned.
void MicTestService::handleEngineRendered(const JSONValue& payload) {
    queue_->async([weak = weak_from_this(), payload] {
        auto self = weak.lock();
        if (!self) return;
        const std::string captureId = text(payload, "captureId");
        const std::string file = text(payload, "file");
        const auto found = self->takes_.find(captureId);
        if (found == self->takes_.end()) return;
        const TakePtr take = found->second;
        // Drops late reports. If b2.wav is being rendered when the report for b1.wav arrives, the
        // names differ and the take stays untouched.
        if (!self->rendersLocked(take, file)) return;

        const bool ok = flag(payload, "ok");
        const bool cancelled = flag(payload, "cancelled");
        // An absent or out-of-range value leaves what the take already holds. The upper bound
        // keeps the cast within int.
        if (const auto previewFs = number(payload, "previewFs"); previewFs && *previewFs >= 1 && *previewFs < 1e9) {
            take->previewFs = static_cast<int>(*previewFs);
        }
        if (const auto frames = number(payload, "previewFrames"); frames && *frames >= 1 && *frames < 9.2e18) {
            take->previewFrames = static_cast<std::int64_t>(*frames);
        }
        // Log text only; a missing time shows as 0.0.
        auto ms = [&](std::string_view key) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.1f", number(payload, key).value_or(0.0));
            return std::string(buffer);
        };
        char writeMs[64];
        std::snprintf(writeMs, sizeof writeMs, "%.1f",
                      number(payload, "aWriteMs").value_or(0.0) + number(payload, "bWriteMs").value_or(0.0));
        Log::info("A/B 渲染 " + file + ": total=" + ms("totalMs") + "ms " + "resample=" + ms("resampleMs") + "ms " +
                  "dsp=" + ms("dspMs") + "ms " + "write=" + writeMs + "ms " + "previewCache=" +
                  (flag(payload, "previewCacheHit") ? "hit" : "miss") + " cancelled=" + (cancelled ? "true" : "false"));

        std::string error;
        // completeRenderLocked reads an empty error as success, so a failure without a message
        // needs a filler text. A cancelled render is told apart by its own flag.
        if (!ok && !cancelled) {
            error = text(payload, "error");
            if (error.empty()) error = "render failed";
        }
        self->completeRenderLocked(take, codeRenderFailed, error, cancelled);
    });
}

void MicTestService::setHTTPBase(std::string base) {
    // takeFileUrl appends "mictest/" directly to the base, which must therefore end in a slash.
    if (!base.ends_with('/')) base.push_back('/');
    queue_->async([weak = weak_from_this(), base = std::move(base)] {
        if (auto self = weak.lock()) self->httpBase_ = base;
    });
}

void MicTestService::setMediaKey(std::string key) {
    queue_->async([weak = weak_from_this(), key = std::move(key)] {
        if (auto self = weak.lock()) self->mediaKey_ = key;
    });
}

// Waits for the queue, so no take is left when it returns. Callbacks still under way then fail the
// isStoredLocked test and do nothing. Files stay on disk until the next retirement empties the
// folders.
void MicTestService::stopAll() {
    queue_->sync([&] {
        for (const auto& [id, take] : takes_) {
            if (take->timer) take->timer->cancel();
            take->timer.reset();
            if (take->rendering && take->currentRenderSubmitted) sendCancelRender(id);
        }
        takes_.clear();
        activeCaptureId_.reset();
    });
}

void MicTestService::engineConnectionLost() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // The takes are gathered first because dropTakeLocked erases from the map, which must not
        // happen while it is being iterated.
        std::vector<TakePtr> lost;
        for (const auto& [id, take] : self->takes_) {
            // A render still waiting for its parameter flush is left out: the engine has not been
            // given it, and the flush's answer decides how it goes on.
            if (take->timer || (take->rendering && take->currentRenderSubmitted)) lost.push_back(take);
        }
        for (const auto& take : lost) {
            if (!self->isStoredLocked(take)) continue;
            // The engine's capture ended with it: no meta.json will come, and waiting out the
            // take's length would tell the user nothing new.
            if (take->timer) {
                self->dropTakeLocked(take);
                self->pushError(take->captureId, codeEngineStopped, "engine connection lost during capture");
            } else if (take->rendering && take->currentRenderSubmitted) {
                // The take stays stored, so it can be rendered again. With a request pending,
                // completeRenderLocked starts that rerun instead of reporting the error.
                self->completeRenderLocked(take, codeEngineStopped, "engine connection lost during render", false);
            }
        }
    });
}

// -- start, stop, poll ---------------------------------------------------------------------------

JSONValue MicTestService::startLocked(const JSONValue& message) {
    const auto* members = message.objectIf();
    const JSONValue* requested = nullptr;
    if (members != nullptr) {
        const auto found = members->find("durationMs");
        if (found != members->end()) requested = &found->second;
    }
    // With no object or no "durationMs", the pointer is still null and the maximum applies.
    const int durationMs = correctedDuration(requested);
    const std::string captureId = makeCaptureId();

    // A take still being captured stays until the engine has taken the new one: the engine refuses
    // a start while its capture runs, and the take being recorded must then survive the refusal.
    const bool capturing = std::any_of(takes_.begin(), takes_.end(), [](const auto& entry) { return entry.second->timer != nullptr; });
    if (!capturing) {
        // The empty name keeps nothing: all older takes and the contents of both folders go before
        // the new take is stored.
        retireTakesLocked({});
        activeCaptureId_ = captureId;
    }

    auto take = std::make_shared<Take>();
    take->captureId = captureId;
    take->durationMs = durationMs;
    take->rawDirectory = rawRoot_ / captureId;
    take->cacheDirectory = cacheRoot_ / captureId;
    // Stored ahead of the timer and the engine request, since both callbacks ignore a take that is
    // not in the map.
    takes_.emplace(captureId, take);

    // The take owns the timer, so the handler holds the take weakly; a strong pointer would form a
    // cycle and keep both alive.
    take->timer = dispatch::DispatchTimer::create(
        queue_, [weak = weak_from_this(), weakTake = std::weak_ptr<Take>(take)] {
            auto self = weak.lock();
            auto take = weakTake.lock();
            if (self && take && self->isStoredLocked(take)) self->pollLocked(take);
        });
    const auto interval = std::chrono::milliseconds(pollIntervalMs);
    take->timer->schedule(interval, interval);

    // The reply below does not wait for this answer. A refusal reaches the user later as an error
    // event with the same captureId.
    sendToEngine_("micTest/start", Object{{"captureId", captureId}, {"durationMs", durationMs}},
                  [weak = weak_from_this(), weakTake = std::weak_ptr<Take>(take), capturing](const ControlResult& result) {
                      // Without an older capture the new take was made active above, and success
                      // leaves nothing to do.
                      if (result.ok && !capturing) return;
                      auto self = weak.lock();
                      if (!self) return;
                      self->queue_->async([weak = std::weak_ptr<MicTestService>(self), weakTake, result] {
                          auto self = weak.lock();
                          auto take = weakTake.lock();
                          if (!self || !take || !self->isStoredLocked(take)) return;
                          if (result.ok) {
                              // The engine has accepted the new take, so the older ones can go
                              // now; this take's entry and folders are spared.
                              self->retireTakesLocked(take->captureId);
                              self->activeCaptureId_ = take->captureId;
                              return;
                          }
                          // Just the refused take is removed. An older capture keeps its timer,
                          // its files and its place as the active one.
                          self->dropTakeLocked(take);
                          self->pushError(take->captureId,
                                          result.errorCode.empty() ? "ERR_CAPTURE_FAILED" : result.errorCode,
                                          errorText(result));
                      });
                  });
    return Object{{"ok", true}, {"captureId", captureId}, {"durationMs", durationMs}};
}

// Asks the engine to end the capture but leaves the timer running: the take is finalised when a
// poll finds meta.json. With no active take the id is an empty string.
JSONValue MicTestService::stopLocked() {
    const std::string captureId = activeCaptureId_.value_or("");
    sendToEngine_("micTest/stop", Object{{"stop", true}, {"captureId", captureId}}, [](const ControlResult&) {});
    return Object{{"ok", true}, {"captureId", captureId}, {"finalizing", true}};
}

// One timer tick. The presence of meta.json counts as the end of the capture; without it the take
// waits for its own length plus the grace time, counted in ticks and not by a clock.
void MicTestService::pollLocked(const TakePtr& take) {
    take->pollElapsedMs += pollIntervalMs;
    std::error_code ignored;
    const bool hasMeta = fs::exists(take->rawDirectory / "meta.json", ignored);
    if (!hasMeta && take->pollElapsedMs <= take->durationMs + pollGraceMs) return;
    // The timer goes before finalising, so no later tick can finalise the same take again.
    if (take->timer) take->timer->cancel();
    take->timer.reset();
    if (hasMeta) {
        finalizeLocked(take);
        return;
    }
    dropTakeLocked(take);
    // The engine may still hold the capture open; without a stop every later start would be
    // refused as "capture already in progress".
    sendToEngine_("micTest/stop", Object{{"stop", true}, {"captureId", take->captureId}}, [](const ControlResult&) {});
    pushError(take->captureId, "ERR_CAPTURE_TIMEOUT", "capture timed out (no meta.json)");
}

// Checks what the engine wrote and starts the first render. On failure the take stays in the map
// without a timer, and an error event is sent.
void MicTestService::finalizeLocked(const TakePtr& take) {
    std::ifstream in(take->rawDirectory / "meta.json", std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    const auto meta = in ? JSONValue::parse(bytes.str()) : std::nullopt;
    if (!meta || meta->objectIf() == nullptr) {
        pushError(take->captureId, codeUnreadable, "cannot open meta.json");
        return;
    }
    take->fs = smallInteger(*meta, "fs");
    take->channels = smallInteger(*meta, "ch");
    take->frames = integer(*meta, "frames");
    take->dropped = integer(*meta, "dropped");
    // Missing fields were read as 0 and negative ones as less than 1, so this test covers both.
    if (take->fs < 1 || take->channels < 1 || take->frames < 1) {
        pushError(take->captureId, "ERR_CAPTURE_EMPTY", "empty capture (no audio — is an app using the mic?)");
        return;
    }
    std::error_code error;
    if (!fs::exists(take->rawDirectory / "pre_f32.raw", error)) {
        pushError(take->captureId, codeUnreadable, "pre_f32.raw missing");
        return;
    }
    createPrivateFolders(take->cacheDirectory);
    // The outcome of createPrivateFolders is judged by whether the folder is there now.
    if (error || !fs::is_directory(take->cacheDirectory, error)) {
        pushError(take->captureId, codeUnreadable, "failed to create preview cache");
        return;
    }
    take->renderSequence += 1;
    // The last argument marks the render that ends in a "ready" event; later ones end in
    // "rendered".
    startRenderLocked(take, take->renderSequence, true);
}

// -- renders -------------------------------------------------------------------------------------

JSONValue MicTestService::renderLocked(const JSONValue& message) {
    const std::string captureId = text(message, "captureId");
    const auto found = takes_.find(captureId);
    if (found == takes_.end()) {
        return Object{{"ok", false}, {"code", "ERR_UNKNOWN_CAPTURE"}, {"error", "unknown captureId (record first)"}};
    }
    const TakePtr take = found->second;
    // One render runs per take. Three requests during a render set the same flag and lead to one
    // rerun, which flushes the parameters afresh.
    if (take->rendering) {
        take->renderPending = true;
        // Before submission there is nothing to cancel in the engine; the flush callback sees the
        // pending flag by itself.
        if (take->currentRenderSubmitted) sendCancelRender(take->captureId);
        return Object{{"ok", true}, {"queued", true}};
    }
    take->renderSequence += 1;
    startRenderLocked(take, take->renderSequence, false);
    return Object{{"ok", true}};
}

void MicTestService::startRenderLocked(const TakePtr& take, int sequence, bool finalize) {
    // A take whose finalising failed can still be asked for a render; one without a positive rate
    // and channel count is turned away here.
    if (take->fs <= 0 || take->channels <= 0) {
        pushError(take->captureId, codeUnreadable, "render: bad fs/ch");
        return;
    }
    // Each render has its own number, so sequence 3 writes b3.wav. The name is also how
    // rendersLocked recognises answers to an earlier render.
    const std::string file = "b" + std::to_string(sequence) + ".wav";
    take->rendering = true;
    take->currentRenderFile = file;
    take->currentRenderIsFinalize = finalize;
    take->currentRenderSubmitted = false;

    // The render request goes out after the flush has answered. Both callbacks hold the service
    // and the take weakly, so neither is kept alive by a slow engine.
    flushParameters_([weak = weak_from_this(), weakTake = std::weak_ptr<Take>(take), file](const ControlResult& flushed) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak = std::weak_ptr<MicTestService>(self), weakTake, file, flushed] {
            auto self = weak.lock();
            auto take = weakTake.lock();
            if (!self || !take || !self->rendersLocked(take, file)) return;
            // A request came in during the flush. The unsent render is given up and begun again
            // under the next number, keeping its finalize mark so that "ready" is still sent.
            if (take->renderPending) {
                take->renderPending = false;
                take->rendering = false;
                take->renderSequence += 1;
                self->startRenderLocked(take, take->renderSequence, take->currentRenderIsFinalize);
                return;
            }
            if (!flushed.ok) {
                self->completeRenderLocked(take, codeRenderFailed, errorText(flushed), false);
                return;
            }
            // From here on a new request sends a cancel, and a lost connection ends this render.
            take->currentRenderSubmitted = true;
            self->sendToEngine_(
                "micTest/render",
                Object{{"captureId", take->captureId}, {"file", file}, {"fs", take->fs}, {"ch", take->channels}},
                [weak, weakTake, file](const ControlResult& submitted) {
                    if (submitted.ok) return;  // the outcome comes as an event
                    auto self = weak.lock();
                    if (!self) return;
                    self->queue_->async([weak, weakTake, file, submitted] {
                        auto self = weak.lock();
                        auto take = weakTake.lock();
                        // The take may have been retired or moved on to another file by the time
                        // the refusal is handled.
                        if (!self || !take || !self->rendersLocked(take, file)) return;
                        self->completeRenderLocked(take, codeRenderFailed, errorText(submitted), false);
                    });
                });
        });
    });
}

// Every submitted render ends here, as does one whose flush failed. A pending request outranks the
// result, even a success; then come cancellation, error and success in that order.
void MicTestService::completeRenderLocked(const TakePtr& take, std::string_view code, const std::string& error,
                                          bool cancelled) {
    // Both values are copied because startRenderLocked overwrites them on the take.
    const std::string file = take->currentRenderFile;
    const bool finalize = take->currentRenderIsFinalize;
    take->rendering = false;
    take->currentRenderSubmitted = false;
    if (take->renderPending) {
        take->renderPending = false;
        deleteRenderFile(*take, file);
        take->renderSequence += 1;
        startRenderLocked(take, take->renderSequence, finalize);
        return;
    }
    // Cancelled with nothing pending: the partial file goes and no event is sent.
    if (cancelled) {
        deleteRenderFile(*take, file);
        return;
    }
    if (!error.empty()) {
        deleteRenderFile(*take, file);
        pushError(take->captureId, code, error);
        return;
    }
    // Older renders are removed after the new one has succeeded, so a failed render leaves the
    // previous file in place.
    deleteOtherRenderFiles(*take, file);
    const std::string url = takeFileUrl(take->captureId, file);
    if (finalize && isStoredLocked(take)) {
        // The engine's preview figures win over those of the capture when it reported them. The
        // duration follows from the pair chosen: 96000 frames at 48000 give 2000 ms.
        const int fs = take->previewFs > 0 ? take->previewFs : take->fs;
        const std::int64_t frames = take->previewFrames > 0 ? take->previewFrames : take->frames;
        emit_(Object{{"op", "micTest"},
                     {"event", "ready"},
                     {"captureId", take->captureId},
                     {"aUrl", takeFileUrl(take->captureId, "a.wav")},
                     {"bUrl", url},
                     {"fs", fs},
                     {"ch", take->channels},
                     {"frames", frames},
                     {"dropped", take->dropped},
                     {"durationMs", frames * 1000 / std::max(fs, 1)}});
    } else {
        emit_(Object{{"op", "micTest"}, {"event", "rendered"}, {"captureId", take->captureId}, {"bUrl", url}});
    }
}

void MicTestService::sendCancelRender(const std::string& captureId) {
    sendToEngine_("micTest/cancelRender", Object{{"captureId", captureId}}, [](const ControlResult& result) {
        // A refused cancel changes no state; the render still ends through its own report.
        if (!result.ok) Log::warn("取消过期 A/B 渲染失败: " + errorText(result));
    });
}

// -- helpers -------------------------------------------------------------------------------------

void MicTestService::dropTakeLocked(const TakePtr& take) {
    if (take->timer) take->timer->cancel();
    take->timer.reset();
    // Callers pass a pointer of their own and not a reference into the map, because the take is
    // still read after its entry is erased.
    takes_.erase(take->captureId);
    if (activeCaptureId_ == take->captureId) activeCaptureId_.reset();
}

bool MicTestService::isStoredLocked(const TakePtr& take) const {
    const auto found = takes_.find(take->captureId);
    // Comparing the pointer as well as the id makes sure that this very object is stored.
    return found != takes_.end() && found->second == take;
}

// The test each late callback must pass before it touches a render.
bool MicTestService::rendersLocked(const TakePtr& take, const std::string& file) const {
    return isStoredLocked(take) && take->rendering && take->currentRenderFile == file;
}

void MicTestService::pushError(const std::string& captureId, std::string_view code, const std::string& error) const {
    emit_(Object{{"op", "micTest"}, {"event", "error"}, {"captureId", captureId}, {"code", code}, {"error", error}});
}

std::string MicTestService::takeFileUrl(const std::string& captureId, const std::string& file) const {
    // For id t1, file b2.wav and key k, the base is followed by "mictest/t1/b2.wav?key=k"; an
    // empty key drops the query.
    return httpBase_ + "mictest/" + captureId + "/" + file + (mediaKey_.empty() ? "" : "?key=" + mediaKey_);
}

void MicTestService::deleteRenderFile(const Take& take, const std::string& file) {
    if (!isRenderFileName(file)) return;
    std::error_code ignored;
    fs::remove(take.cacheDirectory / file, ignored);
}

void MicTestService::deleteOtherRenderFiles(const Take& take, const std::string& keep) {
    std::error_code error;
    fs::directory_iterator entries(take.cacheDirectory, error);
    if (error) return;
    // Paths are gathered first and removed afterwards, so the folder does not change under the
    // iterator.
    std::vector<fs::path> doomed;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The raw side's "a.wav" does not start with "b" and stays. The extension was lower-cased,
        // so "b1.WAV" goes too.
        if (name != keep && name.starts_with('b') && extension == ".wav") doomed.push_back(entry.path());
    }
    for (const auto& path : doomed) fs::remove(path, error);
}

// Removes each take except the named one from the map, then clears both folders in the same way.
// An empty name spares nothing.
void MicTestService::retireTakesLocked(const std::string& keep) {
    for (auto it = takes_.begin(); it != takes_.end();) {
        const auto& [id, take] = *it;
        if (id == keep) {
            ++it;
            continue;
        }
        if (take->timer) take->timer->cancel();
        take->timer.reset();
        // The id refers into the map entry, so it is used before the erase below.
        if (take->rendering && take->currentRenderSubmitted) sendCancelRender(id);
        it = takes_.erase(it);
    }
    // Works on the folders and not on the list of takes, which also clears what dropped takes or
    // earlier runs left behind.
    emptyFolder(rawRoot_, keep);
    emptyFolder(cacheRoot_, keep);
}

void MicTestService::emptyFolder(const fs::path& root, const std::string& keep) {
    std::error_code error;
    // Creates the root when it is missing, so it exists afterwards even if there was nothing to
    // empty.
    createPrivateFolders(root);
    fs::directory_iterator entries(root, error);
    if (error) return;
    std::vector<fs::path> doomed;
    for (const auto& entry : entries) {
        if (keep.empty() || entry.path().filename() != keep) doomed.push_back(entry.path());
    }
    for (const auto& path : doomed) fs::remove_all(path, error);
}

}  // namespace vesk::agent
