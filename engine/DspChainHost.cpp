#include "DspChainHost.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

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

// Stages whose channels can differ although their input channels are the same (the reverb's width).
bool widensChannels(const std::string& name) { return name == "ir_reverb"; }

bool isNonFinite(float x) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

bool allFinite(const float* samples, std::size_t count) noexcept {
    bool bad = false;
    for (std::size_t i = 0; i < count; ++i) bad |= isNonFinite(samples[i]);
    return !bad;
}

// NaN and infinities become silence.
void replaceNonFinite(float* samples, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (isNonFinite(samples[i])) samples[i] = 0.0f;
    }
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

    bool wide = false;
    for (const auto& name : order) {
        wide = wide || widensChannels(name);
        const auto it = config.find(name);
        if (it == config.end() || !stageEnabled(*it)) continue;
        out.push_back({name, it->dump(), wide});
    }
    return true;
}

DspChainHost::Plan::~Plan() {
    for (auto& slot : slots) VeskDsp_FreeProcessorUpdate(slot.update);
}

DspChainHost::DspChainHost() = default;

DspChainHost::~DspChainHost() {
    pending_.store(nullptr, std::memory_order_relaxed);
    running_ = nullptr;
    published_.reset();
    live_.reset();
    for (VeskDspProcessorHandle* handle : owned_) VeskDsp_DestroyProcessor(handle);
}

const std::vector<std::string>& DspChainHost::defaultOrder() {
    static const std::vector<std::string> kOrder = {"de_popper", "rnnoise",    "eq_chain",          "de_esser",
                                                    "noise_gate", "auto_gain", "compressor",        "reverb_compressor",
                                                    "ir_reverb",  "limiter"};
    return kOrder;
}

// ---- configuring thread ----

bool DspChainHost::configure(const std::string& text, int sampleRate, int channels) {
    return configure(text, sampleRate, channels, channels);
}

bool DspChainHost::configure(const std::string& text, int sampleRate, int channels, int sourceChannels) {
    if (sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate || channels < 1) return false;
    if (sourceChannels != 1 && sourceChannels != channels) return false;
    std::lock_guard lock(configMutex_);
    try {
        std::vector<StageSpec> specs;
        if (!parseStageSpecs(text, specs)) return false;
        for (;;) {
            settle();
            // A plan handed over and not yet taken stays in place while the next one is prepared,
            // so the audio thread always has the newest complete plan to take; the next one
            // builds on it and replaces it in one step, unless the audio thread takes it first.
            Plan* candidate = published_.get();
            std::unique_ptr<Plan> plan = buildPlan(specs, sampleRate, channels, sourceChannels, candidate);
            if (!plan) {
                collectGarbage();
                return false;  // out of memory: what was handed over before stays in force
            }
            Plan* next = plan.get();
            Plan* expected = candidate;
            if (!pending_.compare_exchange_strong(expected, next, std::memory_order_acq_rel)) {
                // Taken while this one was prepared: prepare again on top of it.
                plan.reset();
                continue;
            }
            published_ = std::move(plan);  // the replaced candidate was never taken: freed here
            fixedDelay_.store(next->fixedDelay, std::memory_order_relaxed);
            collectGarbage();
            return true;
        }
    } catch (...) {
        // Out of memory while preparing: the running chain stays as it was.
        collectGarbage();
        return false;
    }
}

// Brings the bookkeeping level with the audio thread: once it has taken the plan handed over,
// that plan becomes the live plan, and the plan before it is freed (the audio thread left it when
// it took the new one).
void DspChainHost::settle() {
    Plan* handedOver = published_.get();
    if (handedOver == nullptr || pending_.load(std::memory_order_acquire) != nullptr) return;
    // Taken at the start of a block: adoption is a few copies, so this wait is short.
    while (adopted_.load(std::memory_order_acquire) != handedOver) std::this_thread::yield();
    live_ = std::move(published_);
}

