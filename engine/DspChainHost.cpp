#include "DspChainHost.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <mutex>
#include <new>

#include <nlohmann/json.hpp>

#include "VeskDsp.h"

namespace vesk {

namespace {

// Device rates the processors are built for; a format outside them leaves the running chain alone.
constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 384000;

bool stageEnabled(const nlohmann::json& stage) {
    if (!stage.is_object()) return false;
    const auto it = stage.find("enable");
    if (it == stage.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    return false;
}

// The delay a stage reports, in whole frames (rounded up).
std::uint32_t latencyFramesOf(VeskDspProcessorHandle* handle, int sampleRate) {
    const auto metrics = nlohmann::json::parse(VeskDsp_GetMetricsJson(handle), nullptr, false);
    if (!metrics.is_object()) return 0;
    const auto it = metrics.find("latency_ms");
    if (it == metrics.end() || !it->is_number()) return 0;
    const double frames = std::ceil(it->get<double>() * sampleRate / 1000.0 - 1e-6);
    return frames > 0.0 && frames < 10.0 * sampleRate ? static_cast<std::uint32_t>(frames) : 0;
}

}  // namespace

bool parseStageSpecs(const std::string& text, std::vector<StageSpec>& out) {
    out.clear();
    const nlohmann::json config = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (config.is_discarded() || !config.is_object()) return false;

    std::vector<std::string> order;
    const auto orderIt = config.find("processing_order");
    if (orderIt != config.end() && orderIt->is_array()) {
        for (const auto& name : *orderIt) {
            if (name.is_string()) order.push_back(name.get<std::string>());
        }
    }
    if (order.empty()) order = DspChainHost::defaultOrder();

    for (const auto& name : order) {
        const auto it = config.find(name);
        if (it == config.end() || !stageEnabled(*it)) continue;
        out.push_back({name, it->dump()});
    }
    return true;
}

DspChainHost::Chain::~Chain() {
    for (auto& stage : stages) VeskDsp_DestroyProcessor(stage.handle);
}

DspChainHost::DspChainHost() = default;

DspChainHost::~DspChainHost() {
    scratch_ = {};
    retired_.reset();
    fading_.reset();
    active_.reset();
}

const std::vector<std::string>& DspChainHost::defaultOrder() {
    static const std::vector<std::string> kOrder = {"de_popper", "rnnoise",    "eq_chain",          "de_esser",
                                                    "noise_gate", "auto_gain", "compressor",        "reverb_compressor",
                                                    "ir_reverb",  "limiter"};
    return kOrder;
}

std::unique_ptr<DspChainHost::Chain> DspChainHost::buildChain(const std::string& text, int sampleRate, int channels) {
    std::vector<StageSpec> specs;
    if (!parseStageSpecs(text, specs)) return nullptr;
    auto chain = std::make_unique<Chain>();
    chain->sampleRate = sampleRate;
    chain->channels = channels;
    chain->stages.reserve(specs.size());
    for (const auto& spec : specs) {
        errno = 0;
        VeskDspProcessorHandle* handle =
            VeskDsp_CreateProcessor(spec.name.c_str(), spec.config.c_str(), sampleRate, channels);
        if (handle == nullptr) {
            // Out of memory: give up the whole chain so the running one stays. Any other
            // refusal (an id no processor knows) leaves just that stage out.
            if (errno == ENOMEM) return nullptr;
            continue;
        }
        chain->stages.push_back({spec.name, handle});
        chain->latencyFrames += latencyFramesOf(handle, sampleRate);
    }
    return chain;
}

bool DspChainHost::configure(const std::string& text, int sampleRate, int channels) {
    if (sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate || channels < 1) return false;
    try {
        std::vector<StageSpec> specs;
        if (!parseStageSpecs(text, specs)) return false;

        {
            std::unique_lock lock(mutex_);
            if (active_ && sampleRate_ == sampleRate && channels_ == channels &&
                active_->stages.size() == specs.size()) {
                if (specs.empty()) return true;
                bool inPlace = true;
                for (std::size_t i = 0; i < specs.size() && inPlace; ++i) {
                    const Stage& stage = active_->stages[i];
                    inPlace = stage.name == specs[i].name &&
                              VeskDsp_CanUpdateProcessorParams(stage.handle, specs[i].config.c_str()) != 0;
                }
                if (inPlace) {
                    for (std::size_t i = 0; i < specs.size(); ++i) {
                        if (VeskDsp_UpdateProcessorParams(active_->stages[i].handle, specs[i].config.c_str()) == 0) {
                            return false;
                        }
                    }
                    return true;
                }
            }
        }

        std::unique_ptr<Chain> built = buildChain(text, sampleRate, channels);
        if (!built) return false;
        std::vector<float> scratch(static_cast<std::size_t>(channels) * std::max(1, sampleRate / 10), 0.0f);

        std::unique_ptr<Chain> freeRetired, freeFading, freeActive;
        {
            std::unique_lock lock(mutex_);
            freeRetired = std::move(retired_);
            std::uint32_t fade = 0;
            const bool sameFormat = active_ && sampleRate_ == sampleRate && channels_ == channels;
            const bool activeNotYetHeard = fading_ && fadeTotal_ != 0 && fadeRemaining_ == fadeTotal_;
            if (sameFormat && activeNotYetHeard) {
                // The previous swap is still waiting for its chain's first samples: what is heard
                // is the fading chain, so fade from that one and drop the unheard chain.
                freeActive = std::move(active_);
                fade = static_cast<std::uint32_t>(std::max(1, sampleRate / 50));
            } else if (sameFormat) {
                freeFading = std::move(fading_);
                fading_ = std::move(active_);
                fade = static_cast<std::uint32_t>(std::max(1, sampleRate / 50));
            } else {
                freeFading = std::move(fading_);
                freeActive = std::move(active_);
            }
            fadeHold_ = fade != 0 ? built->latencyFrames : 0;
            active_ = std::move(built);
            sampleRate_ = sampleRate;
            channels_ = channels;
            scratch_.swap(scratch);
            fadeTotal_ = fade;
            fadeRemaining_ = fade;
        }
        // The chains taken out and the old scratch are freed here, outside the lock.
        return true;
    } catch (...) {
        // Out of memory while building: the running chain stays as it was.
        return false;
    }
}

void DspChainHost::processChain(Chain* chain, float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept {
    if (chain == nullptr) return;
    for (auto& stage : chain->stages) VeskDsp_ProcessInterleaved(stage.handle, buffer, frames, channels);
}

void DspChainHost::process(float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept {
    if (buffer == nullptr || frames == 0 || channels == 0) return;
    if (!mutex_.try_lock_shared()) return;  // a reconfiguration holds the lock: pass through

    if (fading_ && fadeRemaining_ != 0 && fadeTotal_ != 0 && scratch_.size() >= channels) {
        const std::uint32_t chunkFrames = static_cast<std::uint32_t>(scratch_.size() / channels);
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t n = std::min(chunkFrames, frames - done);
            float* block = buffer + static_cast<std::size_t>(done) * channels;
            const std::size_t samples = static_cast<std::size_t>(n) * channels;
            std::copy(block, block + samples, scratch_.data());
            processChain(fading_.get(), block, n, channels);
            processChain(active_.get(), scratch_.data(), n, channels);
            for (std::uint32_t i = 0; i < n; ++i) {
                if (fadeHold_ != 0) {
                    // The new chain still outputs its initial silence: keep the old one.
                    --fadeHold_;
                    continue;
                }
                const float g = fadeRemaining_ != 0
                                    ? 1.0f - static_cast<float>(fadeRemaining_) / static_cast<float>(fadeTotal_)
                                    : 1.0f;
                float* oldFrame = block + static_cast<std::size_t>(i) * channels;
                const float* newFrame = scratch_.data() + static_cast<std::size_t>(i) * channels;
                for (std::uint32_t c = 0; c < channels; ++c) {
                    oldFrame[c] = oldFrame[c] + (newFrame[c] - oldFrame[c]) * g;
                }
                if (fadeRemaining_ != 0) --fadeRemaining_;
            }
            done += n;
        }
        // The faded chain is freed by the next configure(), never here.
        if (fadeRemaining_ == 0 && !retired_) retired_ = std::move(fading_);
    } else {
        processChain(active_.get(), buffer, frames, channels);
    }
    mutex_.unlock_shared();
}

std::string DspChainHost::metricsJson() const {
    std::shared_lock lock(mutex_);
    nlohmann::json out = nlohmann::json::object();
    if (active_) {
        for (const auto& stage : active_->stages) {
            const auto parsed = nlohmann::json::parse(VeskDsp_GetMetricsJson(stage.handle), nullptr, false);
            if (!parsed.is_discarded()) out[stage.name] = parsed;
        }
    }
    return out.dump();
}

bool DspChainHost::isConfigured() const {
    std::shared_lock lock(mutex_);
    return active_ != nullptr;
}

std::uint32_t DspChainHost::fixedDelayFrames() const noexcept {
    std::shared_lock lock(mutex_);
    return active_ ? active_->latencyFrames : 0;
}

std::vector<std::string> DspChainHost::activeOrder() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> names;
    if (active_) {
        for (const auto& stage : active_->stages) names.push_back(stage.name);
    }
    return names;
}

}  // namespace vesk
