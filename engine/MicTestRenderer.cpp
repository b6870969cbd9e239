#include "MicTestRenderer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <samplerate.h>
#include <sys/stat.h>

#include "MicTestFiles.h"
#include "MicTestTap.h"
#include "VeskDsp.h"

namespace vesk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint32_t kPreviewFs = 48000;
constexpr std::uint32_t kBlockFrames = 480;
// The fresh chain hears the take (looped) for at least this long before the take is rendered: the
// adaptive stages (the gate's noise tracking, the automatic gain) then start settled, where the
// live chain is by the time a user speaks into the live output.
constexpr double kPrimeSeconds = 15.0;
// The largest preview a WAV file can hold, in samples.
constexpr std::uint64_t kMaxPreviewSamples = 4294967259ull / 4;

// The fixed chain of the offline render, whatever order the configuration names.
constexpr std::array<const char*, 10> kChain = {"de_popper",  "rnnoise",   "eq_chain",          "de_esser",
                                                "noise_gate", "auto_gain", "compressor",        "reverb_compressor",
                                                "ir_reverb",  "limiter"};

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool stageEnabled(const json& stage)
{
    const auto it = stage.find("enable");
    if (it == stage.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0.0;
    return false;
}

struct ProcessorDeleter {
    void operator()(VeskDspProcessorHandle* handle) const { VeskDsp_DestroyProcessor(handle); }
};
using Processor = std::unique_ptr<VeskDspProcessorHandle, ProcessorDeleter>;

// Sets totalMs on every way out.
struct TotalTimer {
    MicTestRenderResult& result;
    Clock::time_point start = Clock::now();
    ~TotalTimer() { result.totalMs = msSince(start); }
};

}  // namespace

MicTestRenderResult renderMicTestOfflineDetailed(const fs::path& rawPath, const fs::path& outPath, std::uint32_t fs,
                                                 std::uint16_t ch, const std::string& configText,
                                                 const std::function<bool()>& isCancelled)
{
    MicTestRenderResult r;
    TotalTimer timer{r};
    r.previewFs = kPreviewFs;
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    if (fs < kMinRenderFs || fs > kMaxRenderFs || ch == 0 || ch > kMaxRenderChannels) {
        r.error = "render: bad fs/ch";
        return r;
    }
    const fs::path previewPath = rawPath.parent_path() / "preview_48000_f32.raw";

    // The take's file is read only as the plain file the capture wrote: a link planted in its
    // place is refused rather than followed.
    struct stat info {};
    if (::lstat(rawPath.c_str(), &info) != 0) {
        r.error = "cannot read raw: " + rawPath.string();
        return r;
    }
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        r.error = "raw capture is a link or not a file: " + rawPath.string();
        return r;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(ch) * 4;
    if (size == 0 || size % frameBytes != 0) {
        r.error = "empty or malformed raw capture";
        return r;
    }
    r.sourceFrames = size / frameBytes;
    // The preview must fit a WAV file; refuse before sizing any buffer from the capture.
    const double previewEstimate =
        (std::ceil(static_cast<double>(r.sourceFrames) * kPreviewFs / fs) + 256.0) * static_cast<double>(ch);
    if (previewEstimate > static_cast<double>(kMaxPreviewSamples)) {
        r.error = "raw capture too large";
        return r;
    }

    std::vector<float> preview;
    if (fs != kPreviewFs && readFloatRaw(previewPath, ch, preview)) {
        r.previewCacheHit = true;
    } else {
        std::vector<float> raw;
        if (!readFloatRaw(rawPath, ch, raw)) {
            r.error = "cannot read raw: " + rawPath.string();
            return r;
        }
        if (cancelled()) {
            r.cancelled = true;
            return r;
        }
        if (fs == kPreviewFs) {
            preview = std::move(raw);
            r.previewCacheHit = true;
        } else {
            const auto start = Clock::now();
            const double ratio = static_cast<double>(kPreviewFs) / fs;
            const auto inputFrames = static_cast<long>(raw.size() / ch);
            const auto capacity = static_cast<long>(std::ceil(inputFrames * ratio)) + 256;
            preview.resize(static_cast<std::size_t>(capacity) * ch);
            SRC_DATA data{};
            data.data_in = raw.data();
            data.data_out = preview.data();
            data.input_frames = inputFrames;
            data.output_frames = capacity;
            data.end_of_input = 1;
            data.src_ratio = ratio;
            const int code = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, ch);
            r.resampleMs = msSince(start);
            if (code != 0 || data.output_frames_gen < 1) {
                r.error = std::string("preview resample failed: ") + src_strerror(code);
                return r;
            }
            preview.resize(static_cast<std::size_t>(data.output_frames_gen) * ch);
            if (cancelled()) {
                r.cancelled = true;
                return r;
            }
            if (!writeFloatRawAtomic(previewPath, preview)) {
                r.error = "cannot write preview cache: " + previewPath.string();
                return r;
            }
        }
    }
    r.previewFrames = preview.size() / ch;

    // The unprocessed file is written once per take; anything but the plain file written before
    // (a link planted in its place) is replaced.
    const fs::path aPath = outPath.parent_path() / "a.wav";
    struct stat aInfo {};
    if (::lstat(aPath.c_str(), &aInfo) != 0 || !S_ISREG(aInfo.st_mode) || aInfo.st_nlink != 1) {
        const auto start = Clock::now();
        const bool written = writeFloatWavAtomic(aPath, preview, kPreviewFs, ch);
        r.aWriteMs = msSince(start);
        if (!written) {
            r.error = "cannot write: " + aPath.string();
            return r;
        }
    }
    if (cancelled()) {
        r.cancelled = true;
        return r;
    }

    const json config = json::parse(configText, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
        r.error = "bad params json";
        return r;
    }
    std::vector<Processor> chain;
    for (const char* id : kChain) {
        const auto it = config.find(id);
        if (it == config.end() || !it->is_object() || !stageEnabled(*it))
            continue;
        if (VeskDspProcessorHandle* handle = VeskDsp_CreateProcessor(id, it->dump().c_str(), kPreviewFs, ch))
            chain.emplace_back(handle);
    }

    const auto dspStart = Clock::now();
    // The chain over interleaved samples in blocks, in place; false when cancelled on the way.
    const auto runChain = [&](std::vector<float>& samples) {
        const std::size_t count = samples.size() / ch;
        for (std::size_t done = 0; done < count; done += kBlockFrames) {
            if (cancelled())
                return false;
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBlockFrames, count - done));
            for (const auto& stage : chain)
                VeskDsp_ProcessInterleaved(stage.get(), samples.data() + done * ch, n, ch);
        }
        return true;
    };
    // Priming: the prelude through the chain; what comes out is thrown away.
    std::vector<float> prelude = chain.empty() ? std::vector<float>() : MicTestPrelude(preview, ch);
    if (!runChain(prelude) || !runChain(preview)) {
        r.dspMs = msSince(dspStart);
        r.cancelled = true;
        return r;
    }
    r.dspMs = msSince(dspStart);
    if (cancelled()) {
        r.cancelled = true;
        return r;
    }

    const auto writeStart = Clock::now();
    const bool written = writeFloatWavAtomic(outPath, preview, kPreviewFs, ch);
    r.bWriteMs = msSince(writeStart);
    if (!written)
        r.error = "cannot write: " + outPath.string();
    return r;
}

