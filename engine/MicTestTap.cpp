/*
 * Records a bounded stretch of live audio into a raw float file plus a small JSON description. A
 * start request claims the idle state, prepares the folder and ring buffer, then launches a writer
 * thread. The audio callback copies blocks into the ring while the state is Recording, and the
 * writer drains them to disk. A stop request, the frame limit or a failure moves the state to
 * Finalizing, after which the writer stores or deletes the take and returns to Idle. The command
 * functions at the end translate JSON requests into these calls.
 */
#include "MicTestTap.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "MicTestFiles.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMaxDurationMs = 15000;
// Counted in floats, not frames: a stereo capture reads up to 32768 frames at a time.
constexpr std::size_t kChunkSamples = 65536;
constexpr std::chrono::milliseconds kWriterInterval{15};

const char* stateName(int state)
{
    switch (state) {
    case MicTestTap::Recording:
        return "recording";
    case MicTestTap::Finalizing:
        return "finalizing";
    default:
        return "idle";
    }
}

}  // namespace

// With an empty root the object can still be built, but startCapture refuses every request.
MicTestTap::MicTestTap(std::string rawRoot) : rawRoot_(std::move(rawRoot)) {}

MicTestTap::~MicTestTap()
{
    shutdownBlocking();
}

// Neither a dot nor a slash is accepted, so an id joined to the root stays a single folder name
// and can't be "..".
bool MicTestTap::validCaptureId(const std::string& id)
{
    if (id.empty() || id.size() > 64)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Useful only once the state has left Recording: a block entering after that returns without
// touching the ring, so one wait is enough. The default sequentially consistent ordering matters,
// because the callback sets inBlock_ before reading the state while the waiting side does the
// reverse.
void MicTestTap::waitForAudioBlock() const
{
    while (inBlock_.load())
        std::this_thread::yield();
}

bool MicTestTap::startCapture(std::uint32_t fs, std::uint32_t ch, std::uint32_t durationMs,
                              const std::string& captureId, std::string& error)
{
    if (!validCaptureId(captureId)) {
        error = "bad captureId";
        return false;
    }
    if (rawRoot_.empty()) {
        error = "mic test raw root not configured";
        return false;
    }
    if (fs == 0 || ch < 1 || ch > 8) {
        error = "no active stream format";
        return false;
    }
    int expected = Idle;
    // Claims the tap: of two simultaneous starts only one gets past here. Every later error return
    // must store Idle again, or no further capture could start.
    if (!state_.compare_exchange_strong(expected, Finalizing)) {
        error = "capture already in progress";
        return false;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // A finished writer remains joinable, and assigning a new thread over a joinable one would
    // terminate the process. After the join nothing else reads the fields set below without the
    // mutex.
    if (writer_.joinable())
        writer_.join();
    // A block that saw the previous capture still recording may be finishing its copy.
    waitForAudioBlock();

    if (durationMs == 0 || durationMs > kMaxDurationMs)
        durationMs = kMaxDurationMs;
    try {
        ring_ = std::make_unique<FrameRing>(fs, ch);
    } catch (const std::exception&) {
        ring_.reset();
        state_.store(Idle);
        error = "ring alloc failed";
        return false;
    }
    frames_.store(0);
    dropped_.store(0);
    fs_ = fs;
    ch_ = ch;
    // Widened before multiplying, since 15000 ms at 384000 Hz gives 5760000000, beyond 32 bits.
    // The division truncates: 1 ms at 44100 Hz allows 44 frames.
    frameLimit_ = static_cast<std::uint64_t>(durationMs) * fs / 1000;

    captureId_ = captureId;
    captureFolder_ = rawRoot_ / captureId;
    {
        std::lock_guard<std::mutex> failureLock(failureMutex_);
        failure_.clear();
    }
    if (!ensurePrivateRoot(rawRoot_, error)) {
        state_.store(Idle);
        return false;
    }
    std::error_code ec;
    makePrivateFolder(captureFolder_, ec);
    // An existing name may be a link to a folder elsewhere; treating that as an error code lets
    // the check below handle both cases.
    if (!ec && !isInsideRoot(rawRoot_, captureFolder_))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        state_.store(Idle);
        error = "cannot create capture directory: " + ec.message();
        return false;
    }
    // An earlier take under this name goes first: a failed take must leave nothing that could
    // pass for it, and its cached preview would no longer match.
    for (const char* name : {"meta.json", "pre_f32.raw", "preview_48000_f32.raw"})
        fs::remove(captureFolder_ / name, ec);

    // Recording before the writer starts: a writer that found the capture still starting would
    // finish it at once.
    state_.store(Recording);
    try {
        writer_ = std::thread(&MicTestTap::writerLoop, this);
    } catch (const std::exception&) {
        state_.store(Idle);
        error = "writer thread create failed";
        return false;
    }
    return true;
}

// Runs on the audio thread and takes no mutex. Every return must clear inBlock_, or the writer and
// the next start would spin forever. The plain fields ch_, ring_ and frameLimit_ are read only
// after Recording is seen, which startCapture stores after setting them.
void MicTestTap::onProcessBlock(const float* samples, std::uint32_t n, std::uint32_t channels) noexcept
{
    inBlock_.store(true);
    if (state_.load() != Recording || samples == nullptr || n == 0 || channels != ch_) {
        inBlock_.store(false);
        return;
    }
    const std::uint64_t frames = frames_.load(std::memory_order_relaxed);
    if (frames >= frameLimit_) {
        int expected = Recording;
        state_.compare_exchange_strong(expected, Finalizing);
        inBlock_.store(false);
        return;
    }
    // Trims the last block to the limit: with 720000 allowed and 719800 stored, a 480-frame block
    // contributes 200. The following block then ends the capture.
    const std::uint64_t k = std::min<std::uint64_t>(n, frameLimit_ - frames);
    // A block that doesn't fit is dropped whole. Dropped frames don't count towards the limit, so
    // frames_ matches what went into the ring.
    if (ring_->capacity() - ring_->level() < k) {
        dropped_.fetch_add(k, std::memory_order_relaxed);
    } else {
        ring_->write(samples, static_cast<std::size_t>(k));
        frames_.store(frames + k, std::memory_order_relaxed);
    }
    inBlock_.store(false);
}

// Only Recording is changed, so a stop while idle or already finalizing has no effect.
void MicTestTap::requestStop()
{
    int expected = Recording;
    state_.compare_exchange_strong(expected, Finalizing);
}

nlohmann::json MicTestTap::statusJson()
{
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json status = {{"state", stateName(state_.load())},
                             {"captureId", captureId_},
                             {"fs", fs_},
                             {"ch", ch_},
                             {"frames", frames_.load()},
                             {"dropped", dropped_.load()}};
    // The failure text outlives the return to Idle and is cleared by the next start that gets as
    // far as preparing its take.
    std::lock_guard<std::mutex> failureLock(failureMutex_);
    if (!failure_.empty())
        status["error"] = failure_;
    return status;
}

// Keeps the first reason; later failures are usually its consequences. The lock is released before
// the rest runs.
void MicTestTap::fail(const std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        if (!failure_.empty())
            return;
        failure_ = why;
    }
    // Ends the recording as a stop would; the audio thread copies nothing more.
    requestStop();
    std::fprintf(stderr, "[mictest] capture %s failed: %s\n", captureId_.c_str(), why.c_str());
}

