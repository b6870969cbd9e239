// The audio engine against scripted devices: device choice, rate negotiation, start failures,
// stop, monitor mode, the capture conversions and readings, all without threads.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../dsp/TestSignals.h"
#include "AllocationCounter.h"
#include "CaptureConversion.h"
#include "FakeAudioBackend.h"
#include "VeskAudioEngine.h"

namespace vesk::test {
namespace {

// Sets only identity and direction. Rates, buffer size, hog status and failure flags keep the
// FakeDevice defaults until a test changes them.
FakeDevice device(const std::string& uid, const std::string& name, bool input = true)
{
    FakeDevice d;
    d.uid = uid;
    d.name = name;
    d.input = input;
    return d;
}

// With this option the tests call rateWatchStep and reportUnderflows themselves, so the number of
// checks between two assertions is exact.
VeskAudioEngine::Options noThreads()
{
    return VeskAudioEngine::Options{false};
}

TEST(CaptureConversion, EveryLayoutBecomesInterleavedStereo)
{
    struct Case {
        const char* name;
        std::vector<std::vector<float>> buffers;
        std::vector<std::uint32_t> channels;
        std::uint32_t capacity;
        std::vector<float> expected;
    };
    // The frame count comes from the smallest limit. Eight samples in four channels are two
    // frames, of which samples 1, 2 and 5, 6 survive; three left and two right planar samples also
    // give two frames; five mono frames with a capacity of 2 are cut to two.
    const std::vector<Case> cases = {
        {"mono", {{1, 2, 3}}, {1}, 100, {1, 1, 2, 2, 3, 3}},
        {"zero channels as mono", {{1, 2}}, {0}, 100, {1, 1, 2, 2}},
        {"interleaved stereo", {{1, -1, 2, -2}}, {2}, 100, {1, -1, 2, -2}},
        {"four channels keep the first two", {{1, 2, 3, 4, 5, 6, 7, 8}}, {4}, 100, {1, 2, 5, 6}},
        {"planar", {{1, 2, 3}, {-1, -2, -3}}, {1, 1}, 100, {1, -1, 2, -2, 3, -3}},
        {"planar, shorter right buffer", {{1, 2, 3}, {-1, -2}}, {1, 1}, 100, {1, -1, 2, -2}},
        {"three planar buffers use two", {{1, 2}, {3, 4}, {5, 6}}, {1, 1, 1}, 100, {1, 3, 2, 4}},
        {"block above the capacity", {{1, 2, 3, 4, 5}}, {1}, 2, {1, 1, 2, 2}},
    };
    // Each case is copied because AudioBuffer takes a non-const data pointer, which the elements
    // of a const vector could not give.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // AudioBufferList already holds one AudioBuffer and the others follow it in memory, so a
        // list with several buffers needs storage larger than the struct. This sum leaves room for
        // one more than is used.
        std::vector<std::byte> storage(sizeof(AudioBufferList) + c.buffers.size() * sizeof(AudioBuffer));
        auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
        list->mNumberBuffers = static_cast<UInt32>(c.buffers.size());
        for (std::size_t b = 0; b < c.buffers.size(); ++b)
            list->mBuffers[b] = {c.channels[b], static_cast<UInt32>(c.buffers[b].size() * 4), c.buffers[b].data()};
        // Filled with 99, a value no case expects, so a sample that the conversion counts but does
        // not write shows up in the comparison.
        std::vector<float> out(2 * c.capacity, 99.0f);
        const auto frames = ConvertCaptureBlock(list, out.data(), c.capacity);
        // Must stop the test on a mismatch: the next line builds a range from frames, which could
        // run past the end of out if the count were too large.
        ASSERT_EQ(frames * 2, c.expected.size());
        EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + frames * 2), c.expected);
    }
    AudioBufferList empty{};
    float out[2];
    EXPECT_EQ(ConvertCaptureBlock(&empty, out, 1), 0u);
    EXPECT_EQ(ConvertCaptureBlock(nullptr, out, 1), 0u);
}