// Frees every processor that neither the live plan (its stages, and the stages it is still fading
// from) nor the plan handed over can reach. A fade that the audio thread has ended released its
// stage with a release store, after its last use.
void DspChainHost::collectGarbage() {
    std::vector<VeskDspProcessorHandle*> reachable;
    if (live_) {
        for (const auto& slot : live_->slots) {
            reachable.push_back(slot.target);
            reachable.push_back(slot.current.load(std::memory_order_acquire));
            reachable.push_back(slot.from.load(std::memory_order_acquire));
        }
    }
    if (published_) {
        for (const auto& slot : published_->slots) reachable.push_back(slot.target);
    }
    std::sort(reachable.begin(), reachable.end());
    std::vector<VeskDspProcessorHandle*> kept;
    kept.reserve(owned_.size());
    for (VeskDspProcessorHandle* handle : owned_) {
        if (std::binary_search(reachable.begin(), reachable.end(), handle)) {
            kept.push_back(handle);
        } else {
            VeskDsp_DestroyProcessor(handle);
        }
    }
    owned_.swap(kept);
}

VeskDspProcessorHandle* DspChainHost::createStage(const StageSpec& spec, int sampleRate, int channels,
                                                  std::uint32_t& latency, bool& outOfMemory) {
    owned_.reserve(owned_.size() + 1);
    errno = 0;
    VeskDspProcessorHandle* handle = VeskDsp_CreateProcessor(spec.name.c_str(), spec.config.c_str(), sampleRate, channels);
    if (handle == nullptr) {
        // Out of memory: give up the whole change. Any other refusal (an id no processor knows)
        // leaves just that stage out.
        outOfMemory = errno == ENOMEM;
        return nullptr;
    }
    owned_.push_back(handle);
    latency = latencyFramesOf(handle, sampleRate);
    return handle;
}

