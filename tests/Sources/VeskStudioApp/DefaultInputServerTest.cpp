// The default input switched through the HAL client library on a real audio server that
// publishes the simulated microphones and the virtual microphone.
#include "AudioServerFixture.h"
#include "SupervisorFixture.h"

namespace vesk::test {
namespace {

// The supervisor runs on a serial queue with a manual clock, so its delays are stepped by hand,
// while device lookups and the switch itself go through the real server.
class DefaultInputServerTest : public AudioServerFixture {
protected:
    void SetUp() override {
        AudioServerFixture::SetUp();
        agent::Log::setSystemLogSink(logs);
        defaults = std::make_shared<app::UserDefaults>(dir / "config" / "defaults.json");
        std::ofstream(dir / "engine.sock.mode") << "run";
    }
    void TearDown() override {
        // Null when a test stopped before makeSupervisor(). The first test has already ended its
        // supervisor, so both calls below run a second time there.
        if (supervisor) {
            queue->sync([&] {
                supervisor->beginTermination();
                supervisor->stopEngineForTermination();
            });
        }
        // The supervisor goes first, then the log sink is detached, and the audio server that the
        // supervisor used is shut down last.
        supervisor.reset();
        agent::Log::setSystemLogSink(nullptr);
        AudioServerFixture::TearDown();
    }
    void makeSupervisor() {
        app::EngineSupervisor::Configuration c;
        c.mainQueue = queue;
        c.delegate = delegate;
        c.defaults = defaults;  // devices: the system's, through the HAL client
        c.engineSocket = (dir / "engine.sock").string();
        c.engineBinFromEnvironment = VESK_TEST_ENGINE_STAND_IN;
        c.micTestRawRoot = dir / "data";
        c.micTestCacheRoot = dir / "cache";
        c.logDir = dir / "log";
        supervisor = app::EngineSupervisor::create(std::move(c));
    }
    void advance(std::chrono::nanoseconds by) {
        clock->advance(by);
        // An empty task on the serial queue acts as a barrier: work the clock has just made due
        // finishes before the caller checks its effect.
        queue->sync([] {});
    }
    pid_t enginePid() {
        // Read on the queue that owns the supervisor's state; 0 means there is no engine process.
        return queue->sync([&] { return supervisor->engineProcess() ? supervisor->engineProcess()->processIdentifier() : 0; });
    }

    // Must stay above queue, whose initialiser uses it.
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    std::shared_ptr<dispatch::DispatchQueue> queue = dispatch::DispatchQueue::makeSerial("test.main", clock);
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
    std::shared_ptr<app::UserDefaults> defaults;
    std::shared_ptr<app::EngineSupervisor> supervisor;
};

TEST_F(DefaultInputServerTest, VirtualMicrophoneBecomesTheDefaultInputAndThePreviousOneComesBack) {
    const AudioObjectID mic = deviceForUID(kMicUID);
    const AudioObjectID virtualMic = deviceForUID(kVirtualMicUID);
    ASSERT_NE(mic, 0u);
    ASSERT_NE(virtualMic, 0u);
    // The restore at the end only proves something if the microphone is the default at the start.
    ASSERT_EQ(app::CoreAudioDefaultInput::currentDefaultInputUID(), kMicUID);
    EXPECT_EQ(app::CoreAudioDefaultInput::findDevice(kVirtualMicUID), virtualMic);
    EXPECT_EQ(app::CoreAudioDefaultInput::findDevice("NoSuch:0"), std::nullopt);

    makeSupervisor();
    queue->sync([&] {
        supervisor->prepareMicrophoneAccess();
        supervisor->handlePhysicalInputChanged(inputDevice(kMicUID, "VESK Tarsel K4"));
    });
    ASSERT_GT(enginePid(), 0);
    // The first attempt is due after 2.0 s: 1900 ms must change nothing, and 100 ms more must
    // switch.
    queue->sync([&] { supervisor->scheduleApplyDefaultInput(0); });
    advance(std::chrono::milliseconds(1900));
    EXPECT_EQ(defaultInput(), mic) << "switched before 2.0 s";
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(defaultInput(), virtualMic);
    EXPECT_EQ(defaults->stringForKey("VeskPrevDefaultInput"), kMicUID);
    // The file holds it too, for the next launch after a crash.
    EXPECT_EQ(app::UserDefaults(dir / "config" / "defaults.json").stringForKey("VeskPrevDefaultInput"), kMicUID);

    // Quitting puts the previous default back.
    queue->sync([&] {
        supervisor->beginTermination();
        supervisor->stopEngineForTermination();
        supervisor->restoreDefaultInput();
    });
    EXPECT_EQ(defaultInput(), mic);
    // The remembered UID is dropped once restored, so a later launch has nothing to put back.
    EXPECT_FALSE(defaults->objectExists("VeskPrevDefaultInput"));
    EXPECT_TRUE(logs->contains(std::string("已还原系统默认输入: ") + kMicUID));
}

TEST_F(DefaultInputServerTest, NextLaunchRestoresTheDefaultACrashLeftOnTheVirtualMicrophone) {
    const AudioObjectID headset = deviceForUID(kHeadsetUID);
    // The state after a crash is built by hand: the virtual microphone is the default and the
    // saved UID is still stored. No engine is needed.
    ASSERT_TRUE(app::CoreAudioDefaultInput::setDefaultInputDevice(*app::CoreAudioDefaultInput::findDevice(kVirtualMicUID)));
    // The headset is not the default the server starts with, so finding it afterwards shows that
    // the stored UID was used.
    defaults->setString("VeskPrevDefaultInput", kHeadsetUID);
    makeSupervisor();
    // The restore happens inside this call, before an input is reported and without moving the
    // clock.
    queue->sync([&] { supervisor->prepareMicrophoneAccess(); });
    EXPECT_EQ(defaultInput(), headset);
    EXPECT_FALSE(defaults->objectExists("VeskPrevDefaultInput"));
}

}  // namespace
}  // namespace vesk::test