// The stop comes first because the writer loops while the state is Recording. Joining with mutex_
// held can't deadlock, as the writer takes only failureMutex_.
void MicTestTap::shutdownBlocking()
{
    requestStop();
    std::lock_guard<std::mutex> lock(mutex_);
    if (writer_.joinable())
        writer_.join();
}

void MicTestTap::drain(int fd, float* scratch, std::size_t scratchFrames)
{
    for (;;) {
        const std::size_t n = ring_->read(scratch, scratchFrames);
        if (n == 0)
            return;
        // After a failure the ring is still drained, but nothing more is written.
        if (fd >= 0 && !failed() && !writeAll(fd, scratch, n * ch_ * sizeof(float)))
            fail(std::string("cannot write pre_f32.raw: ") + std::strerror(errno));
    }
}

bool MicTestTap::failed()
{
    std::lock_guard<std::mutex> lock(failureMutex_);
    return !failure_.empty();
}

void MicTestTap::writerLoop()
{
    // The take is written under temporary names and renamed into place complete, "meta.json"
    // last: a take either has both files, matching, or neither.
    const fs::path rawTemp = captureFolder_ / "pre_f32.raw.tmp";
    const fs::path metaTemp = captureFolder_ / "meta.json.tmp";
    int fd = openNewForWriting(rawTemp);
    if (fd < 0)
        fail(std::string("cannot create pre_f32.raw: ") + std::strerror(errno));
    std::vector<float> scratch(kChunkSamples);

    while (state_.load() == Recording) {
        drain(fd, scratch.data(), scratch.size() / ch_);
        std::this_thread::sleep_for(kWriterInterval);
    }
    // The capture has ended; a block copy that began before that is waited for, so the final
    // drain sees every frame counted.
    waitForAudioBlock();
    drain(fd, scratch.data(), scratch.size() / ch_);
    // Closing can report a delayed write error, so its result also decides whether the take is
    // kept.
    if (fd >= 0 && ::close(fd) != 0)
        fail(std::string("cannot write pre_f32.raw: ") + std::strerror(errno));

    std::error_code ec;
    if (!failed()) {
        fs::rename(rawTemp, captureFolder_ / "pre_f32.raw", ec);
        if (ec)
            fail("cannot store pre_f32.raw: " + ec.message());
    }
    if (!failed()) {
        const nlohmann::json meta = {{"captureId", captureId_}, {"ch", ch_},
                                     {"dropped", dropped_.load()}, {"file", "pre_f32.raw"},
                                     {"format", "f32_interleaved"}, {"frames", frames_.load()},
                                     {"fs", fs_}};
        // Invalid UTF-8 is replaced instead of throwing, since an exception leaving this thread
        // would end the process.
        const std::string text = meta.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
        const int metaFd = openNewForWriting(metaTemp);
        bool written = metaFd >= 0 && writeAll(metaFd, text.data(), text.size());
        // Saved before close can overwrite it.
        const int error = errno;
        if (metaFd >= 0)
            written = ::close(metaFd) == 0 && written;
        if (written)
            fs::rename(metaTemp, captureFolder_ / "meta.json", ec);
        if (!written || ec)
            fail(std::string("cannot write meta.json: ") + (ec ? ec.message() : std::strerror(error)));
    }
    // Covers a failure after the raw file was already renamed, so that no recording is left
    // without its description.
    if (failed()) {
        for (const fs::path& path : {rawTemp, metaTemp, captureFolder_ / "pre_f32.raw", captureFolder_ / "meta.json"})
            fs::remove(path, ec);
    }
    // Must stay last: Idle lets a new start claim the tap and reuse this folder.
    state_.store(Idle);
}

