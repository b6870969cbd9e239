#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct VeskDspProcessorHandle;
struct VeskDspPreparedUpdate;

namespace vesk {

// One enabled stage of a configuration: the processor id and the compact JSON of its object.
struct StageSpec {
    std::string name;
    std::string config;
    // At or after the place, in the processing order, of the first stage that can make the
    // channels differ (the reverb), whether that stage is enabled or not.
    bool wide = false;
};

// Parses a stage configuration text into the enabled stages, in processing order. False when the
// text is not a JSON object; true (possibly with no stage) otherwise.
bool parseStageSpecs(const std::string& text, std::vector<StageSpec>& out);

// The chain of voice processors that runs on the audio thread.
//
// configure() runs on a control thread and prepares everything there: it parses the text, asks
// every running stage for an in-place update of its settings (read, checked and designed off the
// audio thread), builds new processors only for the stages that refuse one or are new, and
// describes the result as a plan. The plan is handed to the audio thread through one atomic
// pointer (a plan not yet taken is replaced by the next in the same step, so the audio thread
// always finds the newest complete one); process() takes it at the start of a block, applies the
// prepared settings (copies only) and carries every kept stage over with its state. A stage that is replaced, added or
// removed is crossfaded on its own over 20 ms (after the new stage's own delay), when the format
// is unchanged; everything else runs on untouched. The audio thread never waits, allocates or
// frees, and never lets a block through unprocessed: nothing it uses is ever behind a lock.
// Processors, plans and prepared settings are freed on the configuring thread once the audio
// thread has provably left them.
//
// Every block is cleaned of non-finite samples on its way in and out, and a stage whose output
// turns non-finite is reset on the spot.
//
// A mono source (a one-channel microphone, copied to every channel) is processed once: the stages
// before the place of the first stage that can make the channels differ (the reverb) run on one
// channel, and their result is copied to every channel there (or at the end). Every stage treats
// identical channels alike, so the output is what the full-width chain gives: to the last bit,
// except the de-reverberation, whose two channels share one complex transform and agree with one
// channel to float rounding. That place depends only on the processing order, not on whether the
// reverb is enabled, so switching it on or off changes no other stage's width or state.
class DspChainHost {
public:
    DspChainHost();
    // No process() may run any more.
    ~DspChainHost();
    DspChainHost(const DspChainHost&) = delete;
    DspChainHost& operator=(const DspChainHost&) = delete;

    // "de_popper", "rnnoise", "eq_chain", "de_esser", "noise_gate", "auto_gain", "compressor",
    // "reverb_compressor", "ir_reverb", "limiter".
    static const std::vector<std::string>& defaultOrder();

    // False for a rate outside 8000..384000 Hz or fewer than 1 channel, a text that is not a JSON
    // object, or a stage that cannot be built for lack of memory; the running chain then stays as
    // it was. The change is heard from the next block on.
    bool configure(const std::string& text, int sampleRate, int channels);
    // The same for an input that carries `sourceChannels` distinct signals: 1 for a mono source
    // (process() then takes each frame's first channel as the signal), or `channels`. Any other
    // count returns false. A change of it is a change of format, like the rate's.
    bool configure(const std::string& text, int sampleRate, int channels, int sourceChannels);

    // Audio thread: in place, never blocks, allocates, frees or throws. One caller at a time.
    // The block is `channels` wide, the width the chain was configured for.
    void process(float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept;

    // Total fixed delay, in frames, that the stages of the chain last configured report (their
    // "latency_ms"); in force from the next block. Any thread.
    std::uint32_t fixedDelayFrames() const noexcept;

    // Diagnostics; nothing on the audio path calls these. metricsJson() reads the processors while
    // the audio thread may be running them, so it may see values being written at that moment.
    std::string metricsJson() const;
    bool isConfigured() const;
    std::vector<std::string> activeOrder() const;

private:
    friend struct DspChainHostTestAccess;

    // One position of the chain. The configuring thread fills the first fields before the plan is
    // handed over and never changes them; the audio thread owns the rest once it has taken the plan.
    struct Slot {
        std::string name;                                // the target's stage id
        VeskDspProcessorHandle* target = nullptr;        // the stage here once taken; null: fades out
        VeskDspPreparedUpdate* update = nullptr;         // new settings of a kept target, owned
        int previous = -1;                               // the position of the previous plan this continues
        std::uint32_t latency = 0;                       // the target's delay, frames
        std::uint32_t width = 0;                         // channels its stages are built for and run on
        bool wide = false;                               // at or after the widening stage's place
        // Written by the audio thread; read by the configuring thread to know what is still in use.
        std::atomic<VeskDspProcessorHandle*> current{nullptr};
        std::atomic<VeskDspProcessorHandle*> from{nullptr};  // what current fades in over; null: the dry signal
        // Audio thread only.
        bool fading = false;
        std::uint32_t fadeRemaining = 0;
        std::uint32_t hold = 0;  // frames the target still outputs its initial silence
    };
    struct Plan {
        explicit Plan(std::size_t slotCount) : slots(slotCount) {}
        ~Plan();
        Plan(const Plan&) = delete;
        Plan& operator=(const Plan&) = delete;
        std::vector<Slot> slots;
        int sampleRate = 0;
        int channels = 0;
        int sourceChannels = 0;
        // With a mono source, the positions before this one run on one channel and the signal is
        // copied to every channel here; 0 otherwise.
        std::size_t widenAt = 0;
        const Plan* base = nullptr;    // the plan that `previous` refers to
        std::uint32_t fadeFrames = 0;  // 20 ms; 0 when the format changed (no crossfade)
        std::uint32_t fixedDelay = 0;
        std::vector<float> scratch;    // 100 ms of frames, for crossfades
    };

    // Configuring thread, under configMutex_.
    void settle();
    void collectGarbage();
    const Plan* latestPlan() const;
    std::unique_ptr<Plan> buildPlan(const std::vector<StageSpec>& specs, int sampleRate, int channels,
                                    int sourceChannels, const Plan* candidate);
    VeskDspProcessorHandle* createStage(const StageSpec& spec, int sampleRate, int channels, std::uint32_t& latency,
                                        bool& outOfMemory);

    // Audio thread.
    void adopt(Plan* next) noexcept;
    void runSlot(Slot& slot, const Plan& plan, float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept;
    void runStage(VeskDspProcessorHandle* handle, float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept;

    mutable std::mutex configMutex_;            // configuring threads and diagnostics only
    std::unique_ptr<Plan> live_;                // the plan the audio thread runs (known adopted)
    std::unique_ptr<Plan> published_;           // handed over, not yet known adopted
    std::vector<VeskDspProcessorHandle*> owned_;  // every processor not yet freed

    std::atomic<Plan*> pending_{nullptr};       // configuring thread -> audio thread
    std::atomic<Plan*> adopted_{nullptr};       // audio thread -> configuring thread
    Plan* running_ = nullptr;                   // audio thread only
    std::atomic<std::uint32_t> fixedDelay_{0};
    std::atomic<std::uint64_t> stageResets_{0};  // stages reset after a non-finite output
};

}  // namespace vesk
