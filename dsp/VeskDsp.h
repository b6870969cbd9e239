#pragma once

// The processor interface: a flat set of functions through which the engine creates, configures,
// runs, queries and destroys the voice processors. Failures answer null, 0 or the text "{}";
// nothing throws to the caller.

#include <cstdarg>
#include <cstdint>
#include <cwchar>

#define VESK_DSP_API __attribute__((visibility("hidden")))

struct VeskDspProcessorHandle;
struct VeskDspPreparedUpdate;

extern "C" {

VESK_DSP_API int VeskDsp_GetApiVersion(void);

// The module descriptor (JSON), built once and kept for the life of the process.
VESK_DSP_API const char* VeskDsp_GetDescriptorJson(void);

// A new processor for the id (exact, case-sensitive; aliases included), or null. params may be
// null; malformed or non-object params give every setting its default. Rates outside
// 8000..384000 Hz and channel counts below 1 are refused. On null, errno tells why: ENOMEM when
// memory ran out while building the module (the caller may keep what it runs), EINVAL otherwise.
VESK_DSP_API VeskDspProcessorHandle* VeskDsp_CreateProcessor(const char* id, const char* paramsJson,
                                                             int sampleRate, int channels);

// 1 when the processor can take these params in place, else 0. Leaves the processor unchanged.
VESK_DSP_API int VeskDsp_CanUpdateProcessorParams(VeskDspProcessorHandle* handle, const char* paramsJson);

// 1 when applied in place, else 0 (nothing changed).
VESK_DSP_API int VeskDsp_UpdateProcessorParams(VeskDspProcessorHandle* handle, const char* paramsJson);

// The first half of an in-place update, for a processor that keeps running on another thread:
// reads and checks the params and designs what the processor needs, touching nothing the processing
// thread uses. Null when the processor refuses these params in place (or memory ran out).
VESK_DSP_API VeskDspPreparedUpdate* VeskDsp_PrepareProcessorUpdate(VeskDspProcessorHandle* handle,
                                                                   const char* paramsJson);

// The second half, on the thread that processes, between two blocks: never allocates, frees or
// blocks. 1 when applied; 0 for an update prepared for another processor. The update stays the
// caller's.
VESK_DSP_API int VeskDsp_ApplyProcessorUpdate(VeskDspProcessorHandle* handle, const VeskDspPreparedUpdate* update);

VESK_DSP_API void VeskDsp_FreeProcessorUpdate(VeskDspPreparedUpdate* update);

// On the thread that processes: clears the processor's running state (as after creation, settings
// kept), for a state that has gone non-finite. Never allocates, frees or blocks.
VESK_DSP_API void VeskDsp_ResetProcessorState(VeskDspProcessorHandle* handle);

// Audio thread: processes the interleaved block in place. Sets flush-to-zero and
// denormals-are-zero on the calling thread and leaves them set.
VESK_DSP_API void VeskDsp_ProcessInterleaved(VeskDspProcessorHandle* handle, float* interleaved,
                                             std::uint32_t frames, std::uint32_t channels);

// Compact JSON of the processor's metrics; valid until the next call for the same handle or its
// destruction.
VESK_DSP_API const char* VeskDsp_GetMetricsJson(VeskDspProcessorHandle* handle);

VESK_DSP_API void VeskDsp_DestroyProcessor(VeskDspProcessorHandle* handle);

// Logging facade of the processors. Whatever is written through it is discarded.
VESK_DSP_API void ApoLog_Init(void);
VESK_DSP_API void ApoLog_Shutdown(void);
VESK_DSP_API void ApoLog_SetEnabled(int enabled);
VESK_DSP_API void ApoLog_SetLevel(int level);
VESK_DSP_API void ApoLog_SetDirW(const wchar_t* dir);
VESK_DSP_API void ApoLog_BeginSession(const char* name);
VESK_DSP_API void ApoLog_EndSession(void);
VESK_DSP_API void ApoLog_Write(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
VESK_DSP_API void ApoLog_WriteChunked(int level, const char* tag, const char* text);
VESK_DSP_API void ApoLog_WriteV(int level, const char* tag, const char* format, va_list args);

}  // extern "C"
