// Shared fixture of the driver tests: the plug-in's driver reference, a recording host and a host
// clock that only moves when the test moves it.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <atomic>
#include <string>
#include <vector>

#include "VeskVirtualMic.h"

namespace vesk::test {

// The driver takes its time from one function pointer plus a context pointer, so the constructor
// installs this object and the destructor puts nulls back before its address goes stale.
class FakeHostClock {
public:
    FakeHostClock() { VeskHostTime_SetSource(&FakeHostClock::read, this); }
    ~FakeHostClock() { VeskHostTime_SetSource(nullptr, nullptr); }
    void set(uint64_t t) { now_.store(t); }
    void advance(uint64_t dt) { now_.fetch_add(dt); }
    uint64_t now() const { return now_.load(); }

private:
    // Static because the source is a plain function pointer; the clock itself comes back through
    // the context argument.
    static uint64_t read(void* self) { return static_cast<FakeHostClock*>(self)->now_.load(); }
    // Atomic because the concurrency test advances it while other threads ask for time stamps. The
    // non-zero start tells a real anchor from an output left at 0.
    std::atomic<uint64_t> now_{1'000'000'000};
};

struct RecordingHost {
    AudioServerPlugInHostInterface table{};
    // Appended without a lock, so only one thread at a time may cause requests.
    std::vector<std::pair<AudioObjectID, UInt64>> requests;

    RecordingHost() {
        // A lambda without captures converts to the C callback; it finds its object through the
        // host pointer alone.
        table.RequestDeviceConfigurationChange = [](AudioServerPlugInHostRef host, AudioObjectID device,
                                                    UInt64 action, void* info) -> OSStatus {
            auto* self = reinterpret_cast<RecordingHost*>(const_cast<AudioServerPlugInHostInterface*>(host));
            EXPECT_EQ(info, nullptr);
            self->requests.emplace_back(device, action);
            // Accepting a request changes nothing by itself: a test has to call
            // PerformDeviceConfigurationChange to play the host's part.
            return 0;
        };
    }
};
// The callback casts the table's address to the whole struct, which holds only while the table
// comes first.
static_assert(offsetof(RecordingHost, table) == 0);

inline AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {s, scope, kAudioObjectPropertyElementMain};
}

// The tests use fixed object ids: 1 the plug-in, 2 the box, 3 the device, 4 its input stream and 5
// its output stream.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ref = static_cast<AudioServerPlugInDriverRef>(VeskVirtualMic_Create(nullptr, kAudioServerPlugInTypeUUID));
        ASSERT_NE(ref, nullptr);
        drv = *ref;
        // Initialize resets rate, running count and ring, so a test does not inherit them from the
        // one before.
        ASSERT_EQ(drv->Initialize(ref, &host.table), 0);
    }

    OSStatus getSize(AudioObjectID obj, AudioObjectPropertyAddress a, UInt32& size) {
        return drv->GetPropertyDataSize(ref, obj, 0, &a, 0, nullptr, &size);
    }
    // Passing an inSize below sizeof(T) provokes the size refusals; outSize receives the byte
    // count the driver reports.
    template <typename T>
    OSStatus get(AudioObjectID obj, AudioObjectPropertyAddress a, T& value, UInt32 inSize = sizeof(T),
                 UInt32* outSize = nullptr) {
        UInt32 size = 0;
        OSStatus s = drv->GetPropertyData(ref, obj, 0, &a, 0, nullptr, inSize, &size, &value);
        if (outSize) *outSize = size;
        return s;
    }
    UInt32 u32(AudioObjectID obj, AudioObjectPropertySelector sel,
               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        UInt32 v = 0xDEADBEEF;
        EXPECT_EQ(get(obj, addr(sel, scope), v), 0);
        return v;
    }
    // The caller owns the returned string, so it is released once its text is copied.
    std::string text(AudioObjectID obj, AudioObjectPropertySelector sel) {
        CFStringRef s = nullptr;
        EXPECT_EQ(get(obj, addr(sel), s), 0);
        if (s == nullptr) return "<null>";
        std::string out = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
        CFRelease(s);
        return out;
    }
    Float64 rate() {
        Float64 r = 0;
        EXPECT_EQ(get(3, addr(kAudioDevicePropertyNominalSampleRate), r), 0);
        return r;
    }
    OSStatus setRate(Float64 r, UInt32 size = sizeof(Float64)) {
        auto a = addr(kAudioDevicePropertyNominalSampleRate);
        return drv->SetPropertyData(ref, 3, 0, &a, 0, nullptr, size, &r);
    }
    OSStatus zeroTimeStamp(Float64& sampleTime, UInt64& hostTime, UInt64& seed) {
        return drv->GetZeroTimeStamp(ref, 3, 0, &sampleTime, &hostTime, &seed);
    }
    OSStatus io(UInt32 op, Float64 sampleTime, std::vector<Float32>& frames) {
        AudioServerPlugInIOCycleInfo info{};
        info.mMainWorkTime.mSampleTime = sampleTime;
        info.mOutputTime.mSampleTime = sampleTime;
        info.mInputTime.mSampleTime = -1e9;  // never the one to use
        // Samples are interleaved stereo, so a vector of 1024 floats is 512 frames.
        return drv->DoIOOperation(ref, 3, op == kAudioServerPlugInIOOperationWriteMix ? 5 : 4, 0, op,
                                  UInt32(frames.size() / 2), &info, frames.data(), nullptr);
    }
    std::vector<Float32> read(Float64 t, size_t n) {
        // The filler 123 keeps a buffer the driver never wrote from passing as silence.
        std::vector<Float32> out(n * 2, 123.0f);
        EXPECT_EQ(io(kAudioServerPlugInIOOperationReadInput, t, out), 0);
        return out;
    }
    void write(Float64 t, std::vector<Float32> frames) {
        EXPECT_EQ(io(kAudioServerPlugInIOOperationWriteMix, t, frames), 0);
    }
    bool ringSilent() {
        // 65536 frames is one full lap of the ring, so each position is seen once.
        auto all = read(0, 65536);
        for (float v : all)
            if (v != 0.0f) return false;
        return true;
    }

    FakeHostClock clock;
    RecordingHost host;
    AudioServerPlugInDriverRef ref = nullptr;
    AudioServerPlugInDriverInterface* drv = nullptr;
};

}  // namespace vesk::test
