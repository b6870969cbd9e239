#pragma once
#include "EngineSupervisor.h"
#include "Log.h"
#include "TestPaths.h"

#include "Clock.h"
#include "DispatchQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

using namespace std::chrono_literals;

// Records what the supervisor tells the application.
class RecordingDelegate final : public app::EngineSupervisorDelegate {
public:
    void setEngineLifecycleStatus(const std::string& status) override {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
    }
    void showEngineAlert(const app::EngineAlert& alert) override {
        std::lock_guard lock(mutex);
        alerts.push_back(alert);
    }
    std::string lastStatus() {
        std::lock_guard lock(mutex);
        return statuses.empty() ? std::string() : statuses.back();
    }
    std::vector<app::EngineAlert> alertList() {
        std::lock_guard lock(mutex);
        return alerts;
    }

    // Public like the lists it guards; a test that reads them directly has to hold it, but not
    // while calling a method above, since one thread cannot lock a std::mutex twice.
    std::mutex mutex;
    std::vector<std::string> statuses;
    std::vector<app::EngineAlert> alerts;
};

// Audio devices without an audio server: present UIDs and the default input.
class FakeDevices final : public app::DefaultInputDevices {
public:
    std::optional<AudioObjectID> findDevice(const std::string& uid) override {
        std::lock_guard lock(mutex);
        // Counted before the search, so a lookup of an absent device counts too.
        lookups[uid] += 1;
        // The id is 100 plus the position in present: the second device added gets 101. Taking an
        // entry out would renumber those behind it.
        for (std::size_t i = 0; i < present.size(); ++i)
            if (present[i] == uid) return static_cast<AudioObjectID>(100 + i);
        return std::nullopt;
    }
    std::optional<std::string> currentDefaultInputUID() override {
        std::lock_guard lock(mutex);
        return defaultInput;
    }
    bool setDefaultInputDevice(AudioObjectID device) override {
        std::lock_guard lock(mutex);
        // Undoes findDevice's numbering, 101 giving present[1]; at() throws for an id beyond the
        // list.
        defaultInput = present.at(device - 100);
        return true;
    }
    void add(const std::string& uid) {
        std::lock_guard lock(mutex);
        present.push_back(uid);
    }
    int lookupsOf(const std::string& uid) {
        std::lock_guard lock(mutex);
        return lookups[uid];
    }

    std::mutex mutex;
    std::vector<std::string> present;
    std::optional<std::string> defaultInput;
    std::map<std::string, int> lookups;
};

// Captures the agent's system-log entries (every log line goes there too).
class LogCapture final : public agent::SystemLogSink {
public:
    void write(Type, std::string_view text) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(text);
    }
    // Searches all lines kept so far by substring, so a match may come from an earlier step of the
    // test.
    bool contains(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline agent::AudioDeviceDescriptor inputDevice(const std::string& uid, const std::string& name) {
    agent::AudioDeviceDescriptor d;
    d.uid = uid;
    d.name = name;
    d.isInput = true;
    return d;
}

// Polls a condition in real time (processes run in real time even when the queue's clock is manual).
template <typename Predicate>
bool waitUntil(Predicate p, std::chrono::milliseconds timeout = 20s) {
    return vesk::test::eventually(p, timeout, 5ms);
}

// One supervisor on a serial "main" queue with a manual clock, the stand-in engine as its engine.
class SupervisorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        agent::Log::setLogDir(dir / "log");
        agent::Log::setSystemLogSink(logs);
        permission = std::make_shared<app::ScriptedMicrophonePermission>(app::MicrophonePermission::Status::authorized);
        defaults = std::make_shared<app::UserDefaults>(dir / "config" / "defaults.json");
    }
    void TearDown() override {
        if (supervisor) {
            onMain([&] {
                supervisor->beginTermination();
                supervisor->stopEngineForTermination();
            });
        }
        // From here on onMain, and with it enginePid and advance, would dereference null.
        queue.reset();
        supervisor.reset();
        agent::Log::flush();
        // The sink is set for the whole process, so it is taken out before this fixture's capture
        // goes away.
        agent::Log::setSystemLogSink(nullptr);
    }

    app::EngineSupervisor::Configuration configuration() {
        app::EngineSupervisor::Configuration c;
        c.mainQueue = queue;
        c.delegate = delegate;
        c.permission = permission;
        c.devices = devices;
        c.defaults = defaults;
        c.engineSocket = (dir / "engine.sock").string();
        c.engineBinFromEnvironment = VESK_TEST_ENGINE_STAND_IN;
        c.micTestRawRoot = dir / "data" / "mictest";
        c.micTestCacheRoot = dir / "cache" / "mictest";
        c.logDir = dir / "log";
        return c;
    }
    void makeSupervisor() { makeSupervisor(configuration()); }
    void makeSupervisor(app::EngineSupervisor::Configuration c) { supervisor = app::EngineSupervisor::create(std::move(c)); }

    template <typename F>
    auto onMain(F&& f) -> std::invoke_result_t<F&> {
        return queue->sync(std::forward<F>(f));
    }
    // Replaces any earlier mode; the temporary stream closes at the end of the statement, so the
    // file is complete on return.
    void setMode(const std::string& mode) { std::ofstream(dir / "engine.sock.mode") << mode; }
    void reportInput(const std::optional<std::string>& uid) {
        onMain([&] {
            if (uid) {
                supervisor->handlePhysicalInputChanged(inputDevice(*uid, "Mic " + *uid));
            } else {
                supervisor->handlePhysicalInputChanged(std::nullopt);
            }
        });
    }
    pid_t enginePid() {
        // Both calls run in one block on the queue, so the process cannot be swapped between the
        // check and the use; 0 means no engine.
        return onMain([&] { return supervisor->engineProcess() ? supervisor->engineProcess()->processIdentifier() : 0; });
    }
    // The report the stand-in writes once it runs, split into lines.
    std::vector<std::string> report(pid_t pid, std::chrono::milliseconds timeout = 20s) {
        // The pid in the name keeps a restarted engine's report apart from its predecessor's.
        const auto file = dir / ("engine.sock.report-" + std::to_string(pid));
        if (!waitUntil([&] { return std::filesystem::exists(file); }, timeout)) return {};
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static std::string field(const std::vector<std::string>& lines, const std::string& key) {
        // The space is part of the match: key "pid" takes "42" from "pid 42" but skips "pidfile
        // x".
        for (const auto& line : lines)
            if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
        return "?";
    }
    // Waits until the supervisor has handled the exit of the engine `pid`.
    bool exitHandled(pid_t pid) {
        return waitUntil([&] { return enginePid() != pid; });
    }
    // The clock jumps in one step. The empty block then waits its turn on the serial queue behind
    // what the jump queued; what the engine process does in response still needs waitUntil.
    void advance(std::chrono::nanoseconds by) {
        clock->advance(by);
        onMain([] {});  // work that fell due has run
    }

    TempDir dir {"vesk-supervision"};
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    // Built from clock, so it must stay declared after it; dir comes first and is therefore
    // destroyed last.
    std::shared_ptr<dispatch::DispatchQueue> queue = dispatch::DispatchQueue::makeSerial("test.main", clock);
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
    std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
    std::shared_ptr<app::ScriptedMicrophonePermission> permission;
    std::shared_ptr<app::UserDefaults> defaults;
    std::shared_ptr<app::EngineSupervisor> supervisor;
};

}  // namespace vesk::test
