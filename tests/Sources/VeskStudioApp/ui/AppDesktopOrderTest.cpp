// VeskStudio started and stopped in the orders a desktop uses, headless, with the real programs: a
// second launch (with and without a session bus, two racing, one after an instance quit, one beside
// a stopped copy), a second writer of the stores from another session, the audio server coming up
// after the application and going away again, a hung engine, an engine killed while the output is
// trimmed, and a quit while the server is already gone.
#include "AppRunSupport.h"
#include "CoreAudioDefaultInput.h"
#include "EngineSupervisor.h"
#include "UserDefaults.h"

#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::app::CoreAudioDefaultInput;
using vesk::test::ChildProcess;
using vesk::test::eventually;
using vesk::test::app::Desktop;
using vesk::test::app::kVirtualMicUid;

namespace {

constexpr const char* kMicUid = "SimUSB:Desk:0";
constexpr const char* kInterfaceLine = "VeskStudio interface: ";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

bool defaultInputIs(const std::string& uid) {
    return CoreAudioDefaultInput::currentDefaultInputUID() == std::optional<std::string>(uid);
}

// One engine for the desktop, and it stays one.
void expectOneEngine(const Desktop& desktop, const std::string& label) {
    EXPECT_TRUE(eventually([&] { return desktop.engines().size() == 1; }, 60s)) << label;
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(desktop.engines().size(), 1u) << label;
}

// The server and the application running with one engine on the microphone, its output heard at
// `before` dBFS, then trimmed by 20 dB through the interface and heard so.
class TrimmedRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(runTrimmed(desktop, app, before));
        trimmed = before - 20;
        engine = desktop.engines().front();
    }
    static void runTrimmed(Desktop& desktop, std::unique_ptr<ChildProcess>& app, double& before);

    Desktop desktop{kMicUid};
    std::unique_ptr<ChildProcess> app;
    double before = 0;
    double trimmed = 0;
    pid_t engine = 0;
};

void TrimmedRun::runTrimmed(Desktop& desktop, std::unique_ptr<ChildProcess>& app, double& before) {
    ASSERT_TRUE(desktop.startServer());
    app = desktop.launch("app");
    ASSERT_TRUE(app->waitForOutput(kInterfaceLine, 60s)) << app->output();
    ASSERT_TRUE(eventually([] { return defaultInputIs(kVirtualMicUid); }, 60s));
    ASSERT_TRUE(eventually([&] { return desktop.engines().size() == 1; }, 60s));
    std::optional<double> level;
    ASSERT_TRUE(eventually(
        [&] {
            level = vesk::test::app::virtualMicLevel(desktop.dir / "before");
            return level && *level > -40;
        },
        30s));
    before = *level;
    ASSERT_TRUE(desktop.setOutputTrim(-20));
    ASSERT_TRUE(eventually(
        [&] {
            level = vesk::test::app::virtualMicLevel(desktop.dir / "trimmed");
            return level && std::abs(*level - (before - 20)) < 3;
        },
        30s))
        << "the trim is not heard: " << level.value_or(-999) << " dBFS";
}

}  // namespace

// Launches on a desktop with a session bus, and on one without (the lock file alone).
class Launches : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            ASSERT_TRUE(desktop.startBus());
        }
        ASSERT_TRUE(desktop.startServer());
    }
    Desktop desktop{kMicUid};
    const std::string label = GetParam() ? "session bus" : "lock file only";
};
INSTANTIATE_TEST_SUITE_P(AppDesktopOrder, Launches, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SessionBus" : "LockFileOnly"; });

// A later launch hands over to the running one and ends with 0, saying where it runs; the running
// one prints its interface again. With a session bus the hand-over goes through the bus name,
// without one through the lock file in the runtime folder.
TEST_P(Launches, ASecondLaunchHandsOverToTheFirst) {
    auto first = desktop.launch("first");
    ASSERT_TRUE(first->waitForOutput(kInterfaceLine, 60s)) << label << first->output();
    expectOneEngine(desktop, label);

    auto second = desktop.launch("second");
    EXPECT_EQ(second->wait(60s), 0) << label << second->output();
    EXPECT_NE(second->output().find("already running (pid " + std::to_string(first->pid()) + ")"), std::string::npos)
        << label << second->output();
    const auto endpoint = desktop.endpoint();
    ASSERT_TRUE(endpoint) << label;
    EXPECT_NE(second->output().find(endpoint->token()), std::string::npos) << "the interface address: " << second->output();
    EXPECT_TRUE(eventually([&] { return occurrences(first->output(), kInterfaceLine) == 2; }, 20s))
        << label << " the first did not print its interface again: " << first->output();
    EXPECT_EQ(endpoint->pid(), first->pid()) << label;
    expectOneEngine(desktop, label);
    EXPECT_TRUE(first->running()) << label;

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(30s), 0) << label << first->output();
    EXPECT_TRUE(defaultInputIs(kMicUid)) << label;
}

