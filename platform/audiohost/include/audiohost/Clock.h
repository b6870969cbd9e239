// The host clock of the audio server core, injectable so tests step time by hand.
#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::audiohost {

// Host time in nanoseconds, on the same time line as mach_absolute_time().
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t now() const = 0;
    // The CLOCK_MONOTONIC time at which the clock reads `hostTime`, for absolute sleeps.
    virtual uint64_t monotonicAt(uint64_t hostTime) const { return hostTime; }
};

// The monotonic host clock.
class SystemClock final : public Clock {
public:
    uint64_t now() const override;
};

// The monotonic clock running `ppm` parts per million fast, as a timer whose crystal is off: a test
// knob for two clocks that drift apart. While it lives it is also the process's host clock, so the
// driver plug-ins time their devices by it too. One at a time.
class SkewedClock final : public Clock {
public:
    explicit SkewedClock(double ppm);
    ~SkewedClock() override;
    SkewedClock(const SkewedClock&) = delete;
    SkewedClock& operator=(const SkewedClock&) = delete;

    uint64_t now() const override;
    uint64_t monotonicAt(uint64_t hostTime) const override;

private:
    uint64_t origin_;
    double factor_;
};

// A clock that moves only when told. While it lives it is also the process's host clock, so a driver
// plug-in reading mach_absolute_time() sees the same time as the host. One at a time.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t start = 1'000'000'000);
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    uint64_t now() const override { return now_.load(std::memory_order_acquire); }
    void set(uint64_t t) { now_.store(t, std::memory_order_release); }
    void advance(uint64_t dt) { now_.fetch_add(dt, std::memory_order_acq_rel); }

private:
    std::atomic<uint64_t> now_;
};

}  // namespace vesk::audiohost
