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
}  // namespace

ManualClock::ManualClock(uint64_t start) : now_(start) { VeskHostTime_SetSource(&readManual, this); }

ManualClock::~ManualClock() { VeskHostTime_SetSource(nullptr, nullptr); }

}  // namespace vesk::audiohost
