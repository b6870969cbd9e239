#include "SupervisorFixture.h"

namespace vesk::test {
namespace {

constexpr const char* kMic = "SimUSB:Test:0";
constexpr const char* kHeadset = "SimUSB:Headset:0";
constexpr const char* kVirtualMic = "VeskVirtualMic:0";

// The engine (stand-in) runs on the microphone; the audio devices are scripted.
class DefaultInputSwitchingTest : public SupervisorFixture {
protected:
    void SetUp() override {
        SupervisorFixture::SetUp();
        devices->add(kMic);
        devices->add(kHeadset);
        devices->defaultInput = kHeadset;
        setMode("run");
    }
    void startEngine() {
        makeSupervisor();
        onMain([&] { supervisor->prepareMicrophoneAccess(); });
        reportInput(kMic);
        ASSERT_GT(enginePid(), 0);
    }
    void established() {
        onMain([&] { supervisor->scheduleApplyDefaultInput(0); });
    }
    std::optional<std::string> defaultInput() {
        std::lock_guard lock(devices->mutex);
        return devices->defaultInput;
    }
    bool applied() { return onMain([&] { return supervisor->defaultInputApplied(); }); }
};

TEST_F(DefaultInputSwitchingTest, RetriesEveryThreeSecondsUntilTheVirtualMicrophoneAppears) {
    startEngine();
    established();
    advance(1999ms);
    EXPECT_EQ(devices->lookupsOf(kVirtualMic), 0) << "the first attempt waits 2.0 s";
    advance(1ms);   // 2 s: not there
    advance(3s);    // 5 s
    advance(3s);    // 8 s
    EXPECT_EQ(devices->lookupsOf(kVirtualMic), 3);
    EXPECT_FALSE(applied());
    devices->add(kVirtualMic);  // shows up at 10 s
    advance(2s);
    EXPECT_EQ(defaultInput(), kHeadset);
    advance(1s);    // 11 s
    EXPECT_TRUE(applied());
    EXPECT_EQ(defaultInput(), kVirtualMic);
    EXPECT_EQ(defaults->stringForKey("VeskPrevDefaultInput"), kHeadset);
    EXPECT_EQ(onMain([&] { return supervisor->savedDefaultInputUID(); }), kHeadset);
    EXPECT_TRUE(logs->contains("已把系统默认输入设为虚拟麦；原默认为 SimUSB:Headset:0"));

    // The input goes away: planned stop, then the previous default comes back and is forgotten.
    reportInput(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return enginePid() == 0; }));
    EXPECT_EQ(defaultInput(), kHeadset);
    EXPECT_FALSE(applied());
    EXPECT_FALSE(defaults->objectExists("VeskPrevDefaultInput"));
    EXPECT_TRUE(logs->contains("已还原系统默认输入: SimUSB:Headset:0"));
}

TEST_F(DefaultInputSwitchingTest, GivesUpAfterTwentyOneAttempts) {
    startEngine();
    established();
    advance(2s);
    for (int i = 1; i < 30; ++i) advance(3s);
    EXPECT_EQ(devices->lookupsOf(kVirtualMic), 21);
    EXPECT_FALSE(applied());
}

TEST_F(DefaultInputSwitchingTest, SwitchingTurnedOffSchedulesNothing) {
    defaults->setBool("VeskAutoSetDefaultInput", false);
    devices->add(kVirtualMic);
    startEngine();
    established();
    advance(100s);
    EXPECT_EQ(devices->lookupsOf(kVirtualMic), 0);
    EXPECT_EQ(defaultInput(), kHeadset);
}

