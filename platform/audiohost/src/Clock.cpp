/*
 * Reads monotonic time in nanoseconds, and lets a skewed or a manual clock take over as the host
 * time source from its construction until its destruction.
 */
#include "audiohost/Clock.h"

#include <mach/mach_time.h>

#include <ctime>

namespace vesk::audiohost {

uint64_t SystemClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

namespace {
uint64_t readManual(void* clock) { return static_cast<ManualClock*>(clock)->now(); }
uint64_t readSkewed(void* clock) { return static_cast<SkewedClock*>(clock)->now(); }
}  // namespace

SkewedClock::SkewedClock(double ppm) : origin_(SystemClock().now()), factor_(1.0 + ppm * 1e-6) {
    VeskHostTime_SetSource(&readSkewed, this);
}

SkewedClock::~SkewedClock() { VeskHostTime_SetSource(nullptr, nullptr); }

uint64_t SkewedClock::now() const {
    const uint64_t t = SystemClock().now();
    return origin_ + uint64_t(double(t - origin_) * factor_);
}

// Undoes the scaling of now(): at 100 ppm, 1,000,100,000 ns past origin_ on this clock is about
// 1,000,000,000 ns of monotonic time. Times up to origin_ come back unchanged, so the unsigned
// subtraction cannot wrap.
uint64_t SkewedClock::monotonicAt(uint64_t hostTime) const {
    if (hostTime <= origin_) return hostTime;
    return origin_ + uint64_t(double(hostTime - origin_) / factor_);
}

ManualClock::ManualClock(uint64_t start) : now_(start) { VeskHostTime_SetSource(&readManual, this); }

ManualClock::~ManualClock() { VeskHostTime_SetSource(nullptr, nullptr); }

}  // namespace vesk::audiohost