// Two launches within 10 ms of each other: one runs, the other hands over.
TEST_P(Launches, TwoRacingLaunchesGiveOneInstance) {
    const auto start = std::chrono::steady_clock::now();
    auto a = desktop.launch("a");
    auto b = desktop.launch("b");
    const double gap = secondsSince(start);
    // Usually well under 10 ms; a loaded machine may spawn slower, and the two still race as long as
    // both start long before either has claimed the instance (which takes hundreds of ms).
    EXPECT_LT(gap, 0.050) << label << ": the launches were " << gap * 1000 << " ms apart";
    ASSERT_TRUE(eventually([&] { return !a->running() || !b->running(); }, 60s)) << label;
    auto& ended = a->running() ? b : a;
    auto& runs = a->running() ? a : b;
    EXPECT_EQ(ended->wait(1s), 0) << label << ended->output();
    EXPECT_TRUE(runs->waitForOutput(kInterfaceLine, 60s)) << label << runs->output();
    expectOneEngine(desktop, label);
    EXPECT_TRUE(runs->running()) << label;
    std::printf("[figure] %s: launches %.2f ms apart, one instance\n", label.c_str(), gap * 1000);
    runs->signal(SIGTERM);
    EXPECT_EQ(runs->wait(30s), 0) << label;
}

// The lock file keeps the pid and address of an instance that has quit. A launches and quits; B
// runs on the same bus with another runtime folder (no XDG_RUNTIME_DIR: its lock file is
// elsewhere); C hands over to B through the bus and names B, never A.
TEST(AppDesktopOrder, ASecondLaunchNamesTheRunningInstanceNotOneThatQuit) {
    Desktop desktop(kMicUid);
    ASSERT_TRUE(desktop.startBus());
    ASSERT_TRUE(desktop.startServer());
    auto a = desktop.launch("a");
    ASSERT_TRUE(a->waitForOutput(kInterfaceLine, 60s)) << a->output();
    const auto aEndpoint = desktop.endpoint();
    ASSERT_TRUE(aEndpoint);
    a->signal(SIGTERM);
    ASSERT_EQ(a->wait(30s), 0) << a->output();

    auto b = desktop.launch("b", {"--headless"}, {"XDG_RUNTIME_DIR="});
    ASSERT_TRUE(b->waitForOutput(kInterfaceLine, 60s)) << b->output();
    const auto bEndpoint = desktop.endpoint();
    ASSERT_TRUE(bEndpoint && bEndpoint->pid() == b->pid());

    auto c = desktop.launch("c");
    ASSERT_EQ(c->wait(60s), 0) << c->output();
    const std::string said = c->output();
    EXPECT_NE(said.find("already running (pid " + std::to_string(b->pid()) + ")"), std::string::npos) << said;
    EXPECT_EQ(said.find("(pid " + std::to_string(a->pid()) + ")"), std::string::npos) << said;
    EXPECT_EQ(said.find(aEndpoint->token()), std::string::npos) << "A's address: " << said;
    // B's address, or none: its lock file is not in C's runtime folder.
    if (said.find("its interface: ") != std::string::npos) {
        EXPECT_NE(said.find(bEndpoint->token()), std::string::npos) << said;
    }
    EXPECT_TRUE(eventually([&] { return occurrences(b->output(), kInterfaceLine) == 2; }, 20s)) << b->output();
    b->signal(SIGTERM);
    EXPECT_EQ(b->wait(30s), 0) << b->output();
}