// The plan for the specs. Its stages are lined up (longest common run of names and widths, in
// order) with those of the plan it builds on: the plan handed over and not yet taken when there is
// one of the same format, else the live plan when the format is unchanged. A lined-up stage is kept
// with new settings when it takes them in place, else a new one replaces it; a stage no longer
// asked for fades out, a new one fades in. Fades run against the live plan, only when the format
// is unchanged.
//
// With a mono source, a stage before the place of the first widening stage runs on one channel,
// every other one on all of them. A stage that fades out keeps its width; should a new processing
// order leave it on the other side of the place where the signal is widened, it stops at once.
std::unique_ptr<DspChainHost::Plan> DspChainHost::buildPlan(const std::vector<StageSpec>& specs, int sampleRate,
                                                            int channels, int sourceChannels, const Plan* candidate) {
    struct Draft {
        std::string name;
        VeskDspProcessorHandle* target = nullptr;
        VeskDspPreparedUpdate* update = nullptr;
        int previous = -1;
        std::uint32_t latency = 0;
        std::uint32_t width = 0;
        bool wide = false;
        bool fadesOut = false;
    };
    std::vector<Draft> drafts;
    struct UpdateGuard {
        std::vector<Draft>& drafts;
        bool armed = true;
        ~UpdateGuard() {
            if (!armed) return;
            for (auto& d : drafts) VeskDsp_FreeProcessorUpdate(d.update);
        }
    } guard{drafts};

    const bool monoSource = sourceChannels == 1 && channels > 1;
    auto widthOf = [&](const StageSpec& spec) {
        return static_cast<std::uint32_t>(monoSource && !spec.wide ? 1 : channels);
    };
    const Plan* live = live_.get();
    auto formatOf = [&](const Plan* plan) {
        return plan != nullptr && plan->sampleRate == sampleRate && plan->channels == channels &&
               plan->sourceChannels == sourceChannels;
    };
    const bool sameFormat = formatOf(live);
    const bool onCandidate = formatOf(candidate);
    const Plan* base = onCandidate ? candidate : (sameFormat ? live : nullptr);
    // The live position a position of the base continues, or -1.
    auto livePosition = [&](std::size_t j) -> int {
        if (!sameFormat) return -1;
        return onCandidate ? base->slots[j].previous : static_cast<int>(j);
    };
    bool outOfMemory = false;
    auto addNew = [&](const StageSpec& spec, int previous) {
        Draft d;
        d.width = widthOf(spec);
        d.wide = spec.wide;
        d.target = createStage(spec, sampleRate, static_cast<int>(d.width), d.latency, outOfMemory);
        if (d.target == nullptr && previous < 0) return;
        if (d.target != nullptr) d.name = spec.name;
        d.previous = previous;
        drafts.push_back(std::move(d));
    };

    if (base == nullptr) {
        for (const auto& spec : specs) {
            addNew(spec, -1);
            if (outOfMemory) return nullptr;
        }
    } else {
        const std::size_t n = base->slots.size();
        const std::size_t m = specs.size();
        auto matches = [&](std::size_t j, std::size_t i) {
            const Slot& old = base->slots[j];
            return old.target != nullptr && old.name == specs[i].name && old.width == widthOf(specs[i]);
        };
        // common[j][i]: the longest common run of old positions j.. and specs i..
        std::vector<std::vector<std::uint16_t>> common(n + 1, std::vector<std::uint16_t>(m + 1, 0));
        for (std::size_t j = n; j-- > 0;) {
            for (std::size_t i = m; i-- > 0;) {
                common[j][i] = matches(j, i) ? static_cast<std::uint16_t>(common[j + 1][i + 1] + 1)
                                             : std::max(common[j + 1][i], common[j][i + 1]);
            }
        }
        std::size_t j = 0, i = 0;
        while (j < n || i < m) {
            if (j < n && i < m && matches(j, i) && common[j][i] == common[j + 1][i + 1] + 1) {
                const Slot& old = base->slots[j];
                VeskDspPreparedUpdate* update = VeskDsp_PrepareProcessorUpdate(old.target, specs[i].config.c_str());
                if (update != nullptr) {
                    drafts.push_back({old.name, old.target, update, livePosition(j), old.latency, old.width, old.wide, false});
                } else {
                    addNew(specs[i], livePosition(j));
                }
                ++j;
                ++i;
            } else if (j < n && (i == m || common[j + 1][i] > common[j][i + 1] ||
                                 (common[j + 1][i] == common[j][i + 1] && (!base->slots[j].wide || specs[i].wide)))) {
                // No longer asked for: fade out whatever this position still plays. Where it could
                // as well come after a new stage, it does when the new one stands before the
                // widening stage's place and it after: a mono source is then widened between them.
                const Slot& old = base->slots[j];
                const int position = livePosition(j);
                const bool playing = onCandidate || old.target != nullptr || old.from.load(std::memory_order_acquire) != nullptr;
                if (position >= 0 && playing) {
                    drafts.push_back({std::string(), nullptr, nullptr, position, 0, old.width, old.wide, true});
                }
                ++j;
            } else {
                addNew(specs[i], -1);
                ++i;
            }
            if (outOfMemory) return nullptr;
        }
    }

    // Where a mono source is widened: after the last one-channel stage asked for and the stages
    // fading out on one channel that follow it. The stages asked for lie on their own side by
    // construction; a stage fading out on the wrong side is dropped.
    std::size_t widenAt = 0;
    if (monoSource) {
        for (std::size_t k = 0; k < drafts.size(); ++k) {
            if (!drafts[k].fadesOut && drafts[k].width == 1) widenAt = k + 1;
        }
        while (widenAt < drafts.size() && drafts[widenAt].fadesOut && drafts[widenAt].width == 1) ++widenAt;
        std::vector<Draft> kept;
        kept.reserve(drafts.size());
        std::size_t keptWidenAt = 0;
        for (std::size_t k = 0; k < drafts.size(); ++k) {
            if ((drafts[k].width == 1) != (k < widenAt)) continue;  // only ever a stage fading out
            if (k < widenAt) ++keptWidenAt;
            kept.push_back(std::move(drafts[k]));
        }
        drafts.swap(kept);
        widenAt = keptWidenAt;
    }

    auto plan = std::make_unique<Plan>(drafts.size());
    plan->sampleRate = sampleRate;
    plan->channels = channels;
    plan->sourceChannels = sourceChannels;
    plan->widenAt = widenAt;
    plan->base = sameFormat ? live : nullptr;
    plan->fadeFrames = sameFormat ? static_cast<std::uint32_t>(std::max(1, sampleRate / 50)) : 0;
    plan->scratch.assign(static_cast<std::size_t>(channels) * static_cast<std::size_t>(std::max(1, sampleRate / 10)), 0.0f);
    for (std::size_t k = 0; k < drafts.size(); ++k) {
        Slot& slot = plan->slots[k];
        slot.name = std::move(drafts[k].name);
        slot.target = drafts[k].target;
        slot.update = drafts[k].update;
        slot.previous = drafts[k].previous;
        slot.latency = drafts[k].latency;
        slot.width = drafts[k].width;
        slot.wide = drafts[k].wide;
        plan->fixedDelay += slot.latency;
    }
    guard.armed = false;  // the plan owns the updates now
    return plan;
}

