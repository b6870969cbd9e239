#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ApoParams.h"
#include "IControlHandler.h"

namespace vesk {

class DspChainHost;
class MicTestTap;

// The engine's side of every parameter request: writes values into the parameter tree, derives
// the stage configuration from the whole tree and hands it to the chain host, once per request.
// Four reserved "set" paths are microphone-test commands instead. No failure escapes as an
// exception: each operation answers a failed ControlResult.
class EngineControlHandler : public IControlHandler {
public:
    using EventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;
    // Renders running at once; a further "micTest/render" is refused until one ends. Each holds
    // a few copies of a take in memory.
    static constexpr std::size_t kMaxRenderWorkers = 4;

    // Configures the chain once from the given tree (an empty tree installs an empty chain), for the
    // engine's format: `sourceChannels` is 1 for a mono capture, else `channels`.
    EngineControlHandler(DspChainHost& host, ApoParams params, int sampleRate, int channels, int sourceChannels,
                         MicTestTap* tap, std::string rawRoot, std::string cacheRoot);
    ~EngineControlHandler() override;
    EngineControlHandler(const EngineControlHandler&) = delete;
    EngineControlHandler& operator=(const EngineControlHandler&) = delete;

    ControlResult onSet(const std::string& path, const nlohmann::json& value) override;
    ControlResult onSetBatch(const PathValueList& changes) override;
    ControlResult onGet(const std::string& path) override;

    void setEventSink(EventSink sink);
    // Called after every batch applied in whole (the agent sends each profile as one batch), on
    // the control thread. Set before the control server starts.
    void setOnBatchApplied(std::function<void()> callback) { onBatchApplied_ = std::move(callback); }

    // Microphone-test operations.
    nlohmann::json micTestStatus();
    ControlResult startMicTestCapture(const nlohmann::json& value);
    ControlResult stopMicTestCapture(const nlohmann::json& value);
    ControlResult startMicTestRender(const nlohmann::json& value);
    ControlResult cancelMicTestRender(const nlohmann::json& value);
    // Clears the event sink, cancels every render worker and joins them.
    void shutdownMicTestRenderer();

    // One offline render of a capture, on its own thread.
    struct RenderWorker {
        std::string captureId;
        std::atomic<bool> cancel{false};
        std::atomic<bool> rendered{false};  // its work is over; the event follows
        std::atomic<bool> done{false};
        std::thread thread;
    };

private:
    // Derives the configuration and reconfigures the chain; parameter mutex held.
    bool reconfigureLocked();
    // Joins and drops the workers that have ended; render mutex held.
    void reapFinishedWorkersLocked();

    DspChainHost& host_;
    ApoParams params_;
    int sampleRate_;
    int channels_;
    int sourceChannels_;
    std::mutex paramMutex_;
    MicTestTap* tap_;
    std::string rawRoot_;
    std::string cacheRoot_;
    std::mutex renderMutex_;
    std::vector<std::unique_ptr<RenderWorker>> renderWorkers_;
    EventSink eventSink_;
    std::function<void()> onBatchApplied_;
};

}  // namespace vesk
