#pragma once
#include "audioserver/ControlChannel.h"
#include "audioserver/Protocol.h"
#include "audioserver/ServerFolder.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::audio {

using SessionId = std::uint64_t;

// The server's event thread: accepts connections from this user only, runs the version handshake,
// reads framed requests and hands them to the handler, and writes replies and events without ever
// blocking: each session has a bounded outbox, and a session whose outbox overflows is dropped.
class ControlServer {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // A request after the handshake; answer with reply() (now or later, on the event thread).
        virtual void onRequest(SessionId session, const PeerCredentials& peer, const ReceivedFrame& request) = 0;
        virtual void onSessionClosed(SessionId session) = 0;
    };

    struct Limits {
        std::size_t outboxMessages = 512;
        std::size_t outboxBytes = 1 << 20;
    };

    ControlServer(int listenFd, Handler& handler, Limits limits);
    ControlServer(int listenFd, Handler& handler) : ControlServer(listenFd, handler, Limits {}) {}
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Runs the event loop on the calling thread until stop(); false when it could not start.
    bool run();
    // From any thread.
    void stop();
    // Runs work on the event thread (from any thread).
    void post(std::function<void()> work);
    // Event thread (or before run): work every interval, first after one interval; or once.
    void every(std::chrono::milliseconds interval, std::function<void()> work);
    void after(std::chrono::milliseconds delay, std::function<void()> work);

    // --- event thread only ---
    void reply(SessionId session, std::uint32_t requestId, std::int32_t status, const std::uint8_t* payload = nullptr,
               std::size_t size = 0, int fd = -1);
    void reply(SessionId session, std::uint32_t requestId, std::int32_t status, const std::vector<std::uint8_t>& payload,
               int fd = -1) {
        reply(session, requestId, status, payload.data(), payload.size(), fd);
    }
    void send(SessionId session, const std::vector<std::uint8_t>& frame);
    void closeSession(SessionId session);
    std::vector<SessionId> sessions() const;
    std::size_t sessionCount() const noexcept { return sessions_.size(); }

private:
    struct Outgoing {
        std::vector<std::uint8_t> frame;
        int fd = -1;  // owned; closed once sent
    };
    struct Session {
        SessionId id = 0;
        int fd = -1;
        PeerCredentials peer;
        bool greeted = false;
        bool closing = false;  // flush what is queued, then close
        bool wantWrite = false;
        std::deque<Outgoing> outbox;
        std::size_t outboxBytes = 0;
    };
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds interval;  // zero: once
        std::function<void()> work;
    };

    void accept();
    void readFrom(Session& s);
    void handleFrame(Session& s, ReceivedFrame& frame);
    void flush(Session& s);
    void queue(Session& s, Outgoing out);
    void updateInterest(Session& s);
    void destroySession(SessionId id);
    void runPosted();
    int nextTimeoutMs();
    void runTimers();

    int listenFd_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    int spareFd_ = -1;  // given up to turn a connection away when descriptors run out
    Handler& handler_;
    Limits limits_;
    bool stopping_ = false;
    SessionId nextId_ = 1;
    std::map<SessionId, std::unique_ptr<Session>> sessions_;
    std::map<int, SessionId> byFd_;
    std::vector<SessionId> doomed_;
    std::vector<Timer> timers_;
    std::mutex postMutex_;
    std::vector<std::function<void()>> posted_;
    bool stopRequested_ = false;
};

}  // namespace vesk::audio