ControlResult MicTestStartCommand(MicTestTap* tap, const nlohmann::json& value, int sampleRate, int channels)
{
    if (tap == nullptr || !value.is_object())
        return ControlResult::Fail("ERR_NOT_READY", "mic test capture not configured");
    try {
        std::string captureId;
        if (const auto it = value.find("captureId"); it != value.end()) {
            if (!it->is_string())
                return ControlResult::Fail("ERR_BAD_REQUEST", "bad captureId");
            captureId = it->get<std::string>();
        }
        std::int64_t durationMs = kMaxDurationMs;
        if (const auto it = value.find("durationMs"); it != value.end()) {
            if (!it->is_number())
                return ControlResult::Fail("ERR_BAD_REQUEST", "bad durationMs");
            const double ms = it->get<double>();
            // Fractions are cut off, so 15000.9 becomes 15000; anything below 1 or from 15001 up
            // becomes the maximum. The range test precedes the cast, which would be undefined for
            // huge values.
            durationMs = ms >= 1.0 && ms < kMaxDurationMs + 1.0 ? static_cast<std::int64_t>(ms) : kMaxDurationMs;
        }
        std::string error;
        // A negative rate or count becomes 0, which startCapture refuses, instead of wrapping to a
        // large unsigned number.
        if (!tap->startCapture(static_cast<std::uint32_t>(std::max(0, sampleRate)),
                               static_cast<std::uint32_t>(std::max(0, channels)),
                               static_cast<std::uint32_t>(durationMs), captureId, error))
            return ControlResult::Fail("ERR_CAPTURE_FAILED", error);
        return ControlResult::Ok({{"captureId", captureId}, {"durationMs", durationMs}});
    } catch (const std::exception& e) {
        return ControlResult::Fail("ERR_CAPTURE_FAILED", e.what());
    }
}

// Answers at once, even with no tap or no recording; the writer may still be finishing, which the
// status shows as "finalizing".
ControlResult MicTestStopCommand(MicTestTap* tap)
{
    if (tap != nullptr)
        tap->requestStop();
    return ControlResult::Ok({{"finalizing", true}});
}

nlohmann::json MicTestStatusValue(MicTestTap* tap)
{
    if (tap == nullptr)
        return {{"state", "idle"}};
    return tap->statusJson();
}

}  // namespace vesk