std::vector<float> MicTestPrelude(const std::vector<float>& take, std::uint16_t ch)
{
    std::vector<float> prelude;
    const std::size_t frames = ch > 0 ? take.size() / ch : 0;
    if (frames == 0)
        return prelude;
    const auto loopFrames = std::max<std::size_t>(frames, static_cast<std::size_t>(kPrimeSeconds * kPreviewFs));
    const std::size_t mirror = std::min<std::size_t>(frames, kPreviewFs);
    prelude.reserve((loopFrames + mirror) * ch);
    while (prelude.size() < loopFrames * ch)
        prelude.insert(prelude.end(), take.begin(),
                       take.begin() + static_cast<std::ptrdiff_t>(std::min(frames * ch, loopFrames * ch - prelude.size())));
    // What preceded the take is most like its own start: the chain last hears the take's first
    // second backwards, so that the envelopes (a gate's hold and release) at the first sample
    // follow the sound around it rather than the loop's seam.
    for (std::size_t frame = mirror; frame > 0; --frame)
        prelude.insert(prelude.end(), take.begin() + static_cast<std::ptrdiff_t>((frame - 1) * ch),
                       take.begin() + static_cast<std::ptrdiff_t>(frame * ch));
    return prelude;
}

bool validRenderFileName(const std::string& file)
{
    if (file.size() <= 4 || file.size() > 64 || file.compare(file.size() - 4, 4, ".wav") != 0)
        return false;
    for (const char c : file) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// A member that must be text when present; empty when absent.
bool textMember(const json& value, const char* key, std::string& out)
{
    const auto it = value.find(key);
    if (it == value.end())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

// A member that must be a number when present; the default when absent. Fractions are cut off;
// a value outside the signed 64-bit range counts as no number.
bool integerMember(const json& value, const char* key, std::int64_t fallback, std::int64_t& out)
{
    const auto it = value.find(key);
    if (it == value.end()) {
        out = fallback;
        return true;
    }
    if (it->is_number_integer()) {
        out = it->get<std::int64_t>();
        return true;
    }
    if (it->is_number_unsigned()) {
        out = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
        return true;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18)
            return false;
        out = static_cast<std::int64_t>(d);
        return true;
    }
    return false;
}

}  // namespace