// ---- audio thread ----

// Takes a plan at the start of a block: applies the prepared settings and carries every position
// over from the plan it continues, fade state included.
void DspChainHost::adopt(Plan* next) noexcept {
    Plan* old = running_;
    const bool continues = old != nullptr && next->fadeFrames != 0 && next->base == old;
    const std::uint32_t total = next->fadeFrames;
    for (Slot& slot : next->slots) {
        VeskDspProcessorHandle* target = slot.target;
        if (slot.update != nullptr) VeskDsp_ApplyProcessorUpdate(target, slot.update);
        VeskDspProcessorHandle* from = nullptr;
        bool fading = false;
        std::uint32_t remaining = 0, hold = 0;
        if (continues && slot.previous >= 0) {
            Slot& was = old->slots[static_cast<std::size_t>(slot.previous)];
            VeskDspProcessorHandle* wasCurrent = was.current.load(std::memory_order_relaxed);
            VeskDspProcessorHandle* wasFrom = was.from.load(std::memory_order_relaxed);
            // A stage still silent behind its hold, or not yet mixed in, has not been heard.
            const bool unheard = was.fading && (was.hold != 0 || was.fadeRemaining == total);
            if (target == wasCurrent) {
                from = wasFrom;
                fading = was.fading;
                remaining = was.fadeRemaining;
                hold = was.hold;
            } else if (was.fading && target == wasFrom) {
                // Back to what was fading out: turn the fade round from where it stands.
                if (!unheard) {
                    from = wasCurrent;
                    fading = true;
                    remaining = total - was.fadeRemaining;
                }
            } else {
                // A new stage here: fade from what is heard. Mid-fade, that is two stages; the one
                // fading out is dropped and its remainder is cut.
                from = (was.fading && unheard) ? wasFrom : wasCurrent;
                fading = true;
                remaining = total;
                hold = slot.latency;
            }
        } else if (continues) {
            fading = true;  // a stage joins: fade in over the dry signal
            remaining = total;
            hold = slot.latency;
        }
        slot.current.store(target, std::memory_order_relaxed);
        slot.from.store(from, std::memory_order_relaxed);
        slot.fading = fading;
        slot.fadeRemaining = remaining;
        slot.hold = hold;
    }
    running_ = next;
    adopted_.store(next, std::memory_order_release);
}

void DspChainHost::runStage(VeskDspProcessorHandle* handle, float* buffer, std::uint32_t frames,
                            std::uint32_t channels) noexcept {
    VeskDsp_ProcessInterleaved(handle, buffer, frames, channels);
    const std::size_t samples = static_cast<std::size_t>(frames) * channels;
    if (!allFinite(buffer, samples)) {
        // Its state has gone non-finite (input never is): start it again and keep what is finite.
        VeskDsp_ResetProcessorState(handle);
        replaceNonFinite(buffer, samples);
        stageResets_.fetch_add(1, std::memory_order_relaxed);
    }
}