// A running copy that is stopped (SIGSTOP) holds the bus name and answers nothing. A later launch
// waits a bounded time, says that the running copy did not answer (never that it was asked to
// show itself), starts no copy of its own and ends with an error; the first, continued, runs on.
TEST(AppDesktopOrder, ALaunchBesideAFrozenCopySaysItDidNotAnswerAndStartsNone) {
    Desktop desktop(kMicUid);
    ASSERT_TRUE(desktop.startBus());
    ASSERT_TRUE(desktop.startServer());
    auto first = desktop.launch("first");
    ASSERT_TRUE(first->waitForOutput(kInterfaceLine, 60s)) << first->output();
    expectOneEngine(desktop, "before");

    first->signal(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    auto second = desktop.launch("second");
    const int status = second->wait(60s);
    const double waited = secondsSince(start);
    first->signal(SIGCONT);
    const std::string said = second->output();
    EXPECT_EQ(status, 1) << said;
    EXPECT_LT(waited, 12.0) << said;
    EXPECT_NE(said.find("already running (pid " + std::to_string(first->pid()) + ") but did not answer"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("asked to show itself"), std::string::npos) << said;
    EXPECT_EQ(said.find(kInterfaceLine), std::string::npos) << "a second copy: " << said;
    std::printf("[figure] the launch beside a stopped copy ended after %.1f s\n", waited);

    expectOneEngine(desktop, "after");
    EXPECT_TRUE(first->running());
    EXPECT_EQ(desktop.endpoint()->pid(), first->pid());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(30s), 0) << first->output();
}

// A launch in another session (its own runtime folder, no bus in common) cannot hand over; it
// still never writes the stores another instance writes, and ends with an error.
TEST(AppDesktopOrder, TheStoresHaveOneWriter) {
    Desktop desktop(kMicUid);
    ASSERT_TRUE(desktop.startServer());
    auto first = desktop.launch("first");
    ASSERT_TRUE(first->waitForOutput(kInterfaceLine, 60s)) << first->output();
    fs::create_directories(desktop.dir / "run2");
    fs::permissions(desktop.dir / "run2", fs::perms::owner_all);
    auto other = desktop.launch("other-session", {"--headless"}, {"XDG_RUNTIME_DIR=" + (desktop.dir / "run2").string()});
    EXPECT_EQ(other->wait(60s), 1) << other->output();
    EXPECT_NE(other->output().find("in use by VeskStudio (pid " + std::to_string(first->pid()) + ")"), std::string::npos)
        << other->output();
    expectOneEngine(desktop, "a second session");
    EXPECT_EQ(desktop.endpoint()->pid(), first->pid());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(30s), 0);
}

// Login starts the application before the audio server: the engine runs on the microphone within
// 3 s of the server's start; and again when the server is stopped and started later.
TEST(AppDesktopOrder, TheAudioServerMayStartAfterTheApplication) {
    Desktop desktop(kMicUid);
    auto app = desktop.launch("app");
    ASSERT_TRUE(app->waitForOutput(kInterfaceLine, 60s)) << app->output();
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(desktop.engines().empty());

    for (int round = 1; round <= 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(desktop.startServer()) << "round " << round;
        // One take from the server's start on: when the microphone is first heard on the virtual one.
        std::optional<vesk::test::app::Recording> take;
        std::thread recorder(
            [&] { take = vesk::test::app::recordVirtualMic(desktop.dir / ("round" + std::to_string(round)), 8); });
        const double takeStarted = secondsSince(start);
        const bool running = eventually([&] { return desktop.engines().size() == 1; }, 30s);
        const double after = secondsSince(start);
        recorder.join();
        ASSERT_TRUE(running) << "round " << round << ": no engine after the server started";
        ASSERT_TRUE(take) << "round " << round;
        std::optional<double> heard;
        const std::size_t block = static_cast<std::size_t>(take->rate / 100);
        for (std::size_t at = 0; at + block <= take->frames() && !heard; at += block) {
            if (take->level(at, at + block) > -50) heard = takeStarted + double(at) / take->rate;
        }
        std::printf("[figure] round %d: engine running %.2f s after the server was started; the microphone heard on the "
                    "virtual microphone %.2f s after it\n",
                    round, after, heard.value_or(-1));
        EXPECT_LT(after, 3.0) << "round " << round;
        EXPECT_TRUE(heard) << "round " << round << ": the virtual microphone stays silent";
        EXPECT_TRUE(eventually([] { return defaultInputIs(kVirtualMicUid); }, 30s)) << "round " << round;
        if (round == 1) {
            desktop.stopServer();
            std::this_thread::sleep_for(3s);
        }
    }
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->output();
}