TEST(VeskAudioEngine, ChoosesTheInputDevice)
{
    struct Case {
        const char* name;
        std::vector<FakeDevice> devices;
        std::string defaultInputUid;
        std::string inputUid;
        std::string expectedUid;  // empty: start fails
    };
    const auto builtIn = device("BuiltInMicrophoneDevice", "MacBook Microphone");
    const auto usb = device("SimUSB:Other:0", "Other USB Mic");
    const auto vesk = device("SimUSB:VESK:0", "VESK Tarsel K4");
    const auto vm = device("VeskVirtualMic:0", "Vesk Virtual Mic");
    const auto speaker = device("Speaker:0", "VESK Speaker", false);
    // The order of the rules is what these rows fix. An explicit UID beats a name match, and an
    // unknown one fails instead of falling back to another microphone. Without a UID come the name
    // match, the default input, then the first real input. A virtual microphone is not accepted as
    // input even when named or set as default; the built-in one replaces it, or the start fails if
    // no real input exists.
    const std::vector<Case> cases = {
        {"named UID", {usb, vesk}, "", "SimUSB:Other:0", "SimUSB:Other:0"},
        {"unknown UID", {usb, vesk}, "", "Nope", ""},
        {"named virtual mic falls back to built-in", {usb, builtIn, vm}, "", "VeskVirtualMic:0", "BuiltInMicrophoneDevice"},
        {"by name, skipping outputs and virtual mics", {speaker, vm, usb, vesk}, "", "", "SimUSB:VESK:0"},
        {"name match is case-insensitive", {usb, device("X:1", "my TARSEL K4 mic")}, "", "", "X:1"},
        {"default input without a name match", {builtIn, usb}, "SimUSB:Other:0", "", "SimUSB:Other:0"},
        {"virtual default falls back to built-in", {usb, builtIn, vm}, "VeskVirtualMic:0", "", "BuiltInMicrophoneDevice"},
        {"no default: first real input", {speaker, usb}, "", "", "SimUSB:Other:0"},
        {"only virtual and outputs", {vm, speaker}, "VeskVirtualMic:0", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioBackend backend;
        for (const auto& d : c.devices)
            backend.add(d);
        if (!c.defaultInputUid.empty())
            backend.defaultInput = backend.deviceForUid(c.defaultInputUid);
        // Keep the engine declared after the backend. Locals are destroyed in reverse order, so
        // the engine goes while the backend it was given still exists.
        VeskAudioEngine engine(nullptr, backend, noThreads());
        const bool started = engine.start("", c.inputUid);
        EXPECT_EQ(started, !c.expectedUid.empty());
        if (started) {
            const AudioObjectID chosen = backend.deviceForUid(c.expectedUid);
            // A true result from start is not enough: the callback must run on the expected
            // device, and that same device must be the one taken in hog mode.
            EXPECT_NE(backend.startedProc(chosen), nullptr);
            EXPECT_EQ(backend.byUid(c.expectedUid).hogOwner, 4242);
        }
    }
}

TEST(VeskAudioEngine, NegotiatesTheHighestRateUpTo192k)
{
    struct Case {
        const char* name;
        std::vector<AudioValueRange> rates;
        double nominal;
        int lagReads;
        double expected;
        std::size_t pauses;
    };
    // A range counts by its maximum only: 8000 to 384000 is passed over although it contains
    // 192000, which leaves 48000. A new rate is polled with a pause between reads, so five late
    // reads cost five pauses. With a lag of -1 the rate is never reported, and after 100 pauses of
    // 20 ms, two seconds in all, the engine goes on at the old rate. If the device gives neither a
    // list nor a current rate, 48000 is used.
    const std::vector<Case> cases = {
        {"largest maximum at most 192k", {{44100, 44100}, {48000, 48000}, {8000, 384000}}, 44100, 0, 48000, 0},
        {"a range's maximum", {{8000, 96000}}, 48000, 0, 96000, 0},
        {"no list: current rate", {}, 44100, 0, 44100, 0},
        {"nothing qualifies: current rate", {{384000, 384000}}, 44100, 0, 44100, 0},
        {"rate reported late", {{48000, 48000}, {96000, 96000}}, 48000, 5, 96000, 5},
        {"rate never reported: old rate", {{48000, 48000}, {96000, 96000}}, 48000, -1, 48000, 100},
        {"no rate at all", {}, 0, 0, 48000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioBackend backend;
        auto mic = device("SimUSB:VESK:0", "VESK Tarsel K4");
        mic.rates = c.rates;
        mic.nominal = c.nominal;
        mic.rateLagReads = c.lagReads;
        backend.add(mic);
        VeskAudioEngine engine(nullptr, backend, noThreads());
        ASSERT_TRUE(engine.start("", ""));
        EXPECT_EQ(engine.sampleRate(), c.expected);
        // The backend records pauses instead of the test measuring time, so the polling limit can
        // be checked exactly.
        EXPECT_EQ(backend.pauses.size(), c.pauses);
        for (const auto pause : backend.pauses)
            EXPECT_EQ(pause, std::chrono::milliseconds(20));
    }
}

TEST(VeskAudioEngine, MonitorModeWithoutAnOutputDevice)
{
    FakeAudioBackend backend;
    auto mic = device("SimUSB:VESK:0", "VESK Tarsel K4");
    mic.bufferFrames = 480;
    const AudioObjectID micId = backend.add(mic).id;
    VeskAudioEngine engine(nullptr, backend, noThreads());
    // A missing output does not fail the start; only the input callback is created, which is why
    // procCount is 1 below.
    ASSERT_TRUE(engine.start("VeskVirtualMic:0", ""));  // unknown output: monitor mode
    EXPECT_FALSE(engine.hasOutputDevice());
    EXPECT_EQ(backend.procCount(), 1u);

    std::vector<float> block(480, 0.25f);
    // The largest sample is negative, so the reading of 0.75 shows that peaks are taken from
    // absolute values.
    block[7] = -0.75f;
    auto list = monoInput(block);
    ASSERT_TRUE(backend.cycle(micId, &list, nullptr));
    EXPECT_EQ(engine.inputCallbacks(), 1u);
    EXPECT_FLOAT_EQ(engine.takeInputPeak(), 0.75f);
    EXPECT_FLOAT_EQ(engine.takeOutputPeak(), 0.75f);  // the chain is empty
    // Taking a peak also resets it, so a second take without a new block between them gives zero.
    EXPECT_EQ(engine.takeInputPeak(), 0.0f);
    // Nothing would drain the ring in monitor mode, so the processed block must not be left in it.
    EXPECT_EQ(engine.ringFill(), 0u);
    EXPECT_GE(engine.processingTimeUs(), 0.0);
    // 480 frames at 48 kHz are 10 ms. With no output device there is no second buffer to add.
    EXPECT_DOUBLE_EQ(engine.processDelayMs(), 10.0);  // the input buffer alone
}

TEST(VeskAudioEngine, FailedStartsLeaveNothingRunning)
{
    struct Case {
        const char* name;
        bool failCreateIn, failCreateOut, failStartIn, failStartOut;
    };
    // One failure per case, in the order input create, output create, input start, output start.
    // The later the failure, the more has to be undone: when the output start fails, both
    // callbacks exist and the input has been asked to run.
    for (const Case c : {Case{"input create", true, false, false, false}, Case{"output create", false, true, false, false},
                         Case{"input start", false, false, true, false}, Case{"output start", false, false, false, true}}) {
        SCOPED_TRACE(c.name);
        FakeAudioBackend backend;
        auto mic = device("SimUSB:VESK:0", "VESK Tarsel K4");
        mic.failCreate = c.failCreateIn;
        mic.failStart = c.failStartIn;
        const AudioObjectID micId = backend.add(mic).id;
        auto vm = device("VeskVirtualMic:0", "Vesk Virtual Mic");
        vm.failCreate = c.failCreateOut;
        vm.failStart = c.failStartOut;
        backend.add(vm);
        VeskAudioEngine engine(nullptr, backend, noThreads());
        EXPECT_FALSE(engine.start("VeskVirtualMic:0", ""));
        EXPECT_FALSE(engine.running());
        // Checked before stop is called, so the failed start itself must have removed the
        // callbacks it created.
        EXPECT_EQ(backend.procCount(), 0u);
        // Stopping after a failed start must be harmless, and the microphone must end up without a
        // hog owner, or other programs would stay locked out of it.
        engine.stop();
        EXPECT_EQ(backend.find(micId)->hogOwner, -1);  // released
    }
}

TEST(VeskAudioEngine, StartsOnceStopsTwiceAndReleasesHogMode)
{
    FakeAudioBackend backend;
    auto mic = device("SimUSB:VESK:0", "VESK Tarsel K4");
    mic.hogStatus = kAudioDevicePermissionsError;  // refused: audio runs all the same
    const AudioObjectID micId = backend.add(mic).id;
    auto vm = device("VeskVirtualMic:0", "Vesk Virtual Mic");
    vm.bufferFrames = 512;
    vm.rates = {{44100, 44100}, {48000, 48000}};
    vm.nominal = 44100;
    const AudioObjectID vmId = backend.add(vm).id;

    VeskAudioEngine engine(nullptr, backend, noThreads());
    ASSERT_TRUE(engine.start("VeskVirtualMic:0", ""));
    // A second start returns true without doing the work again: the callback count stays at two,
    // and the single entry in rateSets shows that the output rate was set once.
    EXPECT_TRUE(engine.start("VeskVirtualMic:0", ""));  // already running
    EXPECT_EQ(backend.procCount(), 2u);
    EXPECT_EQ(backend.find(vmId)->rateSets, std::vector<double>{48000});  // the output follows the input
    EXPECT_EQ(engine.outputRate(), 48000);
    // No device cycle has run yet, so nothing has been put into the ring.
    EXPECT_EQ(engine.ringFill(), 0u);
    // Both buffers: 512 + 512 frames at 48 kHz.
    EXPECT_NEAR(engine.processDelayMs(), 2 * 512 / 48.0, 1e-9);

    backend.find(micId)->hogStatus = kAudioHardwareNoError;
    engine.stop();
    // The second stop must change nothing; the checks below hold for the state after both calls.
    engine.stop();
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(backend.procCount(), 0u);
    EXPECT_EQ(backend.find(micId)->hogOwner, -1);
}

TEST(VeskAudioEngine, InputRateDriftIsReportedOnce)
{
    FakeAudioBackend backend;
    const AudioObjectID micId = backend.add(device("SimUSB:VESK:0", "VESK Tarsel K4")).id;
    backend.add(device("VeskVirtualMic:0", "Vesk Virtual Mic"));
    VeskAudioEngine engine(nullptr, backend, noThreads());
    ASSERT_TRUE(engine.start("VeskVirtualMic:0", ""));
    // Changes the device rate behind the engine's back, as another program could do while audio is
    // running.
    backend.find(micId)->nominal = 44100;
    // Capture begins after the start, so that anything printed while starting stays out of the
    // exact comparison below.
    testing::internal::CaptureStdout();
    engine.rateWatchStep();
    // The rate is still wrong at this second step, yet the text must appear once: a steady drift
    // must not fill the log on each check.
    engine.rateWatchStep();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[engine][警告] 真麦率 44100 Hz ≠ 引擎 m_sampleRate 48000 Hz（hog 可能失效/被改），会致延迟堆积，"
              "建议重启引擎重新协商率。\n");
    EXPECT_EQ(engine.sampleRate(), 48000);  // the engine keeps its rate
}

// Every time playback runs dry is counted, and the main loop's report names the new ones once.
TEST(VeskAudioEngine, UnderflowsAreCountedAndReportedOnce)
{
    FakeAudioBackend backend;
    const AudioObjectID micId = backend.add(device("SimUSB:VESK:0", "VESK Tarsel K4")).id;
    const AudioObjectID vmId = backend.add(device("VeskVirtualMic:0", "Vesk Virtual Mic")).id;
    VeskAudioEngine engine(nullptr, backend, noThreads());
    ASSERT_TRUE(engine.start("VeskVirtualMic:0", ""));
    std::vector<float> in(512, 0.1f);
    // 512 stereo frames, interleaved, so twice as many floats as the mono input block.
    std::vector<float> out(1024);
    auto inList = monoInput(in);
    auto outList = stereoOutput(out);
    // Enough input to prime, then output cycles until the ring runs dry.
    auto runDry = [&](int times) {
        for (int i = 0; i < times; ++i) {
            // The count is read before each pass and the output loop stops as soon as it moves, so
            // one pass adds exactly one underflow. The limit of 100 cycles ends the loop if none
            // is counted, and the assertions then fail instead of the test hanging.
            const auto before = engine.underflows();
            for (int k = 0; k < 4; ++k)
                backend.cycle(micId, &inList, nullptr);
            for (int k = 0; k < 100 && engine.underflows() == before; ++k)
                backend.cycle(vmId, nullptr, &outList);
        }
    };

    testing::internal::CaptureStdout();
    // With no underflow so far this must print nothing, and neither must the second of the two
    // calls after the first run.
    engine.reportUnderflows();  // nothing yet
    runDry(1);
    const auto first = engine.underflows();
    ASSERT_EQ(first, 1u);
    engine.reportUnderflows();
    engine.reportUnderflows();
    runDry(2);
    ASSERT_EQ(engine.underflows(), first + 2);
    // The report gives the difference since the last one and then the total: two new underflows
    // after one already reported read as 2 and 3.
    engine.reportUnderflows();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[engine] 回放欠载 1 次（累计 1）：虚拟麦克风补了静音，已重新预充\n"
              "[engine] 回放欠载 2 次（累计 3）：虚拟麦克风补了静音，已重新预充\n");
}

