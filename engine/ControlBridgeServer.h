#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "ControlSession.h"
#include "IControlHandler.h"

namespace vesk {

// Removes the socket file at path only while it is the one this process bound there: another
// engine started on the same path since then keeps its socket. Returns whether it removed it.
bool UnlinkSocketIfBoundHere(const std::string& path);

// The lines waiting to be written to one connection. Producers never wait on the socket: events
// are dropped when it is full, answers wait for room a bounded time (the peer is then cut off).
class SessionOutbox {
public:
    static constexpr std::size_t kMaxBytes = 1u << 20;

    // An event line; false (dropped) when the outbox is full or closed.
    bool tryPush(std::string line);
    // An answer line; waits up to timeoutMs for room. False when closed or still full.
    bool push(std::string line, int timeoutMs);
    // The next line for the writer; false once closed and empty.
    bool pop(std::string& line);
    // Wakes every waiter; later pushes fail.
    void close();

    std::atomic<bool> established{false};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

// The engine's control socket: a unix-domain stream socket carrying one JSON object per line.
// One connection is served at a time, on the accept thread, which also runs every request under
// the session mutex; further clients wait in the listen backlog. Everything sent goes through the
// connection's outbox and its writer thread, so neither events nor a stop wait on a slow peer.
class ControlBridgeServer {
public:
    // A line longer than this ends its connection: a stray peer must not exhaust memory.
    static constexpr std::size_t kMaxLineBytes = 1u << 20;
    // A peer that stops reading is cut off after this long.
    static constexpr int kWriteTimeoutMs = 2000;

    explicit ControlBridgeServer(IControlHandler* handler);
    ~ControlBridgeServer();
    ControlBridgeServer(const ControlBridgeServer&) = delete;
    ControlBridgeServer& operator=(const ControlBridgeServer&) = delete;

    // True also when already running. False for a path over 103 bytes, or when the socket cannot
    // be created, bound or listened on.
    bool start(const std::string& path);
    // Closes the listener and the current connection, joins the accept thread, removes the
    // socket file while it is still the one bound here. Does nothing when not running.
    void stop();
    // Queues an event for the current session when it is established; otherwise, or when the
    // peer has fallen behind, drops it. Never waits on the socket or on a request in progress.
    void broadcastEvent(const std::string& name, const nlohmann::json& payload);

private:
    void acceptLoop();
    void serveConnection(int fd);
    void writerLoop(int fd, SessionOutbox& outbox);

    IControlHandler* handler_;
    std::string path_;
    int listenFd_ = -1;
    std::thread acceptThread_;
    std::atomic<bool> running_{false};
    std::atomic<int> activeFd_{-1};
    std::mutex sessionMutex_;  // held while a request runs
    std::unique_ptr<ControlSession> session_;
    std::mutex outboxMutex_;  // guards only the pointer below
    std::shared_ptr<SessionOutbox> outbox_;
};

}  // namespace vesk
