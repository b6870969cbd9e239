#pragma once
#include "ControlResult.h"
#include "DeviceStateStore.h"
#include "JSONValue.h"

#include <Clock.h>
#include <DispatchQueue.h>
#include <DispatchTimer.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::agent {

// The agent's end of the engine control socket: connects, performs the negotiate/activate
// handshake, matches answers to requests by id, delivers engine events, watches a quiet engine
// with a heartbeat and reconnects with a growing delay until disconnect().
//
// Threads: the callers of request()/disconnect(); the timer queue (connecting, reconnects,
// heartbeat, time-outs); the write queue (writes, in call order); one reader thread per
// connection (answers, events, connection loss). Completions run exactly once, never under the
// client's lock.
class ControlBridgeClient : public std::enable_shared_from_this<ControlBridgeClient> {
public:
    enum class State { disconnected, connecting, established };
    using Completion = std::function<void(const ControlResult&)>;
    using EventHandler = std::function<void(const std::string& name, const JSONValue& payload)>;

    static std::shared_ptr<ControlBridgeClient> create(
        std::string socketPath, double requestTimeout, double pingInterval, double deadAfter,
        std::shared_ptr<dispatch::Clock> clock = dispatch::Clock::system());
    ~ControlBridgeClient();
    ControlBridgeClient(const ControlBridgeClient&) = delete;
    ControlBridgeClient& operator=(const ControlBridgeClient&) = delete;

    // Starts connecting on the timer queue; attempts go on until disconnect(). onReady is called
    // once, with true, when the first session is established. maxRetries has no effect.
    void connect(EventHandler onEvent, std::function<void(bool)> onReady, int maxRetries,
                 double retryDelay);
    // Stops for good: pending requests fail with "bridge closed", no reconnect follows.
    void disconnect();

    void request(const std::string& op, const std::string& path, std::optional<JSONValue> value,
                 Completion completion);
    void set(const std::string& path, JSONValue value, Completion completion);
    void get(const std::string& path, Completion completion);
    void requestBatch(const std::string& op, const std::vector<Change>& changes, Completion completion);
    void setBatch(const std::vector<Change>& changes, Completion completion);

    // {"state", "successCount", "failureCount", "timeoutCount", "reconnectCount", "lastErrorCode"}.
    JSONValue healthSnapshot() const;

    State state() const noexcept { return state_.load(std::memory_order_acquire); }
    long successCount() const noexcept { return successCount_.load(); }
    long failureCount() const noexcept { return failureCount_.load(); }
    long timeoutCount() const noexcept { return timeoutCount_.load(); }
    long reconnectCount() const noexcept { return reconnectCount_.load(); }
    std::string lastErrorCode() const;
    // Time since anything last arrived from the engine (or a connection to it was made). Bytes
    // waiting unread on the connection arrived just now: after a stall of the agent itself the
    // reader may not have run yet, and the engine's silence is then not the engine's.
    dispatch::Clock::Duration quietFor() const;

    // Called on every established session (after each reconnect too), on the reader thread.
    void setOnEstablished(std::function<void()> callback);
    std::function<void()> onEstablished() const;
    // Called with every change of state, on the thread that changed it.
    void setOnStatusChange(std::function<void(State)> callback);
    std::function<void(State)> onStatusChange() const;
    // Called on the reader thread when bytes wait on the connection, before their arrival is
    // recorded; tests hold the reader here as a stalled agent would.
    void setOnBytesWaiting(std::function<void()> callback);

    static const char* stateName(State state) noexcept;

private:
    // One connected socket. The descriptor is closed only when the last holder (the reader, a
    // write in progress, the client) lets go, so a number can never be reused while in use;
    // everyone else only shuts the socket down.
    struct Connection {
        explicit Connection(int fd) : fd(fd) {}
        ~Connection();
        void shutdownBoth() const noexcept;
        const int fd;
    };

    ControlBridgeClient(std::string socketPath, double requestTimeout, double pingInterval,
                        double deadAfter, std::shared_ptr<dispatch::Clock> clock);

    void openConnection();
    void scheduleReconnect();
    // Holds the client only while it handles what it read, so the client can go away meanwhile.
    static void readLoop(std::weak_ptr<ControlBridgeClient> weak, std::shared_ptr<Connection> connection);
    void handleLine(const std::string& line, const std::shared_ptr<Connection>& connection);
    void handleAnswer(const JSONValue& message, bool alwaysFailure);
    void connectionLost(const std::shared_ptr<Connection>& connection);
    void send(const JSONValue& message);
    void startHeartbeat();
    void stopHeartbeat();
    void heartbeatTick();
    void requestTimedOut(const std::string& id);
    // State changes are made under lock_ together with the change of connection they belong to,
    // so a late line of a connection already dropped cannot bring the state back; the listener is
    // told after the lock is released.
    bool exchangeStateLocked(State state);
    void announceState(State state);
    void setLastErrorCode(std::string code);
    void sendRequest(JSONValue message, Completion completion);
    std::string nextRequestIdLocked();

    const std::string socketPath_;
    const double requestTimeout_;
    const double pingInterval_;
    const double deadAfter_;
    const std::shared_ptr<dispatch::Clock> clock_;
    const std::shared_ptr<dispatch::DispatchQueue> timerQueue_;
    const std::shared_ptr<dispatch::DispatchQueue> writeQueue_;

    mutable std::mutex lock_;
    std::shared_ptr<Connection> connection_;
    std::map<std::string, Completion> pending_;
    std::map<std::string, std::shared_ptr<dispatch::DispatchWorkItem>> pendingTimers_;
    long reqCounter_ = 0;
    bool shouldReconnect_ = false;
    EventHandler onEvent_;
    std::function<void(bool)> onReadyOnce_;
    bool firstResultDelivered_ = false;
    std::function<void()> onEstablished_;
    std::function<void(State)> onStatusChange_;
    std::function<void()> onBytesWaiting_;
    std::string lastErrorCode_;
    std::shared_ptr<dispatch::DispatchTimer> heartbeat_;
    std::thread readThread_;
    double reconnectBackoff_ = 0.5;  // timer queue and reader thread, under lock_
    bool warnedConnectFailure_ = false;

    std::atomic<State> state_{State::disconnected};
    std::atomic<dispatch::Clock::TimePoint> lastRecvAt_;
    std::atomic<long> successCount_{0};
    std::atomic<long> failureCount_{0};
    std::atomic<long> timeoutCount_{0};
    std::atomic<long> reconnectCount_{0};
};

}  // namespace vesk::agent
