#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestPaths.h"

namespace vesk::test {

using namespace std::chrono_literals;

// Generous bounds: CI may be a 2-core machine running sanitised builds.
inline constexpr std::chrono::milliseconds kStartTimeout = 30s;
inline constexpr std::chrono::milliseconds kReplyTimeout = 10s;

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

// A client of the control socket that reads one JSON message per line.
class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool connect(const std::string& path);
    void close();
    bool sendRaw(const std::string& bytes);
    bool send(const nlohmann::json& message) { return sendRaw(message.dump() + "\n"); }
    // The next line as received, without its line feed; nullopt on timeout or end of stream.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = kReplyTimeout);
    // The next line, parsed; nullopt on timeout or end of stream.
    std::optional<nlohmann::json> read(std::chrono::milliseconds timeout = kReplyTimeout);
    // The next message that is not an event.
    std::optional<nlohmann::json> reply(std::chrono::milliseconds timeout = kReplyTimeout);
    // negotiate + activate; true when both were acknowledged.
    bool establish();
    // Whether the engine closes the connection within the timeout (pending lines are skipped).
    bool closedByPeer(std::chrono::milliseconds timeout = kReplyTimeout);
    // Shortcut: send a request and return its reply.
    std::optional<nlohmann::json> request(const nlohmann::json& message);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// Text of a whole file, empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace vesk::test
