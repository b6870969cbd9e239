// The device clock and the loopback ring, driven through the interface table with a fake host clock.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "AllocationCounter.h"
#include "DriverFixture.h"

namespace vesk::test {
namespace {

// 16384 frames at 48000 Hz in nanoseconds (the time base is 1/1).
constexpr Float64 kPeriodTicks = 16384.0 * 1e9 / 48000.0;

// Values rise per sample, not per frame, so swapped channels or a shift by one frame show up:
// ramp(2, 1) is 1, 2, 3, 4.
std::vector<Float32> ramp(size_t frames, float start) {
    std::vector<Float32> v(frames * 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = start + float(i);
    return v;
}

TEST_F(DriverTest, ZeroTimeStampsAdvanceOnePeriodPerCall) {
    const UInt64 t0 = clock.now();
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    Float64 st = -1;
    UInt64 ht = 0, seed = 0;
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    EXPECT_EQ(st, 0.0);
    EXPECT_EQ(ht, t0);
    EXPECT_EQ(seed, 1u);

    // Just before the period's host time nothing moves; at it, one period.
    clock.set(t0 + UInt64(kPeriodTicks) - 1);
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    EXPECT_EQ(st, 0.0);
    // A period lasts 341,333,333.33 ticks, truncated here to 341,333,333; the step must already
    // happen on that tick.
    clock.set(t0 + UInt64(kPeriodTicks));
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    EXPECT_EQ(st, 16384.0);
    EXPECT_EQ(ht, t0 + UInt64(kPeriodTicks));

    // Three more periods pass unseen: the host catches up one call at a time.
    clock.set(t0 + UInt64(4 * kPeriodTicks) + 10);
    // Four periods have passed and one was reported, so three calls step forward and the fourth
    // repeats 65536.
    const Float64 expected[] = {32768.0, 49152.0, 65536.0, 65536.0};
    for (Float64 e : expected) {
        ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
        EXPECT_EQ(st, e);
        EXPECT_EQ(seed, 1u);
    }
    // The host time comes from the unrounded period: 4 periods give 1,365,333,333 ticks, while
    // adding four truncated ones would give 1,365,333,332.
    EXPECT_EQ(ht, t0 + UInt64(4 * kPeriodTicks));
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

TEST_F(DriverTest, StartAndStopCount) {
    EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 0u);
    EXPECT_EQ(drv->StopIO(ref, 3, 0), 0);  // at 0 it stays 0
    EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 0u);
    ASSERT_EQ(drv->StartIO(ref, 3, 7), 0);
    write(0, ramp(16, 1.0f));
    const UInt64 anchor = clock.now();
    clock.advance(UInt64(kPeriodTicks) * 2);
    ASSERT_EQ(drv->StartIO(ref, 3, 8), 0);  // only counts: no clearing, no re-anchoring
    EXPECT_EQ(read(0, 16), ramp(16, 1.0f));
    Float64 st;
    UInt64 ht, seed;
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    // Two periods have passed, but a call reports one at a time; the second is left for the call
    // made after the stop.
    EXPECT_EQ(st, 16384.0);
    EXPECT_EQ(drv->StopIO(ref, 3, 7), 0);
    EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 1u);
    EXPECT_EQ(drv->StopIO(ref, 3, 8), 0);
    EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 0u);

    // Stopped: ring and clock stay; the next first start clears and re-anchors them.
    EXPECT_EQ(read(0, 16), ramp(16, 1.0f));
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    EXPECT_EQ(ht, anchor + UInt64(2 * kPeriodTicks));  // same anchor, one more period caught up
    ASSERT_EQ(drv->StartIO(ref, 3, 7), 0);
    // The count went from 0 to 1 again, so the ramp written before the stop must be gone.
    EXPECT_TRUE(ringSilent());
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    EXPECT_EQ(st, 0.0);
    EXPECT_EQ(ht, clock.now());
    ASSERT_EQ(drv->StopIO(ref, 3, 7), 0);
}

TEST_F(DriverTest, LoopbackIsBitExact) {
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    EXPECT_TRUE(ringSilent());  // before any WriteMix the input is silent
    // A fixed seed makes each run test the same bit patterns.
    std::mt19937 rng(7);
    for (UInt32 frames : {1u, 511u, 512u, 4096u}) {
        std::vector<Float32> data(frames * 2);
        for (auto& v : data) {
            UInt32 bits = rng();
            std::memcpy(&v, &bits, sizeof v);  // any bit pattern, NaNs included, must come back as is
        }
        // The blocks start at frames 1001, 1511, 1512 and 5096 and end before 65536, so wrapping
        // plays no part here.
        const Float64 t = 1000.0 + frames;
        write(t, data);
        auto back = read(t, frames);
        // Compared as bytes because a NaN is unequal to itself and -0.0 equals 0.0, so comparing
        // floats would both fail wrongly and miss changes.
        EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size() * sizeof(Float32)), 0) << frames;
        // Frames are copied over the ring, not mixed into it.
        write(t, data);
        back = read(t, frames);
        EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size() * sizeof(Float32)), 0) << frames;
    }
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

