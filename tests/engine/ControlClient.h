#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vesk::test {

using namespace std::chrono_literals;

// Generous bounds: CI may be a 2-core machine running sanitised builds.
inline constexpr std::chrono::milliseconds kReplyTimeout = 10s;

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

}  // namespace vesk::test
