/*
 * Reads the monotonic clock as nanoseconds, unless a replacement source is installed. The source
 * and its context are separate atomics, which readers load in the opposite order to the writer's
 * stores.
 */
#include <mach/mach_time.h>

#include <atomic>
#include <ctime>

namespace {
std::atomic<VeskHostTimeSource> gSource{nullptr};
std::atomic<void*> gContext{nullptr};
}  // namespace

extern "C" {

uint64_t mach_absolute_time(void) {
    // Loaded once, so a reset to null after the test cannot affect the call.
    if (VeskHostTimeSource source = gSource.load(std::memory_order_acquire)) {
        return source(gContext.load(std::memory_order_acquire));
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
    if (info == nullptr) return KERN_INVALID_ARGUMENT;
    info->numer = 1;
    info->denom = 1;
    return KERN_SUCCESS;
}

void VeskHostTime_SetSource(VeskHostTimeSource source, void* context) {
    // Context first, so a reader that sees the new source also sees its context.
    gContext.store(context, std::memory_order_release);
    gSource.store(source, std::memory_order_release);
}

}  // extern "C"
