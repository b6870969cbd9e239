#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

struct VeskDspProcessorHandle;

namespace vesk {

// One enabled stage of a configuration: the processor id and the compact JSON of its object.
struct StageSpec {
    std::string name;
    std::string config;
};

// Parses a stage configuration text into the enabled stages, in processing order. False when the
// text is not a JSON object; true (possibly with no stage) otherwise.
bool parseStageSpecs(const std::string& text, std::vector<StageSpec>& out);

// The chain of voice processors that runs on the audio thread.
//
// configure() runs on the control thread: it updates every live processor in place when they all
// accept the new parameters, else builds a new chain outside the lock and swaps it in, crossfading
// over 20 ms when the format is unchanged. A new chain whose stages delay the signal (they report
// "latency_ms") starts with that many frames of silence, so the crossfade waits until its first
// processed samples arrive. process() runs on the audio thread and only tries the lock: a block
// that arrives while configure() holds it passes through unprocessed. Chains are created and
// freed on the configuring thread only.
class DspChainHost {
public:
    DspChainHost();
    ~DspChainHost();
    DspChainHost(const DspChainHost&) = delete;
    DspChainHost& operator=(const DspChainHost&) = delete;

    // "de_popper", "rnnoise", "eq_chain", "de_esser", "noise_gate", "auto_gain", "compressor",
    // "reverb_compressor", "ir_reverb", "limiter".
    static const std::vector<std::string>& defaultOrder();

    // False for a rate or channel count below 1, a text that is not a JSON object, a stage that
    // cannot be built for lack of memory, or an in-place update that a stage rejected half-way.
    bool configure(const std::string& text, int sampleRate, int channels);

    // Audio thread: in place, never blocks, allocates, frees or throws.
    void process(float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept;

    // Diagnostics; nothing on the audio path calls these. metricsJson() reads the processors under
    // the shared lock, so it may see values the audio thread is writing at the same moment.
    std::string metricsJson() const;
    bool isConfigured() const;
    std::vector<std::string> activeOrder() const;
    // The active chain's total fixed delay (the sum of its stages' reported delays), in frames.
    std::uint32_t fixedDelayFrames() const noexcept;

    struct Stage {
        std::string name;
        VeskDspProcessorHandle* handle = nullptr;  // owned
    };
    struct Chain {
        std::vector<Stage> stages;
        int sampleRate = 0;
        int channels = 0;
        std::uint32_t latencyFrames = 0;  // sum of the stages' reported delays
        Chain() = default;
        ~Chain();
        Chain(const Chain&) = delete;
        Chain& operator=(const Chain&) = delete;
    };

    static void processChain(Chain* chain, float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept;

private:
    friend struct DspChainHostTestAccess;

    std::unique_ptr<Chain> buildChain(const std::string& text, int sampleRate, int channels);

    mutable std::shared_mutex mutex_;
    std::unique_ptr<Chain> active_;
    std::unique_ptr<Chain> fading_;
    std::unique_ptr<Chain> retired_;
    int sampleRate_ = 0;
    int channels_ = 0;
    std::vector<float> scratch_;
    std::uint32_t fadeTotal_ = 0;
    std::uint32_t fadeRemaining_ = 0;
    std::uint32_t fadeHold_ = 0;  // frames the new chain still needs before the fade starts
};

}  // namespace vesk