void DspChainHost::runSlot(Slot& slot, const Plan& plan, float* buffer, std::uint32_t frames,
                           std::uint32_t channels) noexcept {
    VeskDspProcessorHandle* current = slot.current.load(std::memory_order_relaxed);
    const std::size_t chunkFrames = plan.scratch.size() / channels;
    if (!slot.fading || chunkFrames == 0 || plan.fadeFrames == 0) {
        if (current != nullptr) runStage(current, buffer, frames, channels);
        return;
    }
    VeskDspProcessorHandle* from = slot.from.load(std::memory_order_relaxed);
    float* scratch = const_cast<float*>(plan.scratch.data());
    const float total = static_cast<float>(plan.fadeFrames);
    for (std::uint32_t done = 0; done < frames;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(chunkFrames, frames - done));
        float* block = buffer + static_cast<std::size_t>(done) * channels;
        std::copy(block, block + static_cast<std::size_t>(n) * channels, scratch);
        if (from != nullptr) runStage(from, block, n, channels);
        if (current != nullptr) runStage(current, scratch, n, channels);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (slot.hold != 0) {
                --slot.hold;  // the new stage still outputs its initial silence: keep the old
                continue;
            }
            const float g = slot.fadeRemaining != 0 ? 1.0f - static_cast<float>(slot.fadeRemaining) / total : 1.0f;
            float* oldFrame = block + static_cast<std::size_t>(i) * channels;
            const float* newFrame = scratch + static_cast<std::size_t>(i) * channels;
            for (std::uint32_t c = 0; c < channels; ++c) oldFrame[c] += (newFrame[c] - oldFrame[c]) * g;
            if (slot.fadeRemaining != 0) --slot.fadeRemaining;
        }
        done += n;
    }
    if (slot.hold == 0 && slot.fadeRemaining == 0) {
        slot.fading = false;
        // After its last use: the configuring thread may free it once it reads null here.
        slot.from.store(nullptr, std::memory_order_release);
    }
}

void DspChainHost::process(float* buffer, std::uint32_t frames, std::uint32_t channels) noexcept {
    if (buffer == nullptr || frames == 0 || channels == 0) return;
    if (pending_.load(std::memory_order_relaxed) != nullptr) {
        if (Plan* next = pending_.exchange(nullptr, std::memory_order_acq_rel)) adopt(next);
    }
    const std::size_t samples = static_cast<std::size_t>(frames) * channels;
    Plan* plan = running_;
    if (plan == nullptr || plan->sourceChannels == plan->channels || channels == 1) {
        replaceNonFinite(buffer, samples);
        if (plan == nullptr) return;
        for (Slot& slot : plan->slots) runSlot(slot, *plan, buffer, frames, channels);
    } else {
        // A mono source: the first channel, packed at the front of the block, then the stages
        // before the widening place on it, then a copy on every channel, then the rest.
        for (std::uint32_t i = 0; i < frames; ++i) buffer[i] = buffer[static_cast<std::size_t>(i) * channels];
        replaceNonFinite(buffer, frames);
        const std::size_t widenAt = std::min(plan->widenAt, plan->slots.size());
        for (std::size_t k = 0; k < widenAt; ++k) runSlot(plan->slots[k], *plan, buffer, frames, 1);
        for (std::uint32_t i = frames; i-- > 0;) {
            const float x = buffer[i];
            float* frame = buffer + static_cast<std::size_t>(i) * channels;
            for (std::uint32_t c = 0; c < channels; ++c) frame[c] = x;
        }
        for (std::size_t k = widenAt; k < plan->slots.size(); ++k) runSlot(plan->slots[k], *plan, buffer, frames, channels);
    }
    // Whatever a stage computed (a crossfade of huge values included), nothing non-finite leaves.
    replaceNonFinite(buffer, samples);
}

std::uint32_t DspChainHost::fixedDelayFrames() const noexcept { return fixedDelay_.load(std::memory_order_relaxed); }

// ---- diagnostics ----

const DspChainHost::Plan* DspChainHost::latestPlan() const { return published_ ? published_.get() : live_.get(); }

std::string DspChainHost::metricsJson() const {
    std::lock_guard lock(configMutex_);
    nlohmann::json out = nlohmann::json::object();
    if (const Plan* plan = latestPlan()) {
        for (const auto& slot : plan->slots) {
            if (slot.target == nullptr) continue;
            const auto parsed = nlohmann::json::parse(VeskDsp_GetMetricsJson(slot.target), nullptr, false);
            if (!parsed.is_discarded()) out[slot.name] = parsed;
        }
    }
    return out.dump();
}

bool DspChainHost::isConfigured() const {
    std::lock_guard lock(configMutex_);
    return latestPlan() != nullptr;
}

std::vector<std::string> DspChainHost::activeOrder() const {
    std::lock_guard lock(configMutex_);
    std::vector<std::string> names;
    if (const Plan* plan = latestPlan()) {
        for (const auto& slot : plan->slots) {
            if (slot.target != nullptr) names.push_back(slot.name);
        }
    }
    return names;
}

}  // namespace vesk
