#pragma once
#include "ControlResult.h"
#include "JSONValue.h"

#include <Clock.h>
#include <DispatchQueue.h>
#include <DispatchTimer.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vesk::agent {

// The agent's side of the microphone A/B test. The interface asks it to record a take, stop it
// early or render it again with the current settings; it turns these into engine requests, waits
// for the engine's "meta.json", asks for the first render, follows the engine's render events,
// deletes superseded files and pushes the URLs of the unprocessed "a.wav" and the processed file
// (served from the cache root under "/mictest/").
//
// All state lives on the service's serial queue. handle() and stopAll() block their caller until
// the queue has run them; everything else only posts. Completions and timers hold the service and
// the take weakly and do nothing once the take is superseded or renders another file.
class MicTestService : public std::enable_shared_from_this<MicTestService> {
public:
    using Completion = std::function<void(const ControlResult&)>;
    // One engine "set" request; the completion runs once, on any thread.
    using SendToEngine = std::function<void(const std::string& path, const JSONValue& value, Completion)>;
    // Completes once every parameter change made so far has reached the engine.
    using FlushParameters = std::function<void(Completion)>;
    using Emit = std::function<void(const JSONValue& message)>;

    static constexpr int maximumDurationMs = 15000;
    static constexpr int pollIntervalMs = 150;
    static constexpr int pollGraceMs = 4000;

    // The engine's default roots: $XDG_DATA_HOME/VeskStudio/mictest and
    // $XDG_CACHE_HOME/VeskStudio/mictest (~/.local/share and ~/.cache when unset or relative).
    static std::filesystem::path defaultRawRoot();
    static std::filesystem::path defaultCacheRoot();

    static std::shared_ptr<MicTestService> create(std::filesystem::path rawRoot, std::filesystem::path cacheRoot,
                                                  SendToEngine sendToEngine, FlushParameters flushParameters,
                                                  Emit emit,
                                                  std::shared_ptr<dispatch::Clock> clock = dispatch::Clock::system());
    MicTestService(const MicTestService&) = delete;
    MicTestService& operator=(const MicTestService&) = delete;

    // "start", "stop" or "render" with the interface's whole request; the answer object.
    JSONValue handle(const std::string& action, const JSONValue& message);
    // The payload of an engine "micTestRendered" event.
    void handleEngineRendered(const JSONValue& payload);
    void setHTTPBase(std::string base);
    // The key the take URLs carry ("?key=<key>"), which the HTTP server asks of every take request.
    void setMediaKey(std::string key);
    // Drops every take, cancelling a render the engine is running.
    void stopAll();
    // The engine connection went away: a take being captured and a render the engine had accepted
    // will never report, so they fail now (and a render asked for meanwhile follows, against
    // whatever engine comes next).
    void engineConnectionLost();

    const std::shared_ptr<dispatch::DispatchQueue>& queue() const { return queue_; }
    const std::filesystem::path& rawRoot() const { return rawRoot_; }
    const std::filesystem::path& cacheRoot() const { return cacheRoot_; }

    // "t<ms since 1970>-<6 lower-case hex digits>".
    static std::string makeCaptureId();
    // 1 to 15000 as given (truncated toward zero); anything else, or no number, 15000.
    static int correctedDuration(const JSONValue* requested);

private:
    struct Take {
        std::string captureId;
        int durationMs = 0;
        std::filesystem::path rawDirectory;
        std::filesystem::path cacheDirectory;
        int fs = 0;
        int channels = 0;
        std::int64_t frames = 0;
        std::int64_t dropped = 0;
        int previewFs = 0;
        std::int64_t previewFrames = 0;
        int pollElapsedMs = 0;
        std::shared_ptr<dispatch::DispatchTimer> timer;
        bool rendering = false;
        bool renderPending = false;
        int renderSequence = 0;
        std::string currentRenderFile;
        bool currentRenderIsFinalize = false;
        bool currentRenderSubmitted = false;
    };
    using TakePtr = std::shared_ptr<Take>;

    MicTestService(std::filesystem::path rawRoot, std::filesystem::path cacheRoot, SendToEngine sendToEngine,
                   FlushParameters flushParameters, Emit emit, std::shared_ptr<dispatch::Clock> clock);

    JSONValue startLocked(const JSONValue& message);
    JSONValue stopLocked();
    JSONValue renderLocked(const JSONValue& message);
    void pollLocked(const TakePtr& take);
    void finalizeLocked(const TakePtr& take);
    void startRenderLocked(const TakePtr& take, int sequence, bool finalize);
    void completeRenderLocked(const TakePtr& take, std::string_view code, const std::string& error, bool cancelled);
    void sendCancelRender(const std::string& captureId);
    void dropTakeLocked(const TakePtr& take);
    bool isStoredLocked(const TakePtr& take) const;
    // The take is stored, still rendering, and renders this file.
    bool rendersLocked(const TakePtr& take, const std::string& file) const;
    // {"event": "error"} with a code the interface translates and a message for developers.
    void pushError(const std::string& captureId, std::string_view code, const std::string& error) const;
    // The address of one file of a take, with the key the HTTP server asks for.
    std::string takeFileUrl(const std::string& captureId, const std::string& file) const;

    static void deleteRenderFile(const Take& take, const std::string& file);
    static void deleteOtherRenderFiles(const Take& take, const std::string& keep);
    // Forgets every take but `keep` (none when empty), cancelling their polls and renders, and
    // removes their folders.
    void retireTakesLocked(const std::string& keep);
    static void emptyFolder(const std::filesystem::path& root, const std::string& keep);

    const std::shared_ptr<dispatch::DispatchQueue> queue_;
    const std::filesystem::path rawRoot_;
    const std::filesystem::path cacheRoot_;
    const SendToEngine sendToEngine_;
    const FlushParameters flushParameters_;
    const Emit emit_;

    // Touched on queue_ only.
    std::map<std::string, TakePtr, std::less<>> takes_;
    std::optional<std::string> activeCaptureId_;
    std::string httpBase_;
    std::string mediaKey_;
};

}  // namespace vesk::agent
