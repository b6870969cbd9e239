#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ControlSession.h"
#include "IControlHandler.h"

namespace vesk {

// The engine's control socket: a unix-domain stream socket carrying one JSON object per line.
// One connection is served at a time, on the accept thread, which also runs every request under
// the session mutex; further clients wait in the listen backlog.
class ControlBridgeServer {
public:
    // A line longer than this ends its connection: a stray peer must not exhaust memory.
    static constexpr std::size_t kMaxLineBytes = 1u << 20;
    // A peer that stops reading is cut off after this long, so event broadcasts cannot stall.
    static constexpr int kWriteTimeoutMs = 2000;

    explicit ControlBridgeServer(IControlHandler* handler);
    ~ControlBridgeServer();
    ControlBridgeServer(const ControlBridgeServer&) = delete;
    ControlBridgeServer& operator=(const ControlBridgeServer&) = delete;

    // True also when already running. False for a path over 103 bytes, or when the socket cannot
    // be created, bound or listened on.
    bool start(const std::string& path);
    // Closes the listener and the current connection, joins the accept thread, removes the
    // socket file. Does nothing when not running.
    void stop();
    // Sends an event to the current session when it is established; otherwise drops it.
    void broadcastEvent(const std::string& name, const nlohmann::json& payload);

private:
    void acceptLoop();
    void serveConnection(int fd);
    void writeLine(int fd, const std::string& line);

    IControlHandler* handler_;
    std::string path_;
    int listenFd_ = -1;
    std::thread acceptThread_;
    std::atomic<bool> running_{false};
    std::mutex writeMutex_;
    std::mutex sessionMutex_;
    int activeFd_ = -1;
    std::unique_ptr<ControlSession> session_;
};

}  // namespace vesk