// Both audio steps, in every state of playback, without a heap allocation.
TEST(VeskAudioEngine, AudioStepsDoNotAllocate)
{
    // Without this check a build in which allocations cannot be counted would pass with a count of
    // zero and prove nothing.
    ASSERT_TRUE(allocationCountingAvailable());
    FakeAudioBackend backend;
    const AudioObjectID micId = backend.add(device("SimUSB:VESK:0", "VESK Tarsel K4")).id;
    const AudioObjectID vmId = backend.add(device("VeskVirtualMic:0", "Vesk Virtual Mic")).id;
    VeskAudioEngine engine(nullptr, backend, noThreads());
    ASSERT_TRUE(engine.start("VeskVirtualMic:0", ""));
    std::vector<float> in(512, 0.1f);
    std::vector<float> out(1024);
    auto inList = monoInput(in);
    auto outList = stereoOutput(out);

    // Opened after the engine, vectors and buffer lists are built, since those may allocate; from
    // here on only the audio steps run.
    AllocationScope scope;
    // The output runs on all 400 turns and once more on every third, 134 extra times, so it asks
    // for 534 blocks where the input brings 400. The ring therefore has to run dry and prime again
    // within the counted stretch.
    for (int i = 0; i < 400; ++i) {
        backend.cycle(micId, &inList, nullptr);
        backend.cycle(vmId, nullptr, &outList);
        if (i % 3 == 0)
            backend.cycle(vmId, nullptr, &outList);  // an output running faster underflows
    }
    EXPECT_EQ(scope.count(), 0u);
    // Shows that the underflow path was really reached while allocations were being counted.
    EXPECT_GT(engine.underflows(), 0u);
}