TEST_F(DefaultInputSwitchingTest, NoAttemptWithoutAnEngineOnTheDesiredInput) {
    // An engine that outlives SIGTERM until the kill, and has set that up before it is asked to
    // stop: one that ended at once could be replaced on the new input before the attempt, which
    // then rightly applies.
    setMode("ignore-term");
    devices->add(kVirtualMic);
    startEngine();
    ASSERT_FALSE(report(enginePid()).empty());
    established();
    reportInput(kHeadset);  // planned stop under way when the attempt fires
    advance(2s);
    EXPECT_FALSE(applied());
    EXPECT_EQ(devices->lookupsOf(kVirtualMic), 0);
    advance(60s);
    EXPECT_EQ(devices->lookupsOf(kVirtualMic), 0) << "the chain ends; the next session starts a new one";
}

// Cases where the switch saves nothing or restore must leave the default alone.
TEST_F(DefaultInputSwitchingTest, SavesAndRestoresOnlyWhatItChanged) {
    struct Case {
        const char* name;
        std::optional<std::string> defaultBefore;
        std::optional<std::string> userChoosesDuringRun;  // a default picked while the engine ran
        bool savedDeviceUnplugged;
        std::optional<std::string> savedExpected;
        std::optional<std::string> defaultAfterRestore;
        const char* logLine;
        // A restore that could not be made keeps the remembered default for a later run.
        bool keptForLater;
    };
    const std::vector<Case> cases {
        {"already the virtual microphone", kVirtualMic, std::nullopt, false, std::nullopt, kVirtualMic, nullptr, false},
        {"no default before", std::nullopt, std::nullopt, false, std::nullopt, kVirtualMic, "原默认为 ?", false},
        {"user picked a headset meanwhile", kMic, kHeadset, false, kMic, kHeadset, nullptr, false},
        {"saved device unplugged", kHeadset, std::nullopt, true, kHeadset, kVirtualMic, nullptr, true},
    };
    devices->add(kVirtualMic);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (supervisor) onMain([&] { supervisor->beginTermination(); supervisor->stopEngineForTermination(); });
        devices->defaultInput = c.defaultBefore;
        startEngine();
        established();
        advance(2s);
        EXPECT_TRUE(applied());
        EXPECT_EQ(defaults->stringForKey("VeskPrevDefaultInput"), c.savedExpected);
        if (c.logLine) {
            EXPECT_TRUE(logs->contains(c.logLine));
        }
        if (c.userChoosesDuringRun) devices->defaultInput = c.userChoosesDuringRun;
        if (c.savedDeviceUnplugged) {
            std::lock_guard lock(devices->mutex);
            devices->present[1] = "SimUSB:Gone:0";
        }
        onMain([&] { supervisor->restoreDefaultInput(); });
        EXPECT_EQ(defaultInput(), c.defaultAfterRestore);
        const auto kept = c.keptForLater ? c.savedExpected : std::nullopt;
        EXPECT_EQ(defaults->stringForKey("VeskPrevDefaultInput"), kept);
        EXPECT_EQ(onMain([&] { return supervisor->savedDefaultInputUID(); }), kept);
        if (c.savedDeviceUnplugged) {
            {
                std::lock_guard lock(devices->mutex);
                devices->present[1] = kHeadset;
            }
            // Back, it is put back by the next restore and forgotten then.
            onMain([&] { supervisor->restoreDefaultInput(); });
            EXPECT_EQ(defaultInput(), c.savedExpected);
            EXPECT_FALSE(defaults->objectExists("VeskPrevDefaultInput"));
        }
    }
}

TEST_F(DefaultInputSwitchingTest, NextLaunchRestoresWhatACrashLeftSwitched) {
    devices->add(kVirtualMic);
    devices->defaultInput = kVirtualMic;
    defaults->setString("VeskPrevDefaultInput", kMic);
    // A fresh launch: the defaults file as the crashed run left it.
    defaults = std::make_shared<app::UserDefaults>(dir / "config" / "defaults.json");
    makeSupervisor();
    onMain([&] { supervisor->prepareMicrophoneAccess(); });  // resolved at once, no input yet
    EXPECT_EQ(defaultInput(), kMic);
    EXPECT_FALSE(defaults->objectExists("VeskPrevDefaultInput"));
    EXPECT_EQ(enginePid(), 0);
}

}  // namespace
}  // namespace vesk::test
