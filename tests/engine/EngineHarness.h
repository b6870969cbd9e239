#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ControlClient.h"
#include "TestPaths.h"

namespace vesk::test {

inline constexpr std::chrono::milliseconds kStartTimeout = 30s;

// One real vesk_engine process with its output captured in files. Killed when destroyed.
class EngineProcess {
public:
    struct Spawn {
        std::vector<std::string> args;
        // Spawn with SIGTERM blocked, so a signal sent at once stays pending through start-up.
        bool termBlocked = false;
        std::vector<std::string> extraEnv;  // "NAME=value"
    };

    EngineProcess(const TempDir& dir, const Spawn& spawn);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    bool waitForOut(const std::string& needle, std::chrono::milliseconds timeout = kStartTimeout) const;
    bool waitForErr(const std::string& needle, std::chrono::milliseconds timeout = kStartTimeout) const;
    // The raw wait status once the process has ended; nullopt when it is still running.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = kStartTimeout);
    void signal(int sig) const;

private:
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A listening engine on <dir>/engine.sock.
struct RunningEngine {
    explicit RunningEngine(const TempDir& dir, std::vector<std::string> extraArgs = {});
    std::string socketPath;
    EngineProcess process;
};

// Fixture base: one engine for the whole suite, a fresh connection for each test.
class SharedEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static const std::string& socketPath() { return engine_->socketPath; }
    static EngineProcess& process() { return engine_->process; }

    ControlClient client;

private:
    static inline TempDir* dir_ = nullptr;
    static inline RunningEngine* engine_ = nullptr;
};

// Text of a whole file, empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace vesk::test