// An engine that stops answering (SIGSTOP) is killed and replaced under the restart rules, and the
// new one gets the whole profile: the virtual microphone is back at the trimmed level.
TEST_F(TrimmedRun, AHungEngineIsReplacedWithTheProfile) {
    const pid_t hung = engine;
    const auto stopped = std::chrono::steady_clock::now();
    ::kill(hung, SIGSTOP);
    std::optional<double> replacedAfter;
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = desktop.engines();
            if (now.size() == 1 && now.front() != hung && !replacedAfter) replacedAfter = secondsSince(stopped);
            return replacedAfter.has_value();
        },
        30s, 20ms))
        << "the stopped engine was never replaced";
    std::optional<double> level;
    double heardAfter = 0;
    ASSERT_TRUE(eventually(
        [&] {
            heardAfter = secondsSince(stopped);
            level = vesk::test::app::virtualMicLevel(desktop.dir / "after");
            return level && std::abs(*level - trimmed) < 3;
        },
        30s))
        << "the new engine plays at " << level.value_or(-999) << " dBFS, the profile gives " << trimmed;
    std::printf("[figure] engine stopped: replaced after %.2f s; the trimmed profile heard from a take started %.2f s "
                "after the stop\n",
                *replacedAfter, heardAfter);
    EXPECT_LT(*replacedAfter, 10.0);
    EXPECT_LT(heardAfter, 10.0);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->output();
}

// An engine killed while the output is trimmed by 20 dB: its successor is silent until it holds
// the profile, so no 10 ms block of the virtual microphone is louder than the trimmed level, and
// the successor plays at that level.
TEST_F(TrimmedRun, ARestartedEngineIsNeverHeardWithoutTheProfile) {
    const pid_t first = engine;
    std::optional<vesk::test::app::Recording> take;
    std::thread recorder([&] { take = vesk::test::app::recordVirtualMic(desktop.dir / "restart", 10); });
    std::this_thread::sleep_for(1500ms);
    ::kill(first, SIGKILL);
    recorder.join();
    ASSERT_TRUE(take);
    const auto engines = desktop.engines();
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_NE(engines.front(), first);

    const std::size_t block = static_cast<std::size_t>(take->rate / 100);
    double loudest = -200;
    std::size_t loudestAt = 0;
    for (std::size_t at = 0; at + block <= take->frames(); at += block) {
        if (const double level = take->level(at, at + block); level > loudest) {
            loudest = level;
            loudestAt = at;
        }
    }
    const double tail = take->level(take->frames() - static_cast<std::size_t>(take->rate), take->frames());
    std::printf("[figure] untrimmed %.1f dBFS, trimmed %.1f dBFS; across the restart the loudest 10 ms block is %.1f dBFS "
                "(at %.2f s), the last second %.1f dBFS\n",
                before, trimmed, loudest, double(loudestAt) / take->rate, tail);
    EXPECT_LT(loudest, trimmed + 3) << "a block at " << double(loudestAt) / take->rate << " s is louder than the profile allows";
    EXPECT_LT(std::abs(tail - trimmed), 3) << "the new engine did not play the profile within the take";
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->output();
}

// Quitting after the audio server went away cannot put the previous default input back: it is
// remembered, and put back by the next run's quit.
TEST(AppDesktopOrder, ThePreviousDefaultInputIsKeptUntilItIsPutBack) {
    Desktop desktop(kMicUid);
    ASSERT_TRUE(desktop.startServer());
    ASSERT_TRUE(defaultInputIs(kMicUid));
    const fs::path defaultsFile = desktop.dir / "config" / "VeskStudio" / "defaults.json";
    const auto remembered = [&] {
        return vesk::app::UserDefaults(defaultsFile).stringForKey(vesk::app::EngineSupervisor::kPrevDefaultInputKey);
    };
    {
        auto app = desktop.launch("first-run");
        ASSERT_TRUE(app->waitForOutput(kInterfaceLine, 60s)) << app->output();
        ASSERT_TRUE(eventually([] { return defaultInputIs(kVirtualMicUid); }, 60s));
        desktop.stopServer(SIGKILL);
        app->signal(SIGTERM);
        EXPECT_EQ(app->wait(30s), 0) << app->output();
        EXPECT_EQ(remembered(), std::optional<std::string>(kMicUid)) << "the previous default was forgotten";
    }
    ASSERT_TRUE(desktop.startServer());
    {
        auto app = desktop.launch("second-run");
        ASSERT_TRUE(app->waitForOutput(kInterfaceLine, 60s)) << app->output();
        ASSERT_TRUE(eventually([&] { return desktop.engines().size() == 1; }, 60s));
        ASSERT_TRUE(eventually([] { return defaultInputIs(kVirtualMicUid); }, 60s));
        std::this_thread::sleep_for(3s);  // past the first default-input switch
        app->signal(SIGTERM);
        EXPECT_EQ(app->wait(30s), 0) << app->output();
    }
    EXPECT_TRUE(defaultInputIs(kMicUid)) << "the default input was not put back";
    EXPECT_EQ(remembered(), std::nullopt);
}