// A microphone that reports one channel runs the chain once, in mono; what the virtual microphone
// plays is, bit for bit, what the two-channel chain makes of it (a microphone that says nothing
// of its channels, or reports two, runs that one). No allocation on either audio step.
TEST(VeskAudioEngine, OneChannelMicrophoneRunsTheChainOnceWithTheSameOutput)
{
    const std::string config = R"({"rnnoise":{"enable":1},"eq_chain":{"enable":1},"noise_gate":{"enable":1},)"
                               R"("compressor":{"enable":1},"limiter":{"enable":1}})";
    const auto voice = mix(speechLike(48000, 48000, 0.4), pinkNoise(48000, 0.02, 3));
    struct Case {
        std::uint32_t reported;
        std::uint32_t source;
    };
    std::vector<std::vector<float>> played;
    // The unreported case runs first and is the reference for the other two. All three get the
    // same mono block from monoInput; only the reported channel count differs.
    for (const Case c : {Case{0, 2}, Case{2, 2}, Case{1, 1}}) {
        SCOPED_TRACE(c.reported);
        FakeAudioBackend backend;
        auto mic = device("SimUSB:VESK:0", "VESK Tarsel K4");
        mic.inputChannels = c.reported;
        const AudioObjectID micId = backend.add(mic).id;
        const AudioObjectID vmId = backend.add(device("VeskVirtualMic:0", "Vesk Virtual Mic")).id;
        VeskAudioEngine engine(nullptr, backend, noThreads());
        ASSERT_TRUE(engine.start("VeskVirtualMic:0", ""));
        // The engine's own channel count stays at two in all cases, and only the source count
        // follows the microphone. Code that sizes output buffers must use the first, not the
        // second.
        EXPECT_EQ(engine.channels(), 2u);
        EXPECT_EQ(engine.sourceChannels(), c.source);
        // Done after the start, when sourceChannels reflects the microphone, and before the
        // allocation scope, because building the chain may allocate.
        ASSERT_TRUE(engine.chainHost().configure(config, 48000, 2, static_cast<int>(engine.sourceChannels())));
        std::vector<float> in(512), out(1024);
        auto inList = monoInput(in);
        auto outList = stereoOutput(out);
        std::vector<float> output;
        // Reserved for the whole voice in stereo, so that the inserts in the loop do not allocate
        // and spoil the count taken there.
        output.reserve(voice.size() * 2);
        AllocationScope scope;
        for (std::size_t k = 0; k + 1 < voice.size() / 512; ++k) {
            // Overwrites the samples in place, because inList points at this buffer. Resizing or
            // replacing the vector would leave the list with a dangling pointer.
            std::copy_n(voice.begin() + static_cast<std::ptrdiff_t>(k * 512), 512, in.begin());
            backend.cycle(micId, &inList, nullptr);
            backend.cycle(vmId, nullptr, &outList);
            output.insert(output.end(), out.begin(), out.end());
        }
        EXPECT_EQ(scope.count(), 0u);
        played.push_back(std::move(output));
    }
    // Three silent outputs would also be equal, so the reference must first be shown to carry
    // sound.
    EXPECT_GT(rms(played[0], 0, played[0].size()), 0.01);
    // Exact equality on purpose: a tolerance would hide a chain that treats one channel
    // differently from two.
    EXPECT_EQ(played[1], played[0]);
    EXPECT_EQ(played[2], played[0]);
}


