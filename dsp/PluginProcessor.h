#pragma once

#include <memory>

#include <nlohmann/json.hpp>

// The module wrapper behind a VeskDspProcessorHandle. One subclass per module; each owns exactly
// one InterleavedProcessor by value and forwards to it. Internal to the processor library.
class PluginProcessor {
public:
    virtual ~PluginProcessor() = default;
    // Audio thread: in place, never allocates or throws.
    virtual void process(float* interleaved, unsigned frames, unsigned channels) noexcept = 0;
    virtual nlohmann::json metrics() const = 0;
    // Whether update() can take these params in place; leaves the module unchanged.
    virtual bool canUpdate(const nlohmann::json& params) const = 0;
    virtual bool update(const nlohmann::json& params) = 0;
};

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
