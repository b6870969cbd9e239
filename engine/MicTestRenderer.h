#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ControlResult.h"

namespace vesk {

// The offline render of a microphone-test take: the raw capture becomes a 48 kHz preview (cached
// beside the capture), written unprocessed as "a.wav" once per take and, run through a fresh chain
// of the ten processors built from a snapshot of the live parameters, under the requested name.
// The fresh chain first hears the take (looped to several seconds) with its output thrown away, so
// that its adaptive stages start settled, as the live chain is.

struct MicTestRenderResult {
    std::string error;  // empty on success and on cancellation
    bool cancelled = false;
    bool previewCacheHit = false;
    std::uint64_t sourceFrames = 0;
    std::uint64_t previewFrames = 0;
    std::uint32_t previewFs = 48000;
    double resampleMs = 0.0;
    double aWriteMs = 0.0;
    double dspMs = 0.0;
    double bWriteMs = 0.0;
    double totalMs = 0.0;
};

// Capture rates and channel counts a render accepts; anything else is refused before a buffer is
// sized from it.
inline constexpr std::uint32_t kMinRenderFs = 1000;
inline constexpr std::uint32_t kMaxRenderFs = 768000;
inline constexpr std::uint32_t kMaxRenderChannels = 8;

MicTestRenderResult renderMicTestOfflineDetailed(const std::filesystem::path& rawPath,
                                                 const std::filesystem::path& outPath, std::uint32_t fs,
                                                 std::uint16_t ch, const std::string& configText,
                                                 const std::function<bool()>& isCancelled);

// What the fresh chain hears (and whose output is thrown away) before it renders a take: the take
// looped to 15 s (at least once), then its first second backwards. Interleaved, like the take.
std::vector<float> MicTestPrelude(const std::vector<float>& take, std::uint16_t ch);

// One accepted "micTest/render" request.
struct MicTestRenderJob {
    std::string captureId;
    std::string file;
    std::uint32_t fs = 0;
    std::uint16_t ch = 0;
    std::string configText;
    std::filesystem::path rawPath;
    std::filesystem::path outPath;
};

// What the handler reads under its parameter mutex for a render.
struct MicTestRenderDefaults {
    int fs = 0;
    int channels = 0;
    std::string configText;  // empty when the configuration cannot be derived
};

// Checks a "micTest/render" value and creates the output folder: the job, or the failed result
// to answer. Never throws.
std::variant<MicTestRenderJob, ControlResult> PrepareMicTestRender(const nlohmann::json& value,
                                                                   const std::string& rawRoot,
                                                                   const std::string& cacheRoot,
                                                                   const MicTestRenderDefaults& defaults);

// 1 to 64 ASCII letters, digits, ".", "_" or "-", longer than ".wav" and ending in it.
bool validRenderFileName(const std::string& file);

using MicTestEventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// The body of one render worker: renders, logs its line and emits "micTestRendered" through the
// sink current at the end (none: nothing is emitted). Whatever fails, even by an exception, ends
// in an event with "ok": false.
// The render itself may be replaced (tests).
using MicTestRenderFunction =
    std::function<MicTestRenderResult(const MicTestRenderJob& job, const std::function<bool()>& isCancelled)>;
void RunMicTestRenderWorker(const MicTestRenderJob& job, const std::atomic<bool>& cancel,
                            const std::function<MicTestEventSink()>& currentSink,
                            const MicTestRenderFunction& render = {});

// The "micTestRendered" payload and the log line of one finished render.
nlohmann::json MicTestRenderedPayload(const MicTestRenderJob& job, const MicTestRenderResult& result);
std::string MicTestRenderLogLine(const MicTestRenderJob& job, const MicTestRenderResult& result);

}  // namespace vesk