// Held from before the start, the output carries silence whatever the capture holds; after the
// release it stays silent for the settling time, fades in over its length and then plays in full.
// An engine never held plays from its first block. No allocation on either audio step.
TEST(VeskAudioEngine, AHeldOutputIsSilentThenSettlesAndFadesIn)
{
    for (const bool held : {true, false}) {
        FakeAudioBackend backend;
        const AudioObjectID micId = backend.add(device("SimUSB:VESK:0", "VESK Tarsel K4")).id;
        const AudioObjectID vmId = backend.add(device("VeskVirtualMic:0", "Vesk Virtual Mic")).id;
        VeskAudioEngine engine(nullptr, backend, noThreads());
        // Must come before start, so that no block can be played ahead of the hold.
        if (held)
            engine.holdOutput();
        ASSERT_TRUE(engine.start("VeskVirtualMic:0", ""));
        std::vector<float> in(512, 0.1f);
        std::vector<float> out(1024);
        auto inList = monoInput(in);
        auto outList = stereoOutput(out);
        // One block in, one block out, then the output peak, which is reset by the take. Each call
        // therefore reports its own block only.
        const auto block = [&] {
            backend.cycle(micId, &inList, nullptr);
            backend.cycle(vmId, nullptr, &outList);
            return engine.takeOutputPeak();
        };

        AllocationScope scope;
        float heldPeak = 0.0f;
        // The maximum over all 50 blocks is kept, so a single audible block breaks the silence
        // check. For the engine never held, the same maximum must be the input level of 0.1.
        for (int i = 0; i < 50; ++i)
            heldPeak = std::max(heldPeak, block());
        // Called for the engine that was never held as well, where it must not leave the output
        // muted.
        engine.releaseOutput();
        // Integer division drops the part block at the end, in which the fade may already begin. A
        // settling time of 100 ms at 48 kHz, for example, would be 4800 frames: 9 whole blocks,
        // with 192 frames left out of the silence check.
        const auto settleBlocks = static_cast<int>(engine.sampleRate() * VeskAudioEngine::kSettleMs / 1000.0) / 512;
        float settlingPeak = 0.0f;
        for (int i = 0; i < settleBlocks; ++i)
            settlingPeak = std::max(settlingPeak, block());
        float laterPeak = 0.0f;
        // Each turn overwrites the value, so only the last of the 20 blocks is judged. The ones
        // before it, about 200 ms at 48 kHz, give the fade time to finish.
        for (int i = 0; i < 20; ++i)
            laterPeak = block();
        EXPECT_EQ(scope.count(), 0u);

        if (held) {
            EXPECT_EQ(heldPeak, 0.0f);
            EXPECT_EQ(settlingPeak, 0.0f) << "heard before the chain settled";
        } else {
            EXPECT_NEAR(heldPeak, 0.1f, 1e-6f);
        }
        EXPECT_NEAR(laterPeak, 0.1f, 1e-6f) << (held ? "held" : "never held");
        EXPECT_FALSE(engine.outputHeld());
    }
}

}  // namespace
}  // namespace vesk::test
