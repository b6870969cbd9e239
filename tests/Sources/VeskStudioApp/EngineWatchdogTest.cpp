// The supervisor's watch of a hung engine, as the application wires it: the engine's silence is
// what the agent's bridge client has heard on the engine's socket. The stand-in engine talks like
// the engine (meters 20 times a second); supervisor and bridge share the fixture's manual clock,
// so a stall of the agent is that clock jumping while none of the agent's threads ran.
#include "SupervisorFixture.h"

#include "ControlBridgeClient.h"

#include <atomic>
#include <condition_variable>
#include <csignal>

namespace vesk::test {
namespace {

constexpr const char* kMic = "SimUSB:Test:0";

// The process state letter of /proc/<pid>/stat ('T' once a stop has taken effect).
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Holds the thread that calls wait() until release().
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    bool waitHeld(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

class EngineWatchdogTest : public SupervisorFixture {
protected:
    void SetUp() override {
        SupervisorFixture::SetUp();
        devices->add(kMic);
        // The agent service's request time-out, ping interval and dead-after.
        bridge = agent::ControlBridgeClient::create((dir / "engine.sock").string(), 2.0, 5.0, 15.0, clock);
        auto c = configuration();
        c.engineQuietFor = [weak = std::weak_ptr(bridge)]() -> std::optional<app::EngineSupervisor::Duration> {
            auto bridge = weak.lock();
            if (!bridge) return std::nullopt;
            return bridge->quietFor();
        };
        makeSupervisor(std::move(c));
        onMain([&] { supervisor->prepareMicrophoneAccess(); });
        setMode("talk");
    }
    void TearDown() override {
        bridge->disconnect();
        SupervisorFixture::TearDown();
        bridge.reset();
    }

    // Starts the engine, connects the bridge and lets the engine be heard after its launch.
    pid_t startTalkingEngine() {
        reportInput(kMic);
        const pid_t pid = enginePid();
        if (pid <= 0 || report(pid).empty()) return 0;  // the report comes once it listens
        bridge->connect([&](const std::string&, const agent::JSONValue&) { events.fetch_add(1); }, nullptr, 0, 0.5);
        if (!waitUntil([&] { return bridge->state() == agent::ControlBridgeClient::State::established; })) return 0;
        advance(500ms);
        const long heard = events.load();
        if (!waitUntil([&] { return events.load() > heard + 1; })) return 0;
        return pid;
    }

    // N of the log's "引擎无响应 N ms"; -1 without it.
    long quietInKillReport() {
        const std::string prefix = "引擎无响应 ";
        std::lock_guard lock(logs->mutex);
        for (const auto& line : logs->lines)
            if (const auto at = line.find(prefix); at != std::string::npos)
                return std::stol(line.substr(at + prefix.size()));
        return -1;
    }

    std::shared_ptr<agent::ControlBridgeClient> bridge;
    std::atomic<long> events {0};
};

// The agent stopped for 5 s (a debugger, a frozen cgroup, swapping) and continued: its watchdog runs
// before the bridge's reader has taken what the engine sent meanwhile. Those messages wait on the
// socket, so the engine was not silent and stays.
TEST_F(EngineWatchdogTest, AfterAStallOfTheAgentAnEngineWhoseMessagesWaitIsNotKilled) {
    const pid_t pid = startTalkingEngine();
    ASSERT_GT(pid, 0);
    Gate reader;
    bridge->setOnBytesWaiting([&] { reader.wait(); });
    ASSERT_TRUE(reader.waitHeld(20s)) << "the engine sent nothing more";
    const long heardBefore = events.load();

    advance(5s);  // the stall: the watchdog's tick comes due and runs first
    advance(500ms);
    const bool judgedUnresponsive = logs->contains("引擎无响应");
    const pid_t engineAfterStall = enginePid();
    bridge->setOnBytesWaiting(nullptr);
    reader.release();
    ASSERT_FALSE(judgedUnresponsive) << "judged unresponsive while its messages waited";
    EXPECT_EQ(engineAfterStall, pid);
    EXPECT_TRUE(waitUntil([&] { return events.load() > heardBefore; })) << "what waited is handed over";
    for (int tick = 0; tick < 8; ++tick) {
        // The engine speaks in real time: each tick of the clock follows a message of its own.
        const long heard = events.load();
        ASSERT_TRUE(waitUntil([&] { return events.load() > heard; }));
        advance(500ms);
    }
    EXPECT_EQ(enginePid(), pid);
    EXPECT_EQ(onMain([&] { return supervisor->engineRestartCount(); }), 0);
    EXPECT_FALSE(logs->contains("引擎进程退出"));
}

// An engine that is itself stopped sends nothing: more than 3 s of its silence get it killed at the
// next tick, and the restart 1.5 s later replaces it, within 5 s of its last message.
TEST_F(EngineWatchdogTest, AStoppedEngineIsStillReplacedWithinFiveSeconds) {
    const pid_t pid = startTalkingEngine();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGSTOP);
    ASSERT_TRUE(waitUntil([&] { return processState(pid) == 'T'; }));
    // What it sent before the stop has been read once quiet time passes without a new arrival.
    ASSERT_TRUE(waitUntil([&] {
        advance(1ms);
        return bridge->quietFor() > 0ns;
    }));
    const auto stopped = clock->now();

    std::optional<std::chrono::milliseconds> killedAfter;
    std::optional<std::chrono::milliseconds> replacedAfter;
    for (int step = 0; step < 80 && !replacedAfter; ++step) {
        advance(100ms);
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - stopped);
        if (!killedAfter && logs->contains("引擎无响应 ")) killedAfter = after;
        if (killedAfter && !waitUntil([&] { return enginePid() != pid; }, 5s)) break;  // its exit is handled
        if (const pid_t now = enginePid(); now != 0 && now != pid) replacedAfter = after;
    }
    ASSERT_TRUE(killedAfter) << "the stopped engine was never killed";
    ASSERT_TRUE(replacedAfter) << "the stopped engine was never replaced";
    std::printf("[figure] engine stopped: killed after %lld ms (judged quiet %ld ms), replaced after %lld ms\n",
                static_cast<long long>(killedAfter->count()), quietInKillReport(),
                static_cast<long long>(replacedAfter->count()));
    // The silence it was judged by counts from its last message, a little before `stopped`.
    const long judgedQuietMs = quietInKillReport();
    EXPECT_GT(judgedQuietMs, 3000) << "killed before 3 s of silence";
    EXPECT_LE(judgedQuietMs, 3600) << "not killed at the first tick past 3 s";
    EXPECT_LE(*replacedAfter, 5000ms);
    EXPECT_TRUE(logs->contains("引擎进程退出 (status=9)"));
    EXPECT_EQ(onMain([&] { return supervisor->engineRestartCount(); }), 1);
}

}  // namespace
}  // namespace vesk::test