std::variant<MicTestRenderJob, ControlResult> PrepareMicTestRender(const json& value, const std::string& rawRoot,
                                                                   const std::string& cacheRoot,
                                                                   const MicTestRenderDefaults& defaults)
{
    try {
        if (!value.is_object() || rawRoot.empty() || cacheRoot.empty())
            return ControlResult::Fail("ERR_NOT_READY", "mic test renderer not configured");
        MicTestRenderJob job;
        if (!textMember(value, "captureId", job.captureId) || !textMember(value, "file", job.file) ||
            !MicTestTap::validCaptureId(job.captureId) || !validRenderFileName(job.file))
            return ControlResult::Fail("ERR_BAD_REQUEST", "bad captureId/file");

        std::int64_t fsValue = 0;
        std::int64_t chValue = 0;
        if (!integerMember(value, "fs", defaults.fs, fsValue) || !integerMember(value, "ch", defaults.channels, chValue))
            return ControlResult::Fail("ERR_BAD_REQUEST", "render: bad fs/ch");
        // Rates and channel counts a capture can have; checked here, before anything is sized from them.
        if (fsValue < kMinRenderFs || fsValue > kMaxRenderFs || chValue < 1 || chValue > kMaxRenderChannels)
            return ControlResult::Fail("ERR_BAD_REQUEST", "render: bad fs/ch");
        job.fs = static_cast<std::uint32_t>(fsValue);
        job.ch = static_cast<std::uint16_t>(chValue);
        job.configText = defaults.configText;

        job.rawPath = fs::path(rawRoot) / job.captureId / "pre_f32.raw";
        const fs::path outFolder = fs::path(cacheRoot) / job.captureId;
        std::error_code ec;
        // The preview is cached beside the capture: a take folder that leads out of the raw root
        // is refused like a bad identifier.
        if (fs::exists(job.rawPath.parent_path(), ec) && !isInsideRoot(rawRoot, job.rawPath.parent_path()))
            return ControlResult::Fail("ERR_BAD_REQUEST", "bad captureId/file");
        std::string rootError;
        if (!ensurePrivateRoot(rawRoot, rootError) || !ensurePrivateRoot(cacheRoot, rootError))
            return ControlResult::Fail("ERR_RENDER_FAILED", rootError);
        makePrivateFolder(outFolder, ec);
        if (!ec && !isInsideRoot(cacheRoot, outFolder))
            ec = std::make_error_code(std::errc::not_a_directory);
        if (ec)
            return ControlResult::Fail("ERR_RENDER_FAILED", "cannot create output directory: " + ec.message());
        job.outPath = outFolder / job.file;
        return job;
    } catch (const std::exception& e) {
        return ControlResult::Fail("ERR_RENDER_FAILED", e.what());
    }
}

json MicTestRenderedPayload(const MicTestRenderJob& job, const MicTestRenderResult& result)
{
    json payload = {{"captureId", job.captureId},
                    {"file", job.file},
                    {"ok", result.error.empty() && !result.cancelled},
                    {"cancelled", result.cancelled},
                    {"previewFs", result.previewFs},
                    {"sourceFrames", result.sourceFrames},
                    {"previewFrames", result.previewFrames},
                    {"previewCacheHit", result.previewCacheHit},
                    {"resampleMs", result.resampleMs},
                    {"aWriteMs", result.aWriteMs},
                    {"dspMs", result.dspMs},
                    {"bWriteMs", result.bWriteMs},
                    {"totalMs", result.totalMs}};
    if (!result.error.empty())
        payload["error"] = result.error;
    return payload;
}

std::string MicTestRenderLogLine(const MicTestRenderJob& job, const MicTestRenderResult& result)
{
    char numbers[512];
    std::snprintf(numbers, sizeof(numbers),
                  " sourceFs=%" PRIu32 " previewFs=%" PRIu32 " sourceFrames=%" PRIu64 " previewFrames=%" PRIu64
                  " cache=%s cancelled=%s resampleMs=%.1f aWriteMs=%.1f dspMs=%.1f bWriteMs=%.1f totalMs=%.1f\n",
                  job.fs, result.previewFs, result.sourceFrames, result.previewFrames,
                  result.previewCacheHit ? "hit" : "miss", result.cancelled ? "yes" : "no", result.resampleMs,
                  result.aWriteMs, result.dspMs, result.bWriteMs, result.totalMs);
    return "[mictest] render capture=" + job.captureId + " file=" + job.file + numbers;
}

void RunMicTestRenderWorker(const MicTestRenderJob& job, const std::atomic<bool>& cancel,
                            const std::function<MicTestEventSink()>& currentSink, const MicTestRenderFunction& render)
{
    MicTestRenderResult result;
    try {
        const std::function<bool()> isCancelled = [&cancel] { return cancel.load(); };
        result = render ? render(job, isCancelled)
                        : renderMicTestOfflineDetailed(job.rawPath, job.outPath, job.fs, job.ch, job.configText,
                                                       isCancelled);
    } catch (const std::exception& e) {
        result.error = std::string("render failed: ") + e.what();
    } catch (...) {
        result.error = "render failed";
    }
    try {
        std::fputs(MicTestRenderLogLine(job, result).c_str(), stderr);
        if (const MicTestEventSink sink = currentSink ? currentSink() : MicTestEventSink())
            sink("micTestRendered", MicTestRenderedPayload(job, result));
    } catch (...) {
        // Nobody is left to tell: the event is lost, the engine goes on.
    }
}

}  // namespace vesk