TEST_F(DriverTest, RingWrapsAtItsEnd) {
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    const auto data = ramp(10, 1.0f);
    // Ten frames from 65530 fill the last 6 positions and continue in the first 4, which splits
    // the data after 12 samples.
    write(65530, data);
    auto tail = read(65530, 6);
    auto head = read(0, 4);
    EXPECT_EQ(tail, std::vector<Float32>(data.begin(), data.begin() + 12));
    EXPECT_EQ(head, std::vector<Float32>(data.begin() + 12, data.end()));
    // One lap later the same ring positions answer.
    EXPECT_EQ(read(65530 + 65536, 10), data);
    // Fractional times truncate.
    EXPECT_EQ(read(65530.9, 10), data);
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

TEST_F(DriverTest, OddTimesAreHandledSafely) {
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    // A negative time wraps like any other: -3 is ring position 65533.
    const auto data = ramp(6, 1.0f);
    // The six frames take positions 65533 to 65535 and then 0 to 2, so this write also crosses the
    // end of the ring.
    write(-3.0, data);
    EXPECT_EQ(read(65533, 6), data);
    EXPECT_EQ(read(-3.0, 6), data);

    // Non-finite or absurd times count as missing: nothing is read or written.
    const Float64 bad[] = {std::numeric_limits<Float64>::quiet_NaN(), std::numeric_limits<Float64>::infinity(),
                           -std::numeric_limits<Float64>::infinity(), 1e300, -1e300};
    for (Float64 t : bad) {
        auto junk = ramp(6, 500.0f);
        // The call still reports success. The values from 500 up would show in the final read if a
        // write had landed on the earlier data.
        EXPECT_EQ(io(kAudioServerPlugInIOOperationWriteMix, t, junk), 0);
        std::vector<Float32> untouched(12, 9.0f);
        EXPECT_EQ(io(kAudioServerPlugInIOOperationReadInput, t, untouched), 0);
        // A skipped read leaves the caller's buffer as it was and does not fill it with silence.
        EXPECT_EQ(untouched, std::vector<Float32>(12, 9.0f));
    }
    EXPECT_EQ(read(65533, 6), data);
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

TEST_F(DriverTest, ReadInputUsesTheOutputTimeAndWriteMixTheMainWorkTime) {
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    auto data = ramp(8, 1.0f);
    AudioServerPlugInIOCycleInfo info{};
    // The three times differ, so a write that used the wrong one would land at frame 16 or 32 and
    // leave frame 800 silent.
    info.mMainWorkTime.mSampleTime = 800;
    info.mOutputTime.mSampleTime = 16;
    info.mInputTime.mSampleTime = 32;
    ASSERT_EQ(drv->DoIOOperation(ref, 3, 5, 0, kAudioServerPlugInIOOperationWriteMix, 8, &info, data.data(), nullptr), 0);
    EXPECT_EQ(read(800, 8), ramp(8, 1.0f));
    // Now the output time points at the data and the main work time at frame 0, which was never
    // written, so a read by the wrong time returns zeros.
    info.mOutputTime.mSampleTime = 800;
    info.mMainWorkTime.mSampleTime = 0;
    std::vector<Float32> out(16, 0.0f);
    ASSERT_EQ(drv->DoIOOperation(ref, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, 8, &info, out.data(), nullptr), 0);
    EXPECT_EQ(out, ramp(8, 1.0f));
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

TEST_F(DriverTest, OtherOperationsAndMissingBuffersDoNothing) {
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    Boolean willDo = false, inPlace = false;
    struct Case {
        UInt32 op;
        bool willDo;
    } cases[] = {{kAudioServerPlugInIOOperationReadInput, true},  {kAudioServerPlugInIOOperationWriteMix, true},
                 {kAudioServerPlugInIOOperationThread, false},     {kAudioServerPlugInIOOperationCycle, false},
                 {kAudioServerPlugInIOOperationConvertInput, false}, {kAudioServerPlugInIOOperationMixOutput, false},
                 {kAudioServerPlugInIOOperationProcessOutput, false}, {kAudioServerPlugInIOOperationConvertMix, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(drv->WillDoIOOperation(ref, 3, 0, c.op, &willDo, &inPlace), 0);
        EXPECT_EQ(bool(willDo), c.willDo);
        // In-place is reported as true even for operations the driver declines.
        EXPECT_TRUE(inPlace);
        // Both answers are optional: null pointers are accepted.
        EXPECT_EQ(drv->WillDoIOOperation(ref, 3, 0, c.op, nullptr, nullptr), 0);
        if (c.willDo) continue;
        auto buf = ramp(4, 1.0f);
        // A declined operation may still be called; it succeeds and changes neither the buffer nor
        // the ring.
        EXPECT_EQ(io(c.op, 0, buf), 0);
        EXPECT_EQ(buf, ramp(4, 1.0f));
    }
    EXPECT_TRUE(ringSilent());
    AudioServerPlugInIOCycleInfo info{};
    auto buf = ramp(4, 1.0f);
    // First the cycle info is missing, then the main buffer. Both calls succeed, and the ring
    // check below proves that nothing was stored.
    EXPECT_EQ(drv->DoIOOperation(ref, 3, 5, 0, kAudioServerPlugInIOOperationWriteMix, 4, nullptr, buf.data(), nullptr), 0);
    EXPECT_EQ(drv->DoIOOperation(ref, 3, 5, 0, kAudioServerPlugInIOOperationWriteMix, 4, &info, nullptr, nullptr), 0);
    EXPECT_TRUE(ringSilent());
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

TEST_F(DriverTest, IOPathAllocatesNothing) {
    // Without working counting the final zero would prove nothing, so the test fails at once.
    ASSERT_TRUE(allocationCountingAvailable());
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    std::vector<Float32> buf(512 * 2, 0.25f);
    AudioServerPlugInIOCycleInfo info{};
    Boolean a, b;
    // Counting starts here, after the buffer has made its own allocation; the loop holds only
    // driver calls and plain assignments.
    AllocationScope scope;
    for (int cycle = 0; cycle < 200; ++cycle) {
        // Each cycle writes 512 frames ahead of its read. The 200 cycles cover 102,400 frames, so
        // the wrap at 65536 is counted too.
        info.mMainWorkTime.mSampleTime = 512.0 * (cycle + 1);
        info.mOutputTime.mSampleTime = 512.0 * cycle;
        drv->WillDoIOOperation(ref, 3, 0, kAudioServerPlugInIOOperationReadInput, &a, &b);
        drv->DoIOOperation(ref, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, 512, &info, buf.data(), nullptr);
        drv->DoIOOperation(ref, 3, 5, 0, kAudioServerPlugInIOOperationWriteMix, 512, &info, buf.data(), nullptr);
    }
    EXPECT_EQ(scope.count(), 0u);
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

TEST_F(DriverTest, RateChangeWhileRunning) {
    // A running device keeps running through a rate change: new rate, silent ring, clock from 0.
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    write(0, ramp(512, 1.0f));
    clock.advance(UInt64(kPeriodTicks) + 1);
    Float64 st;
    UInt64 ht, seed;
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    ASSERT_EQ(st, 16384.0);

    // This only records a request; the test then performs it as the host would, passing back the
    // recorded device and action.
    ASSERT_EQ(setRate(96000), 0);
    ASSERT_EQ(host.requests.size(), 1u);
    ASSERT_EQ(drv->PerformDeviceConfigurationChange(ref, host.requests[0].first, host.requests[0].second, nullptr), 0);
    EXPECT_EQ(rate(), 96000.0);
    EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 1u);
    EXPECT_EQ(read(0, 512), std::vector<Float32>(1024, 0.0f));
    // The clock has not moved since the change, so reading it now gives the time the driver must
    // have anchored to.
    const UInt64 anchor = clock.now();
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    EXPECT_EQ(st, 0.0);
    EXPECT_EQ(ht, anchor);
    EXPECT_EQ(seed, 1u);  // the seed never changes
    // The period at 96000 Hz is 170,666,666 whole ticks, half of the one at 48000, so a driver
    // still using the old period would report 0.
    clock.advance(UInt64(16384.0 * 1e9 / 96000.0));
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    EXPECT_EQ(st, 16384.0);
    // Loopback works at the new rate straight away.
    write(100, ramp(32, 3.0f));
    EXPECT_EQ(read(100, 32), ramp(32, 3.0f));
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

TEST_F(DriverTest, InitializeStartsFreshAt48k) {
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    write(5, ramp(4, 1.0f));
    // The action value is the new rate itself, and no earlier request is needed.
    ASSERT_EQ(drv->PerformDeviceConfigurationChange(ref, 3, 192000, nullptr), 0);
    // No StopIO comes first: Initialize has to drop the running client along with the rate and the
    // audio.
    ASSERT_EQ(drv->Initialize(ref, &host.table), 0);
    EXPECT_EQ(rate(), 48000.0);
    EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 0u);
    EXPECT_TRUE(ringSilent());
}

}  // namespace
}  // namespace vesk::test
