#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ControlResult.h"
#include "ring/FrameRing.h"

namespace vesk {

// Records a test take of the unprocessed input. The audio input thread copies each block into a
// lock-free ring while a capture runs; a writer thread streams the ring into
// <raw root>/<captureId>/"pre_f32.raw" and ends the take with "meta.json", whose presence means
// the take is complete. A take that cannot be written whole (a full disk) ends at the first
// failed write and leaves neither file; the status's "error" and the log say why.
//
// The audio thread marks each block it is handling, so the writer's final drain waits for a copy
// that began before the capture ended: "meta.json" and the raw file always agree.
class MicTestTap {
public:
    enum State : int { Idle = 0, Recording = 1, Finalizing = 2 };

    explicit MicTestTap(std::string rawRoot);
    ~MicTestTap();
    MicTestTap(const MicTestTap&) = delete;
    MicTestTap& operator=(const MicTestTap&) = delete;

    // 1 to 64 ASCII letters, digits, "_" or "-".
    static bool validCaptureId(const std::string& id);

    bool startCapture(std::uint32_t fs, std::uint32_t ch, std::uint32_t durationMs, const std::string& captureId,
                      std::string& error);
    // Audio input thread: never blocks or allocates.
    void onProcessBlock(const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept;
    // Recording -> finalizing; nothing in another state.
    void requestStop();
    // {"state","captureId","fs","ch","frames","dropped"}, and "error" when the last take failed.
    nlohmann::json statusJson();
    // Stops a capture and waits for its writer.
    void shutdownBlocking();

    int state() const { return state_.load(); }

private:
    void writerLoop();
    void drain(int fd, float* scratch, std::size_t scratchFrames);
    void waitForAudioBlock() const;
    // Records the first failure of the take, logs it and ends the recording.
    void fail(const std::string& why);
    bool failed();

    const std::filesystem::path rawRoot_;
    std::unique_ptr<FrameRing> ring_;
    std::atomic<int> state_{Idle};
    std::atomic<bool> inBlock_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::uint32_t fs_ = 0;
    std::uint32_t ch_ = 0;
    std::uint64_t frameLimit_ = 0;
    std::mutex mutex_;
    std::string captureId_;
    std::filesystem::path captureFolder_;
    std::thread writer_;
    std::mutex failureMutex_;
    std::string failure_;
};

// The control-socket commands of the microphone test on a tap, which may be null (none
// configured). "micTest/start" takes {"captureId", "durationMs"} and records at the given format.
ControlResult MicTestStartCommand(MicTestTap* tap, const nlohmann::json& value, int sampleRate, int channels);
// "micTest/stop": always {"finalizing": true}.
ControlResult MicTestStopCommand(MicTestTap* tap);
// The status value of "runtimeParams"; {"state":"idle"} without a tap.
nlohmann::json MicTestStatusValue(MicTestTap* tap);

}  // namespace vesk
