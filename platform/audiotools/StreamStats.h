/*
 * Fetches this process's stream counters and trouble events for a device from the audio server.
 * Each function offers an array of fixed size and cuts it to the number of bytes the server
 * reports back. A failed request gives zeroed counters or an empty list, so callers cannot tell it
 * from a stream without trouble.
 */
#pragma once
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/VeskAudioServerProperties.h>

#include <unistd.h>
#include <vector>

namespace vesk::audiotools {

// This process's stream counters on a device, summed over its started IOProcs.
inline VeskAudioStreamStats ownStreamStats(AudioObjectID device) {
    AudioObjectPropertyAddress a {kVeskAudioServerPropertyStreamStats, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
    std::vector<VeskAudioStreamStats> all(256);
    UInt32 size = static_cast<UInt32>(all.size() * sizeof(VeskAudioStreamStats));
    VeskAudioStreamStats sum {};
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, all.data()) != noErr) return sum;
    all.resize(size / sizeof(VeskAudioStreamStats));
    for (const auto& s : all) {
        // The reply may list streams of other processes, so they are left out here. Without a
        // match the sum stays zero.
        if (s.pid != getpid()) continue;
        sum.pid = s.pid;
        sum.cycles += s.cycles;
        sum.outputNotReady += s.outputNotReady;
        sum.skipped += s.skipped;
        sum.torn += s.torn;
    }
    return sum;
}

// The latest cycles that went wrong for this process's streams on a device.
inline std::vector<VeskAudioStreamEvent> ownStreamEvents(AudioObjectID device) {
    AudioObjectPropertyAddress a {kVeskAudioServerPropertyStreamEvents, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
    SInt32 pid = getpid();
    std::vector<VeskAudioStreamEvent> events(4096);
    UInt32 size = static_cast<UInt32>(events.size() * sizeof(VeskAudioStreamEvent));
    // Here the process ID goes along as the qualifier, so the choice is left to the server and the
    // reply is not filtered again.
    if (AudioObjectGetPropertyData(device, &a, sizeof(pid), &pid, &size, events.data()) != noErr) return {};
    events.resize(size / sizeof(VeskAudioStreamEvent));
    return events;
}

}  // namespace vesk::audiotools
