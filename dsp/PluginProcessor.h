#pragma once

#include <memory>

#include <nlohmann/json.hpp>

// The module wrapper behind a VeskDspProcessorHandle. One subclass per module; each owns exactly
// one InterleavedProcessor by value and forwards to it. Internal to the processor library.
//
// An in-place update comes in two halves so that a running module never waits for one:
// prepareUpdate() reads and checks the params and designs what can be designed, on any thread,
// while process() runs elsewhere; applyUpdate() then takes the result between two blocks, on the
// thread that processes, and only copies.
class PluginProcessor {
public:
    // Settings read from a params object, ready to be taken by the module that prepared them.
    class PreparedUpdate {
    public:
        virtual ~PreparedUpdate() = default;
    };

    virtual ~PluginProcessor() = default;
    // Audio thread: in place, never allocates or throws.
    virtual void process(float* interleaved, unsigned frames, unsigned channels) noexcept = 0;
    virtual nlohmann::json metrics() const = 0;
    // Whether update() can take these params in place; leaves the module unchanged.
    virtual bool canUpdate(const nlohmann::json& params) const { return prepareUpdate(params) != nullptr; }
    // Null when the module cannot take these params in place. Reads only what the module fixed at
    // creation, so it may run while another thread processes.
    virtual std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const = 0;
    // The thread that processes, between two blocks; never allocates or throws. The update must come
    // from this module's prepareUpdate().
    virtual void applyUpdate(const PreparedUpdate& update) noexcept = 0;
    // The thread that processes: back to the state of a fresh module with the settings in force, for
    // a state that has gone non-finite. Never allocates or throws.
    virtual void resetState() noexcept = 0;

    bool update(const nlohmann::json& params) {
        const auto prepared = prepareUpdate(params);
        if (!prepared) return false;
        applyUpdate(*prepared);
        return true;
    }
};

// The usual prepared update: the module's settings record, read from the params.
template <typename Settings>
class PreparedSettings final : public PluginProcessor::PreparedUpdate {
public:
    explicit PreparedSettings(const Settings& s) : settings(s) {}
    Settings settings;
};

template <typename Settings>
std::unique_ptr<PluginProcessor::PreparedUpdate> prepareSettings(const Settings& settings) {
    return std::make_unique<PreparedSettings<Settings>>(settings);
}

template <typename Settings>
const Settings& preparedSettings(const PluginProcessor::PreparedUpdate& update) noexcept {
    return static_cast<const PreparedSettings<Settings>&>(update).settings;
}

// Factories of the ten modules, one per module source file. Each builds its settings record from
// the code defaults and the params object, prepares the processing object for (sampleRate,
// channels) and returns the wrapper; nullptr when the module cannot be built.
using PluginFactory = std::unique_ptr<PluginProcessor> (*)(const nlohmann::json& params, int sampleRate, int channels);

std::unique_ptr<PluginProcessor> MakeDePopperPlugin(const nlohmann::json& params, int sampleRate, int channels);
std::unique_ptr<PluginProcessor> MakeRnNoisePlugin(const nlohmann::json& params, int sampleRate, int channels);
std::unique_ptr<PluginProcessor> MakeEqChainPlugin(const nlohmann::json& params, int sampleRate, int channels);
std::unique_ptr<PluginProcessor> MakeDeEsserPlugin(const nlohmann::json& params, int sampleRate, int channels);
std::unique_ptr<PluginProcessor> MakeNoiseGatePlugin(const nlohmann::json& params, int sampleRate, int channels);
std::unique_ptr<PluginProcessor> MakeAutoGainPlugin(const nlohmann::json& params, int sampleRate, int channels);
std::unique_ptr<PluginProcessor> MakeCompressorPlugin(const nlohmann::json& params, int sampleRate, int channels);
std::unique_ptr<PluginProcessor> MakeReverbCompressorPlugin(const nlohmann::json& params, int sampleRate, int channels);
std::unique_ptr<PluginProcessor> MakeIrReverbPlugin(const nlohmann::json& params, int sampleRate, int channels);
std::unique_ptr<PluginProcessor> MakeLimiterPlugin(const nlohmann::json& params, int sampleRate, int channels);
