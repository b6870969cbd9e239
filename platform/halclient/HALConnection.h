#pragma once
#include "audioserver/ControlChannel.h"
#include "audioserver/Protocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::hal {

// The reply to one request: the server's status and payload, or kStatusNotRunning when the
// server could not be reached or did not answer in time.
struct Reply {
    Reply() = default;
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    std::int32_t status = audio::kStatusNotRunning;
    std::vector<std::uint8_t> payload;  // after the status word
    int fd = -1;                        // a descriptor sent with the reply, closed with it
    int takeFd() noexcept {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The client's one connection to the audio server. Requests from any thread wait for their reply
// with a time-out; a reader thread takes replies and events off the socket and never runs user
// code: events go to the handler, which only posts work. A lost connection fails the waiting
// requests at once; the next request, or the reader's periodic retry while someone still needs
// the server, connects again.
class HALConnection {
public:
    using EventHandler = std::function<void(const audio::ReceivedFrame&)>;
    using ConnectHandler = std::function<void(bool reconnected)>;
    using LostHandler = std::function<void()>;

    static HALConnection& shared();

    // Installed once by the library before the first request. onConnect runs on the thread that
    // made the connection, outside every lock of this class; it must only post work. onLost runs
    // the same way on the thread that found the connection gone.
    void setHandlers(EventHandler onEvent, ConnectHandler onConnect, LostHandler onLost = {});
    // Whether the reader retries in the background after a loss (listeners or running I/O).
    void setWantsConnection(bool wants);

    // Sends the request (its id is filled in here) and waits for the reply.
    Reply call(audio::WireWriter& request);
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    std::int32_t serverPid() const noexcept { return serverPid_.load(); }

private:
    struct Socket {
        explicit Socket(int f) : fd(f) {}
        ~Socket();
        int fd;
    };
    struct Pending {
        bool done = false;
        Reply reply;
    };

    HALConnection();
    // With mutex_ held; may block up to the time-out on connecting and the handshake.
    std::shared_ptr<Socket> connectLocked(bool& connectedNow, bool& reconnected);
    void readerLoop();
    void dropConnection(const std::shared_ptr<Socket>& socket);
    void wakeReader();

    std::chrono::milliseconds timeout_;
    std::mutex mutex_;  // connection state and pending requests
    std::condition_variable replied_;
    std::mutex sendMutex_;
    std::shared_ptr<Socket> socket_;
    bool everConnected_ = false;
    std::uint32_t nextRequestId_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    std::atomic<std::int32_t> serverPid_ {0};
    std::atomic<bool> wantsConnection_ {false};
    EventHandler onEvent_;
    ConnectHandler onConnect_;
    LostHandler onLost_;
    int wakePipe_[2] = {-1, -1};
    std::thread reader_;
};

}  // namespace vesk::hal
