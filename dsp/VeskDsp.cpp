/*
 * Puts a flat C interface over the voice modules. Creation looks the id up in a static table, and
 * the factory found there builds a plugin that a heap-allocated handle owns. Settings then change
 * either in one call or in two halves, where parsing and allocation happen in the prepare half and
 * the apply half only hands over the result. Blocks go to the plugin in place, after the calling
 * thread's denormal handling has been set. Text answers are kept in storage that outlives the
 * call.
 */
#include "VeskDsp.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "DspParams.h"
#include "PluginProcessor.h"
#include "VeskDspDescriptor.h"

// Owns the plugin, so deleting the handle ends both. The metrics string lives here because
// VeskDsp_GetMetricsJson returns a pointer into it.
struct VeskDspProcessorHandle {
    std::string id;
    std::unique_ptr<PluginProcessor> plugin;
    std::string metrics = "{}";
};

// The handle pointer is not owned. It is only compared on apply, to tell whose plugin the update
// was prepared for.
struct VeskDspPreparedUpdate {
    const VeskDspProcessorHandle* handle;
    std::unique_ptr<PluginProcessor::PreparedUpdate> update;
};

namespace {

// Rates the modules are designed for; anything else is a caller error, not a device.
constexpr int kMinSampleRate = 8000;
// Both limits are inclusive: 8000 and 384000 pass, 7999 is refused.
constexpr int kMaxSampleRate = 384000;

struct RegistryEntry {
    std::string_view id;
    PluginFactory factory;
};

// An alias is simply another row with the same factory, as "eq" and "eqchain" are for "eq_chain".
// A new module needs a row here before it can be created.
constexpr RegistryEntry kRegistry[] = {
    {"de_popper", MakeDePopperPlugin},
    {"rnnoise", MakeRnNoisePlugin},
    {"eq_chain", MakeEqChainPlugin},
    {"eqchain", MakeEqChainPlugin},
    {"eq", MakeEqChainPlugin},
    {"de_esser", MakeDeEsserPlugin},
    {"noise_gate", MakeNoiseGatePlugin},
    {"auto_gain", MakeAutoGainPlugin},
    {"compressor", MakeCompressorPlugin},
    {"reverb_compressor", MakeReverbCompressorPlugin},
    {"ir_reverb", MakeIrReverbPlugin},
    {"reverb_enhancer", MakeIrReverbPlugin},
    {"limiter", MakeLimiterPlugin},
};

// Compares whole strings in table order, so "EQ" or "eq " finds nothing and gives null.
PluginFactory findFactory(std::string_view id) {
    for (const auto& entry : kRegistry) {
        if (entry.id == id) return entry.factory;
    }
    return nullptr;
}

// The bits are OR-ed into the current register value, which keeps the thread's rounding and
// exception settings. On other architectures the function does nothing.
void setFlushDenormalsToZero() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // FTZ (bit 15) and DAZ (bit 6).
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= (1ull << 24);  // FZ
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
}

}  // namespace

