// A host core on a manual clock with the build's plug-in folder, and I/O clients that record what
// the cycle hands them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "TestPaths.h"
#include "audiohost/AudioHost.h"

namespace vesk::test {

using namespace vesk::audiohost;

// Gives the host tests a real AudioHost on a clock that moves only when a test moves it, so cycle
// times can be checked to the nanosecond. HostTest builds the host, and its helpers go through the
// host's own property calls. A test starts a RecordingClient on a device, calls step() once per
// cycle, then reads what the client gathered. Change notices collect in a locked list that
// countNotices() searches. The host keeps a pointer to the fixture's clock and a callback into the
// fixture, so it must be destroyed before them.
inline std::filesystem::path pluginFolder() { return binaryDir() / "plugins"; }

inline AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {s, scope, kAudioObjectPropertyElementMain};
}

// Records every cycle; output frames come from `produce` (zeros when unset).
class RecordingClient : public IOClient {
public:
    std::vector<CycleInfo> cycles;
    // Cycles lie end to end: with 512 frames of two channels, cycle j starts at index j * 1024. A
    // cycle without input adds nothing, which would shift that sum.
    std::vector<float> input;  // every input frame received, interleaved
    std::function<void(const CycleInfo&, float*)> produce;
    // Returned from every cycle. When false, the host counts the output as late and leaves it out
    // of the mix, although `produce` has still filled it.
    bool ready = true;

    // Takes no lock, so read the vectors on the thread that runs the cycles or after that thread
    // has ended. The vectors also allocate as they grow, which makes this client unfit for
    // counting the cycle's own allocations.
    bool ioCycle(const CycleInfo& cycle, const float* in, float* out) noexcept override {
        cycles.push_back(cycle);
        if (in) input.insert(input.end(), in, in + size_t(cycle.frames) * cycle.inputChannels);
        if (out && produce) produce(cycle, out);
        return ready;
    }
};

class HostTest : public ::testing::Test {
protected:
    // A failed creation is recorded as a test failure but still returned as null, so callers that
    // go on to use the host should assert on it first.
    std::unique_ptr<AudioHost> makeHost(std::optional<HostConfig> config = std::nullopt, bool withPlugIns = true,
                                        std::optional<std::string> defaultInput = std::nullopt) {
        HostOptions o;
        o.clock = &clock;
        o.pluginFolder = withPlugIns ? pluginFolder() : std::filesystem::path();
        o.stateFolder = state.path();
        o.config = std::move(config);
        o.initialDefaultInputUID = std::move(defaultInput);
        // May be called on whichever thread makes the change, so the list is locked here and in
        // countNotices().
        o.propertiesChanged = [this](AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& a) {
            std::lock_guard lock(noticeMutex);
            for (const auto& x : a) notices.emplace_back(object, x.mSelector);
        };
        std::string error;
        auto host = AudioHost::create(std::move(o), error);
        EXPECT_TRUE(host) << error;
        if (host) {
            EXPECT_TRUE(host->plugInLoadErrors().empty());
        }
        return host;
    }

