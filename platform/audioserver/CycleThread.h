#pragma once
#include <audiohost/AudioHost.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vesk::audio {

// The real-time thread of one device: sleeps until the device's next cycle falls due on the
// absolute deadline (timer slack 1 ns, SCHED_FIFO when the system allows it), runs the due cycles,
// and records how late each wake-up came. Idle while the device is stopped or parked.
class CycleThread {
public:
    CycleThread(audiohost::DeviceCycle& cycle, const audiohost::Clock& clock, std::string name);
    ~CycleThread();
    CycleThread(const CycleThread&) = delete;
    CycleThread& operator=(const CycleThread&) = delete;

    // Starts the thread; separate from construction so that every thread's object exists before
    // any of them runs.
    void start();
    // Look at the device again (started, unparked, re-timed). Any thread; never blocks.
    void wake() noexcept;

    struct Timing {
        std::uint64_t wakeups = 0;
        std::uint64_t p50Ns = 0;
        std::uint64_t p99Ns = 0;
        std::uint64_t maxNs = 0;
        int policy = -1;
        int priority = 0;
        std::uint64_t cpuNs = 0;
    };
    Timing timing() const;
    void resetLateness() noexcept;
    // For tests, before start(): every `everyNs` the thread wakes `lateNs` after a cycle's due time.
    void wakeLate(std::uint64_t everyNs, std::uint64_t lateNs) noexcept { lateEveryNs_ = everyNs, lateNs_ = lateNs; }

    static constexpr int kRealtimePriority = 80;

private:
    void run();
    void record(std::uint64_t latenessNs) noexcept;

    static constexpr std::size_t kBins = 20000;  // 1 µs each; the last one holds everything above

    audiohost::DeviceCycle& cycle_;
    const audiohost::Clock& clock_;
    std::string name_;
    std::atomic<std::uint32_t> wakeWord_ {0};
    std::uint64_t lateEveryNs_ = 0, lateNs_ = 0;
    std::atomic<bool> quit_ {false};
    std::atomic<int> policy_ {-1};
    std::atomic<int> priority_ {0};
    std::array<std::atomic<std::uint32_t>, kBins> bins_ {};
    std::atomic<std::uint64_t> maxNs_ {0};
    std::thread thread_;
};

}  // namespace vesk::audio