extern "C" {

int VeskDsp_GetApiVersion(void) { return 1; }

const char* VeskDsp_GetDescriptorJson(void) {
    // Initialisation of a local static is thread-safe, so simultaneous first calls still build the
    // text once.
    static const std::string text = BuildVeskDspDescriptorJson();
    return text.c_str();
}

VeskDspProcessorHandle* VeskDsp_CreateProcessor(const char* id, const char* paramsJson, int sampleRate, int channels) {
    if (id == nullptr || *id == '\0' || sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate || channels < 1) {
        errno = EINVAL;
        return nullptr;
    }
    const PluginFactory factory = findFactory(id);
    if (factory == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Allocation failures end here: an exception must not cross this interface, and the caller
    // keeps running what it has.
    try {
        const nlohmann::json params = ParseJsonOrEmpty(paramsJson);
        std::unique_ptr<PluginProcessor> plugin = factory(params, sampleRate, channels);
        if (!plugin) {
            errno = EINVAL;
            return nullptr;
        }
        // If this allocation throws, the unique_ptr still releases the plugin and the handler
        // below reports ENOMEM.
        auto* handle = new VeskDspProcessorHandle{id, std::move(plugin)};
        return handle;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = EINVAL;
    }
    return nullptr;
}

int VeskDsp_CanUpdateProcessorParams(VeskDspProcessorHandle* handle, const char* paramsJson) {
    if (handle == nullptr || !handle->plugin) return 0;
    try {
        return handle->plugin->canUpdate(ParseJsonOrEmpty(paramsJson)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int VeskDsp_UpdateProcessorParams(VeskDspProcessorHandle* handle, const char* paramsJson) {
    if (handle == nullptr || !handle->plugin) return 0;
    try {
        const nlohmann::json params = ParseJsonOrEmpty(paramsJson);
        return handle->plugin->update(params) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

VeskDspPreparedUpdate* VeskDsp_PrepareProcessorUpdate(VeskDspProcessorHandle* handle, const char* paramsJson) {
    if (handle == nullptr || !handle->plugin) return nullptr;
    try {
        auto update = handle->plugin->prepareUpdate(ParseJsonOrEmpty(paramsJson));
        if (!update) return nullptr;
        // A failure here also frees the finished update through its unique_ptr, and the caller
        // sees null.
        return new VeskDspPreparedUpdate{handle, std::move(update)};
    } catch (...) {
        return nullptr;
    }
}

int VeskDsp_ApplyProcessorUpdate(VeskDspProcessorHandle* handle, const VeskDspPreparedUpdate* update) {
    // The owner check keeps settings designed for one module, say a limiter, from reaching another
    // module's plugin.
    if (handle == nullptr || !handle->plugin || update == nullptr || update->handle != handle || !update->update) return 0;
    handle->plugin->applyUpdate(*update->update);
    return 1;
}

// Separate from applying, so that the memory can be released away from the processing thread. Null
// is accepted.
void VeskDsp_FreeProcessorUpdate(VeskDspPreparedUpdate* update) { delete update; }

void VeskDsp_ResetProcessorState(VeskDspProcessorHandle* handle) {
    if (handle == nullptr || !handle->plugin) return;
    handle->plugin->resetState();
}

void VeskDsp_ProcessInterleaved(VeskDspProcessorHandle* handle, float* interleaved, std::uint32_t frames,
                                std::uint32_t channels) {
    if (handle == nullptr || !handle->plugin || interleaved == nullptr || frames == 0 || channels == 0) return;
    // Repeated for each block because the mode belongs to the thread, and blocks may arrive on a
    // different one.
    setFlushDenormalsToZero();
    handle->plugin->process(interleaved, frames, channels);
}

const char* VeskDsp_GetMetricsJson(VeskDspProcessorHandle* handle) {
    static const char kEmpty[] = "{}";
    if (handle == nullptr || !handle->plugin) return kEmpty;
    try {
        // Overwrites the string behind the pointer returned earlier, so calls for one handle must
        // not overlap.
        handle->metrics = handle->plugin->metrics().dump();
    } catch (...) {
        try {
            // Even this short assignment is guarded; the static literal is the last resort because
            // it needs no memory.
            handle->metrics = kEmpty;
        } catch (...) {
            return kEmpty;
        }
    }
    return handle->metrics.c_str();
}

void VeskDsp_DestroyProcessor(VeskDspProcessorHandle* handle) { delete handle; }

// None of these look at their arguments, so a call costs no formatting, locking or file access.
void ApoLog_Init(void) {}
void ApoLog_Shutdown(void) {}
void ApoLog_SetEnabled(int) {}
void ApoLog_SetLevel(int) {}
void ApoLog_SetDirW(const wchar_t*) {}
void ApoLog_BeginSession(const char*) {}
void ApoLog_EndSession(void) {}
void ApoLog_Write(int, const char*, const char*, ...) {}
void ApoLog_WriteChunked(int, const char*, const char*) {}
void ApoLog_WriteV(int, const char*, const char*, va_list) {}

}  // extern "C"