    UInt32 u32(AudioHost& h, AudioObjectID obj, AudioObjectPropertySelector sel,
               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        // The start value is neither 0 nor 1, so a call that reports success without writing
        // cannot pass for a flag.
        UInt32 v = 0xDEADBEEF, size = 0;
        EXPECT_EQ(h.getPropertyData(obj, addr(sel, scope), 0, nullptr, sizeof v, size, &v), 0);
        return v;
    }
    Float64 rate(AudioHost& h, AudioObjectID dev) {
        Float64 r = 0;
        UInt32 size = 0;
        EXPECT_EQ(h.getPropertyData(dev, addr(kAudioDevicePropertyNominalSampleRate), 0, nullptr, 8, size, &r), 0);
        return r;
    }
    OSStatus setRate(AudioHost& h, AudioObjectID dev, Float64 r, ClientContext who = {}) {
        return h.setPropertyData(dev, addr(kAudioDevicePropertyNominalSampleRate), 0, nullptr, 8, &r, who);
    }
    std::string text(AudioHost& h, AudioObjectID obj, AudioObjectPropertySelector sel) {
        CFStringRef s = nullptr;
        UInt32 size = 0;
        EXPECT_EQ(h.getPropertyData(obj, addr(sel), 0, nullptr, sizeof s, size, &s), 0);
        if (!s) return "<null>";
        // The pointer leads into the CFString's own storage, so the text must be copied before the
        // release below.
        std::string out = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
        CFRelease(s);
        return out;
    }
    std::vector<AudioObjectID> ids(AudioHost& h, AudioObjectID obj, AudioObjectPropertySelector sel,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        UInt32 size = 0;
        EXPECT_EQ(h.getPropertyDataSize(obj, addr(sel, scope), 0, nullptr, size), 0);
        // The spare slot keeps data() pointing at real storage when the list is empty. The host is
        // still told the exact size: three ids mean 12 bytes, four slots here, and a resize back
        // to three.
        std::vector<AudioObjectID> out(size / 4 + 1);
        UInt32 got = 0;
        EXPECT_EQ(h.getPropertyData(obj, addr(sel, scope), 0, nullptr, size, got, out.data()), 0);
        out.resize(got / 4);
        return out;
    }
    AudioObjectID translate(AudioHost& h, const char* uid) {
        CFStringRef q = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
        // An unknown uid is answered with 0, so the start value differs from it: a 0 seen by the
        // caller was written by the host.
        AudioObjectID id = 99;
        UInt32 size = 0;
        EXPECT_EQ(h.getPropertyData(kAudioObjectSystemObject, addr(kAudioHardwarePropertyTranslateUIDToDevice),
                                    sizeof q, &q, 4, size, &id),
                  0);
        CFRelease(q);
        return id;
    }
    // Advances the clock to the device's next cycle and runs exactly what is due then.
    DeviceCycle::Result step(AudioHost& h, AudioObjectID dev) {
        auto* cycle = h.deviceCycle(dev);
        // This call runs cycles as well as looking. If one is already due it runs at the present
        // time and the clock stays put; if none is scheduled, as on a stopped device, the result
        // comes back with no cycles run.
        auto peek = cycle->runDueCycles(clock.now());
        if (peek.cyclesRun > 0 || !peek.nextDueHostTime) return peek;
        // Set to the exact due time, so no cycle counts as missed: 512 frames at 48000 Hz fall due
        // 10,666,667 ns after the start, rounded up.
        clock.set(*peek.nextDueHostTime);
        return cycle->runDueCycles(clock.now());
    }
    size_t countNotices(AudioObjectID obj, AudioObjectPropertySelector sel) {
        std::lock_guard lock(noticeMutex);
        // Counts repeats since the fixture began or the test last cleared the list; one device
        // attached and then detached gives two for the device list.
        return size_t(std::count(notices.begin(), notices.end(), std::pair{obj, sel}));
    }

    ManualClock clock;
    TempDir state{"vesk-host"};
    std::mutex noticeMutex;
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> notices;
};

inline SimulatedDeviceConfig micConfig(const std::string& uid, SourceConfig source = {}) {
    SimulatedDeviceConfig c;
    c.uid = uid;
    c.name = uid + " name";
    // Ranges whose ends meet: exactly these three rates, nothing between them.
    c.sampleRateRanges = {{44100, 44100}, {48000, 48000}, {96000, 96000}};
    c.source = source;
    return c;
}

inline SimulatedDeviceConfig sinkConfig(const std::string& uid) {
    // Starts from the microphone's settings, so a sink shares its three rates and its naming.
    SimulatedDeviceConfig c = micConfig(uid);
    c.kind = SimulatedDeviceConfig::Kind::Sink;
    c.channels = 2;
    return c;
}

}  // namespace vesk::test
