/*
 * Runs a device's I/O cycles: each one fetches input, lets the running clients work on it, mixes
 * their output and hands the mix to the subclass. The device's thread calls runDueCycles, which
 * works only inside the gate and while cycling. Starting and stopping change the buffers, the
 * client list and the cycle number, so they must happen with the cycle parked.
 */
#include "HostDevice.h"

#include <algorithm>
#include <cstring>

namespace vesk::audiohost {

namespace {
// Per thread, so it tells whether the caller itself is inside a client call, not whether some
// other thread is.
thread_local bool tInsideCycle = false;
}

bool HostDevice::insideCycle() { return tInsideCycle; }

void HostDevice::removeRunning(ClientEntry* e) {
    running_.erase(std::remove(running_.begin(), running_.end(), e), running_.end());
}

DeviceCounters HostDevice::counters() const {
    return {cycles_.load(std::memory_order_relaxed), lateWakeups_.load(std::memory_order_relaxed),
            missedCycles_.load(std::memory_order_relaxed), outputLate_.load(std::memory_order_relaxed)};
}

// Does not touch the counters or the epoch; only buffers and cycle numbering start afresh.
void HostDevice::resetCycles(bool cycling) {
    input_.assign(size_t(bufferFrames_) * inputChannels(), 0.0f);
    mix_.assign(size_t(bufferFrames_) * outputChannels(), 0.0f);
    clientOutput_.assign(mix_.size(), 0.0f);
    nextCycle_ = 0;
    cycling_ = cycling;
}

// Catches up in order. If cycles 5 and 6 are both due but 7 is not, 5 runs as missed, 6 runs
// normally, and the late wakeup is counted once.
DeviceCycle::Result HostDevice::runDueCycles(UInt64 now) noexcept {
    Result result;
    if (!gate.enter()) return result;
    if (!cycling_) {
        gate.leave();
        return result;
    }
    refreshTimeline(now);
    bool late = false;
    for (;;) {
        const UInt64 due = dueHostTime(nextCycle_);
        if (due > now) break;
        // A later cycle is due as well: this one was missed. It still runs, with zeros, so that what
        // the device plays at its time is silence rather than what lay there a lap ago.
        const bool missed = dueHostTime(nextCycle_ + 1) <= now;
        late = late || missed;
        runCycle(due, missed);
        ++result.cyclesRun;
    }
    if (late) lateWakeups_.fetch_add(1, std::memory_order_relaxed);
    // A device that waits for pushed frames has no due time: the push wakes its thread.
    if (const UInt64 next = dueHostTime(nextCycle_); next != ~UInt64(0)) result.nextDueHostTime = next;
    gate.leave();
    return result;
}

void HostDevice::runCycle(UInt64 due, bool missed) noexcept {
    const UInt32 frames = bufferFrames_;
    const UInt32 inCh = inputChannels(), outCh = outputChannels();
    CycleInfo info;
    info.cycle = nextCycle_;
    info.epoch = epoch_.load(std::memory_order_relaxed);
    info.frames = frames;
    info.inputChannels = inCh;
    info.outputChannels = outCh;
    info.sampleRate = nominalRate();
    // With 512 frames, cycle 0 has input time 0 and output time 512: output lies one buffer after
    // the input.
    const Float64 n = Float64(nextCycle_ + 1) * frames;
    info.inputSampleTime = n - frames;
    info.outputSampleTime = n;
    info.hostTime = due;

    if (inCh > 0) cycleInput(info, input_.data());
    std::fill(mix_.begin(), mix_.end(), 0.0f);
    // Clients are skipped, but the input was still fetched above, so the source moves on with the
    // cycle count.
    if (missed) {
        missedCycles_.fetch_add(1, std::memory_order_relaxed);
    } else {
        tInsideCycle = true;
        for (ClientEntry* e : running_) {
            float* out = outCh > 0 ? clientOutput_.data() : nullptr;
            // Cleared for each client, so that one writing only part of its buffer does not repeat
            // the previous client's samples.
            if (out) std::fill(clientOutput_.begin(), clientOutput_.end(), 0.0f);
            const bool ready = e->client->ioCycle(info, inCh > 0 ? input_.data() : nullptr, out);
            if (!out) continue;
            if (!ready) {
                outputLate_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            for (size_t i = 0; i < mix_.size(); ++i) mix_[i] += clientOutput_[i];
        }
        tInsideCycle = false;
    }
    if (outCh > 0) cycleOutput(info, mix_.data());
    cycles_.fetch_add(1, std::memory_order_relaxed);
    ++nextCycle_;
}

}  // namespace vesk::audiohost
