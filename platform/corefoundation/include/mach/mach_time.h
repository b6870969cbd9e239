/* The host clock: CLOCK_MONOTONIC in nanoseconds, so the time base is 1/1. */
#ifndef VESK_MACH_TIME_H
#define VESK_MACH_TIME_H

#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

typedef int kern_return_t;
#ifndef KERN_SUCCESS
#define KERN_SUCCESS 0
#endif
#define KERN_INVALID_ARGUMENT 4

typedef struct mach_timebase_info {
    uint32_t numer;
    uint32_t denom;
} mach_timebase_info_data_t;
typedef mach_timebase_info_data_t* mach_timebase_info_t;

__attribute__((visibility("default"))) uint64_t mach_absolute_time(void);
__attribute__((visibility("default"))) kern_return_t mach_timebase_info(mach_timebase_info_t info);

/* Test hook: while a source is set, mach_absolute_time() returns source(context) in every module of the
   process (the driver plug-in included). NULL restores the monotonic clock. */
typedef uint64_t (*VeskHostTimeSource)(void* context);
__attribute__((visibility("default"))) void VeskHostTime_SetSource(VeskHostTimeSource source, void* context);

#if defined(__cplusplus)
}
#endif

#endif
