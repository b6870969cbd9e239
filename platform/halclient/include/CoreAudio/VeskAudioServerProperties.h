/* Private properties of the stand-in audio server, for its tests and tools: simulated hot-plug and
   the counters of a device's I/O cycle. Read and written through the ordinary property calls. */
#ifndef VESK_AUDIO_SERVER_PROPERTIES_H
#define VESK_AUDIO_SERVER_PROPERTIES_H

#include <CoreAudio/AudioHardwareBase.h>

CF_EXTERN_C_BEGIN

enum {
    /* System object, set: the data is the device's UID (a string reference, 8 bytes). */
    kVeskAudioServerPropertyUnplugDevice = VESK_FOURCC('v', 'u', 'p', 'l'),
    kVeskAudioServerPropertyReplugDevice = VESK_FOURCC('v', 'p', 'l', 'g'),
    /* Device, get: VeskAudioDeviceCycleStats. */
    kVeskAudioServerPropertyCycleStats = VESK_FOURCC('v', 'c', 's', 't'),
    /* Device, get: an array of VeskAudioStreamStats, one per started IOProc of any process. */
    kVeskAudioServerPropertyStreamStats = VESK_FOURCC('v', 's', 's', 't'),
    /* Device, get with a process id (SInt32) as qualifier: the latest VeskAudioStreamEvents of that
       process's streams on the device, oldest first. */
    kVeskAudioServerPropertyStreamEvents = VESK_FOURCC('v', 's', 'e', 'v'),
    /* Device, set (any 4 bytes): restarts the lateness statistics. */
    kVeskAudioServerPropertyResetLateness = VESK_FOURCC('v', 'r', 's', 't'),
};

/* The three kinds of xrun, and the cycle thread's timing. */
typedef struct VeskAudioDeviceCycleStats {
    UInt64 cycles;            /* cycles run, missed ones included */
    UInt64 lateWakeups;       /* the cycle thread woke more than one period late */
    UInt64 missedCycles;      /* cycles run back to back with zeros because of that */
    UInt64 outputNotReady;    /* a stream's output was not ready at mix time */
    UInt64 clientSkipped;     /* cycles that clients skipped (jumped over or dropped as torn) */
    UInt64 cycleThreadCpuNs;  /* CPU time of the device's cycle thread so far */
    UInt64 wakeups;           /* timed wake-ups measured for lateness since the last reset */
    UInt64 latenessP50Ns;     /* wake-up after the absolute deadline: median, */
    UInt64 latenessP99Ns;     /* 99th percentile */
    UInt64 latenessMaxNs;     /* and largest, since the last reset */
    SInt32 schedPolicy;       /* the cycle thread's policy (SCHED_FIFO, SCHED_OTHER...) and */
    SInt32 schedPriority;     /* priority as obtained */
    UInt32 bufferFrameSize;
    UInt32 reserved;
    Float64 sampleRate;
    UInt64 timelineEpoch;
    UInt64 nodeUnderflows;    /* the device published as a PipeWire node: reads the node's ring */
    UInt64 nodeOverflows;     /* could not fill, and times it held too much and was cut back */
} VeskAudioDeviceCycleStats;

typedef struct VeskAudioStreamStats {
    SInt32 pid;               /* the process that started the IOProc */
    UInt32 reserved;
    UInt64 cycles;            /* cycles published to it */
    UInt64 outputNotReady;
    UInt64 skipped;           /* cycles it jumped over */
    UInt64 torn;              /* input copies it dropped as torn */
    UInt64 wakes;             /* cycles in which the server had to wake its sleeping I/O thread */
    UInt64 earlyArrivals;     /* times its I/O thread looked before the cycle came and slept */
} VeskAudioStreamStats;

/* One cycle that went wrong for a stream, on the device's time line. */
enum {
    kVeskAudioStreamEventOutputNotReady = 1, /* nothing of this stream was mixed at this cycle */
    kVeskAudioStreamEventCycleMissed = 2,    /* the server ran this cycle late, without its clients */
};
typedef struct VeskAudioStreamEvent {
    UInt64 cycle; /* the device's cycle label */
    UInt32 epoch; /* the time line it belongs to */
    UInt32 kind;
} VeskAudioStreamEvent;

CF_EXTERN_C_END

#endif
