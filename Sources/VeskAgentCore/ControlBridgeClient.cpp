/*
 * Keeps a Unix stream socket to the engine open and carries newline-ended JSON messages over it.
 * An attempt runs openConnection() on the timer queue, which starts a reader thread and sends
 * "negotiate"; the replies then drive handleLine() through "activate" to the established state. A
 * request is entered in pending_ with a timer and goes out through send(); an answer, a time-out,
 * a lost connection or disconnect() takes it out again, and whichever removes the entry under
 * lock_ first runs its completion. Failing paths shut the socket down and leave the clean-up to
 * the reader, which ends in connectionLost(). Callbacks are copied or moved out under lock_ and
 * called after it is released, so they may call back into the client.
 */
#include "ControlBridgeClient.h"

#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::agent {

namespace {

// A line the engine never sends; beyond it the connection is treated as broken.
constexpr std::size_t kMaxLineBytes = 8u << 20;
// A write that cannot move for this long means the engine stopped reading.
constexpr int kWriteTimeoutSeconds = 2;

// Converts seconds to clock ticks, with negative input raised to zero: 0.25 becomes 250 ms, -1
// becomes 0.
dispatch::Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<dispatch::Clock::Duration>(
        std::chrono::duration<double>(std::max(value, 0.0)));
}

// Shortest decimal form of a double that keeps at least one digit after the point: 5 -> "5.0".
std::string decimalWithPoint(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return "0.0";
    std::string text(buffer, end);
    // An exponent or a non-finite result must not get ".0" added: "1e+30" holds an 'e', and "inf"
    // and "nan" hold an 'n'. "2.5" passes through unchanged.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// The returned pointer points into holder, so holder must outlive it and cannot be shared by two
// lookups whose results are used together. Null covers both a missing path and a value that is not
// a string.
const std::string* stringAt(const JSONValue& message, std::string_view path, std::optional<JSONValue>& holder) {
    holder = message.valueAtPath(path);
    return holder ? holder->stringIf() : nullptr;
}

}  // namespace

ControlBridgeClient::Connection::~Connection() { ::close(fd); }

// Shutting down wakes a reader blocked in poll(): its next recv() gives 0 once the received bytes
// are used up, and its loop ends. The descriptor number stays taken until the destructor runs.
void ControlBridgeClient::Connection::shutdownBoth() const noexcept { ::shutdown(fd, SHUT_RDWR); }

// The client has to be owned by a shared_ptr, because queued work, timers and the reader reach it
// through weak_from_this(). The constructor is private, which rules out std::make_shared here.
std::shared_ptr<ControlBridgeClient> ControlBridgeClient::create(std::string socketPath, double requestTimeout,
                                                                 double pingInterval, double deadAfter,
                                                                 std::shared_ptr<dispatch::Clock> clock) {
    return std::shared_ptr<ControlBridgeClient>(new ControlBridgeClient(
        std::move(socketPath), requestTimeout, pingInterval, deadAfter, std::move(clock)));
}

// The queues and lastRecvAt_ are built from the member clock_, since the parameter has been moved
// from by then. This works because clock_ is declared before them in the class; keep that order.
ControlBridgeClient::ControlBridgeClient(std::string socketPath, double requestTimeout, double pingInterval,
                                         double deadAfter, std::shared_ptr<dispatch::Clock> clock)
    : socketPath_(std::move(socketPath)),
      requestTimeout_(requestTimeout),
      pingInterval_(pingInterval),
      deadAfter_(deadAfter),
      clock_(std::move(clock)),
      timerQueue_(dispatch::DispatchQueue::makeSerial("vesk.bridge.timer", clock_)),
      writeQueue_(dispatch::DispatchQueue::makeSerial("vesk.bridge.write", clock_)),
      lastRecvAt_(clock_->now()) {}

// disconnect() comes first because its shutdown is what wakes a reader sleeping in poll(); joining
// without it could wait forever. Pending completions and the status callback can therefore still
// run from here.
ControlBridgeClient::~ControlBridgeClient() {
    disconnect();
    std::thread reader;
    {
        std::lock_guard<std::mutex> guard(lock_);
        reader = std::move(readThread_);
    }
    if (reader.joinable()) {
        // The last reference may go away on the reader thread itself.
        if (reader.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself. Once detached, the reader goes on with just its own
            // weak pointer and its connection, finds the client gone and returns.
            reader.detach();
        } else {
            reader.join();
        }
    }
}

const char* ControlBridgeClient::stateName(State state) noexcept {
    switch (state) {
    case State::disconnected: return "disconnected";
    case State::connecting: return "connecting";
    case State::established: return "established";
    }
    // Reached just for a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new state has no name here.
    return "disconnected";
}

// The handlers are stored before the first attempt is queued, so that attempt already sees them.
// Clearing firstResultDelivered_ gives each call of connect() its own single onReady.
void ControlBridgeClient::connect(EventHandler onEvent, std::function<void(bool)> onReady, int /*maxRetries*/,
                                  double retryDelay) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        onEvent_ = std::move(onEvent);
        onReadyOnce_ = std::move(onReady);
        firstResultDelivered_ = false;
        shouldReconnect_ = true;
        // The floor keeps the doubling in scheduleReconnect() effective: a delay of 0 would stay 0
        // and retry without pause.
        reconnectBackoff_ = std::max(retryDelay, 0.25);
    }
    // A weak capture lets the client be destroyed while work is still queued; the item then does
    // nothing.
    timerQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->openConnection();
    });
}

// Takes connection, requests, timers and heartbeat in one locked step, then cancels and calls back
// unlocked, on the caller's thread. A second call finds everything empty and the state unchanged,
// so it announces nothing.
void ControlBridgeClient::disconnect() {
    std::shared_ptr<Connection> connection;
    std::map<std::string, Completion> pending;
    std::map<std::string, std::shared_ptr<dispatch::DispatchWorkItem>> timers;
    std::shared_ptr<dispatch::DispatchTimer> heartbeat;
    bool changed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        shouldReconnect_ = false;
        connection = std::move(connection_);
        connection_.reset();
        // Emptying the maps under the lock is what keeps completions to one run: a late answer or
        // a timer already firing no longer finds its id.
        pending.swap(pending_);
        timers.swap(pendingTimers_);
        heartbeat = std::move(heartbeat_);
        heartbeat_.reset();
        changed = exchangeStateLocked(State::disconnected);
    }
    if (heartbeat) heartbeat->cancel();
    // The reader ends on the shutdown and closes the descriptor as it lets go of it.
    if (connection) connection->shutdownBoth();
    for (auto& [id, item] : timers) item->cancel();
    const auto closed = ControlResult::Err("ERR_DISCONNECTED", "bridge closed");
    for (auto& [id, completion] : pending) {
        if (completion) completion(closed);
    }
    if (changed) announceState(State::disconnected);
}

// One connection attempt, run on the timer queue. Failures before the connection is published go
// through failAttempt, which books the next attempt; a client told to disconnect leaves without
// booking one.
void ControlBridgeClient::openConnection() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!shouldReconnect_) return;
    }
    // Warns once per run of failures, so an absent engine does not fill the log at every retry.
    // The flag is cleared when an attempt succeeds.
    auto failAttempt = [this](const std::string& why) {
        bool warn = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            warn = !warnedConnectFailure_;
            warnedConnectFailure_ = true;
        }
        if (warn) Log::warn("[bridge] cannot connect to " + socketPath_ + ": " + why + "; retrying");
        scheduleReconnect();
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A truncated path would reach some other socket: refuse what the address cannot hold.
    if (socketPath_.empty() || socketPath_.size() >= sizeof(address.sun_path)) {
        failAttempt("socket path too long");
        return;
    }
    // The extra byte is the terminating zero. It fits because the check above refuses a path as
    // long as the array: with 108 bytes of sun_path, 107 characters is the longest path accepted.
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failAttempt(std::strerror(errno));
        return;
    }
    // From here the Connection owns the descriptor, so each early return below closes it.
    auto connection = std::make_shared<Connection>(fd);
    int rc;
    // Only an interruption by a signal is repeated at once; other errors wait for the back-off.
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        failAttempt(std::strerror(errno));
        return;
    }
    // The engine is trusted with every parameter and its events reach the interface: only a
    // process of our own user may answer on this path.
    ucred peer{};
    socklen_t peerSize = sizeof(peer);
    // The check fails closed: credentials that cannot be read refuse the peer just as a differing
    // user id does.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peer.uid != ::geteuid()) {
        failAttempt("the socket belongs to another user");
        return;
    }
    // With this limit a blocked send() returns an error instead of holding the write queue
    // indefinitely, and the write loop in send() then shuts the connection down.
    timeval writeTimeout{kWriteTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &writeTimeout, sizeof(writeTimeout));

    std::thread previousReader;
    {
        std::lock_guard<std::mutex> guard(lock_);
        previousReader = std::move(readThread_);
    }
    // The earlier reader must be finished before readThread_ is assigned again, because assigning
    // over a joinable std::thread terminates the process. The join happens without lock_, which
    // the ending reader takes in connectionLost().
    if (previousReader.joinable()) previousReader.join();

    bool changed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // disconnect() may have run while this attempt was connecting.
        if (!shouldReconnect_) return;
        // Published before the reader starts and before "negotiate" is queued: the reader compares
        // its connection with this one, and send() looks it up at the moment of writing.
        connection_ = connection;
        warnedConnectFailure_ = false;
        changed = exchangeStateLocked(State::connecting);
    }
    if (changed) announceState(State::connecting);
    // Time spent disconnected must not count as silence of the new engine. Storing it before the
    // reader starts also keeps it from overwriting a later arrival time.
    lastRecvAt_.store(clock_->now());
    std::thread reader(&ControlBridgeClient::readLoop, weak_from_this(), connection);
    {
        std::lock_guard<std::mutex> guard(lock_);
        readThread_ = std::move(reader);
    }
    startHeartbeat();
    // First step of the handshake. handleLine() answers "negotiateAck" with "activate", and
    // "activateAck" makes the session established.
    JSONValue::Object negotiate;
    negotiate["type"] = JSONValue("negotiate");
    negotiate["capabilities"] = JSONValue(JSONValue::Array{JSONValue("request"), JSONValue("event")});
    send(JSONValue(std::move(negotiate)));
}

void ControlBridgeClient::scheduleReconnect() {
    double delay;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!shouldReconnect_) return;
        delay = reconnectBackoff_;
        reconnectBackoff_ = std::min(5.0, 2.0 * reconnectBackoff_);
    }
    timerQueue_->asyncAfter(seconds(delay), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->openConnection();
    });
}

void ControlBridgeClient::readLoop(std::weak_ptr<ControlBridgeClient> weak, std::shared_ptr<Connection> connection) {
    // Holds the unfinished tail of the stream between reads, as a line may arrive in several
    // pieces.
    std::string rx;
    char buffer[4096];
    for (;;) {
        // The arrival is recorded before the bytes leave the socket: until then quietFor() sees
        // them waiting, so there is no moment in which they count as neither.
        pollfd readable{connection->fd, POLLIN, 0};
        // Waits without a limit and without a strong reference to the client. A hang-up or
        // shutdownBoth() also makes poll() return, and the recv() below then reports the end.
        const int polled = ::poll(&readable, 1, -1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) break;
        auto self = weak.lock();
        // With the client gone there is no state to update, so connectionLost() is skipped.
        if (!self) return;
        std::function<void()> onBytesWaiting;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            onBytesWaiting = self->onBytesWaiting_;
        }
        if (onBytesWaiting) onBytesWaiting();
        self->lastRecvAt_.store(self->clock_->now());
        ssize_t n;
        do {
            n = ::recv(connection->fd, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        // Zero means the stream has ended, by the engine or by our own shutdown; a negative value
        // is an error. Both are handled as a lost connection.
        if (n <= 0) break;
        rx.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Hands over the complete lines and skips empty ones. With "a\n\nbc" in rx, "a" is
        // handled, the empty line is passed over, start ends at 3, and the erase leaves "bc" for
        // the next read.
        for (std::size_t end; (end = rx.find('\n', start)) != std::string::npos; start = end + 1) {
            if (end > start) self->handleLine(rx.substr(start, end - start), connection);
        }
        rx.erase(0, start);
        // Measured on the unfinished rest, after complete lines are cut away. Without the limit of
        // 8,388,608 bytes, a stream with no newline would grow this buffer without end.
        if (rx.size() > kMaxLineBytes) {
            Log::warn("[bridge] engine line over the size limit; reconnecting");
            connection->shutdownBoth();
            break;
        }
        // A callback or another thread may have disconnected during the handling above; the reader
        // then stops instead of serving a dropped connection.
        bool current;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            current = self->connection_ == connection;
        }
        if (!current) break;
    }
    if (auto self = weak.lock()) self->connectionLost(connection);
}

// Runs on the reader thread, so a slow callback delays the lines behind it. Text that does not
// parse, or has no string "type", is ignored and the connection stays up.
void ControlBridgeClient::handleLine(const std::string& line, const std::shared_ptr<Connection>& connection) {
    // parse() refuses invalid UTF-8, so an undecodable line is skipped here as well.
    const auto message = JSONValue::parse(line);
    if (!message) return;
    std::optional<JSONValue> holder;
    const std::string* type = stringAt(*message, "type", holder);
    if (type == nullptr) return;

    if (*type == "negotiateAck") {
        JSONValue::Object activate;
        activate["type"] = JSONValue("activate");
        send(JSONValue(std::move(activate)));
    } else if (*type == "activateAck") {
        std::function<void(bool)> ready;
        std::function<void()> established;
        bool announce = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A connection that disconnect() already let go of establishes nothing.
            if (connection_ != connection) return;
            if (exchangeStateLocked(State::established)) announce = true;
            // A working session resets the back-off to 0.5, not to the retryDelay given to
            // connect().
            reconnectBackoff_ = 0.5;
            if (!firstResultDelivered_) {
                firstResultDelivered_ = true;
                ready = onReadyOnce_;
            }
            established = onEstablished_;
        }
        // The state is already established and lock_ is free here, so these callbacks can issue
        // requests directly. The order is status listener, onReady, then onEstablished.
        if (announce) announceState(State::established);
        if (ready) ready(true);
        if (established) established();
    } else if (*type == "response") {
        handleAnswer(*message, false);
    } else if (*type == "error") {
        handleAnswer(*message, true);
    } else if (*type == "event") {
        std::optional<JSONValue> nameHolder;
        const std::string* name = stringAt(*message, "name", nameHolder);
        if (name == nullptr) return;
        EventHandler onEvent;
        {
            std::lock_guard<std::mutex> guard(lock_);
            onEvent = onEvent_;
        }
        // An event without a payload is still delivered, with a default JSONValue in its place.
        if (onEvent) onEvent(*name, message->valueAtPath("payload").value_or(JSONValue()));
    }
    // "pong" and unknown types: the read itself was the sign of life.
}

// Finishes the request named by "requestId". An unknown id, such as one that has already timed
// out, is dropped without touching the counters.
void ControlBridgeClient::handleAnswer(const JSONValue& message, bool alwaysFailure) {
    std::optional<JSONValue> idHolder;
    const std::string* id = stringAt(message, "requestId", idHolder);
    if (id == nullptr) return;
    Completion completion;
    std::shared_ptr<dispatch::DispatchWorkItem> timer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto found = pending_.find(*id); found != pending_.end()) {
            completion = std::move(found->second);
            pending_.erase(found);
        }
        if (auto found = pendingTimers_.find(*id); found != pendingTimers_.end()) {
            timer = std::move(found->second);
            pendingTimers_.erase(found);
        }
    }
    if (timer) timer->cancel();
    // Also taken for a request made without a completion: its entry is removed, but it counts
    // neither as success nor as failure.
    if (!completion) return;

    std::optional<JSONValue> codeHolder;
    std::optional<JSONValue> messageHolder;
    const std::string* code = stringAt(message, "error/code", codeHolder);
    const std::string* text = stringAt(message, "error/message", messageHolder);
    // An error code turns even a "response" into a failure, while an "error" message fails without
    // one and then reports an empty code.
    if (alwaysFailure || code != nullptr) {
        const std::string codeText = code ? *code : std::string();
        ++failureCount_;
        setLastErrorCode(codeText);
        completion(ControlResult::Err(codeText, text ? *text : std::string()));
        return;
    }
    ++successCount_;
    // "appliedValue" wins over "value" when both are present. An answer with neither is still a
    // success, carrying a default JSONValue.
    if (auto applied = message.valueAtPath("result/appliedValue")) {
        completion(ControlResult::Ok(std::move(*applied)));
    } else if (auto value = message.valueAtPath("result/value")) {
        completion(ControlResult::Ok(std::move(*value)));
    } else {
        completion(ControlResult::Ok(JSONValue()));
    }
}

// The reader's last step, whatever ended its loop. It mirrors disconnect(), except that
// shouldReconnect_ is left alone and decides whether another attempt follows.
void ControlBridgeClient::connectionLost(const std::shared_ptr<Connection>& connection) {
    std::map<std::string, Completion> pending;
    std::map<std::string, std::shared_ptr<dispatch::DispatchWorkItem>> timers;
    std::shared_ptr<dispatch::DispatchTimer> heartbeat;
    bool reconnect;
    bool changed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // disconnect() (or a newer connection) already took over: nothing is left to do here.
        if (connection_ != connection) return;
        connection_.reset();
        pending.swap(pending_);
        timers.swap(pendingTimers_);
        heartbeat = std::move(heartbeat_);
        heartbeat_.reset();
        reconnect = shouldReconnect_;
        changed = exchangeStateLocked(State::disconnected);
    }
    if (heartbeat) heartbeat->cancel();
    for (auto& [id, item] : timers) item->cancel();
    const auto lost = ControlResult::Err("ERR_DISCONNECTED", "bridge connection lost");
    for (auto& [id, completion] : pending) {
        if (completion) completion(lost);
    }
    if (changed) announceState(State::disconnected);
    if (reconnect) {
        // Counts lost connections that lead to a reconnect, not attempts: a failed attempt calls
        // scheduleReconnect() directly and adds nothing here.
        ++reconnectCount_;
        // The reader just posts the work and can then end, which matters because openConnection()
        // joins it later. scheduleReconnect() checks shouldReconnect_ again, so a disconnect() in
        // between still stops the retry.
        timerQueue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->scheduleReconnect();
        });
    }
}

// Serializes on the calling thread and writes on the write queue. The newline marks the end of a
// message, so the JSON text must hold no raw newline itself. Without a connection at writing time
// the message is dropped; the caller is not told here.
void ControlBridgeClient::send(const JSONValue& message) {
    std::string bytes = message.jsonString();
    bytes.push_back('\n');
    writeQueue_->async([weak = weak_from_this(), bytes = std::move(bytes)] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            connection = self->connection_;
        }
        if (!connection) return;
        std::size_t written = 0;
        // send() may take part of the data: if 6 of 10 bytes go out, the next call starts at
        // offset 6 with 4 left. MSG_NOSIGNAL turns a closed peer into an error return instead of a
        // SIGPIPE that could end the process.
        while (written < bytes.size()) {
            const ssize_t n = ::send(connection->fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // Half a line would glue the next message onto it: the connection is lost.
                connection->shutdownBoth();
                return;
            }
        }
    });
}

// The timer's handler holds the client weakly because the client owns the timer; a strong capture
// would keep both alive. The earlier timer is swapped out under lock_ and cancelled after it.
void ControlBridgeClient::startHeartbeat() {
    auto timer = dispatch::DispatchTimer::create(timerQueue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->heartbeatTick();
    });
    std::shared_ptr<dispatch::DispatchTimer> previous;
    {
        std::lock_guard<std::mutex> guard(lock_);
        previous = std::exchange(heartbeat_, timer);
    }
    if (previous) previous->cancel();
    timer->schedule(seconds(pingInterval_), seconds(pingInterval_));
}

void ControlBridgeClient::heartbeatTick() {
    // Ticks outside an established session neither ping nor judge the silence.
    if (state() != State::established) return;
    const auto quiet = clock_->now() - lastRecvAt_.load();
    // Silence is judged at ticks only, so it can exceed deadAfter_ before it is noticed. With a
    // ping every 4 s, a limit of 10 s and nothing received since 0, the ticks at 4 and 8 send
    // pings and the one at 12 shuts down.
    if (quiet > seconds(deadAfter_)) {
        setLastErrorCode("ERR_ENGINE_UNRESPONSIVE");
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> guard(lock_);
            connection = connection_;
        }
        // The reader then ends and handles the loss (pending requests, reconnect).
        if (connection) connection->shutdownBoth();
        return;
    }
    JSONValue::Object ping;
    ping["type"] = JSONValue("ping");
    send(JSONValue(std::move(ping)));
}

// Runs on the timer queue and may race with the answer. If the answer took the entry first,
// completion stays empty and the time-out is not counted.
void ControlBridgeClient::requestTimedOut(const std::string& id) {
    Completion completion;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto found = pending_.find(id); found != pending_.end()) {
            completion = std::move(found->second);
            pending_.erase(found);
        }
        pendingTimers_.erase(id);
    }
    if (!completion) return;
    ++timeoutCount_;
    setLastErrorCode("ERR_TIMEOUT");
    // A limit of 5 reads "no response in 5.0s".
    completion(ControlResult::Err("ERR_TIMEOUT", "no response in " + decimalWithPoint(requestTimeout_) + "s"));
}

// Gives "c1", "c2" and so on; the caller holds lock_, which guards the plain counter. The counter
// is not reset on reconnect, so a late answer cannot match a newer request.
std::string ControlBridgeClient::nextRequestIdLocked() { return "c" + std::to_string(++reqCounter_); }

// Gives the message its id and registers it before sending. In the other order a quick answer
// could arrive before pending_ knows the id and be thrown away.
void ControlBridgeClient::sendRequest(JSONValue message, Completion completion) {
    std::string id;
    std::shared_ptr<dispatch::DispatchWorkItem> timer;
    {
        std::unique_lock<std::mutex> guard(lock_);
        // The connection went away after the caller saw it established: nobody would answer.
        if (!connection_) {
            // lock_ is not recursive, so it is released before a completion that may call the
            // client again.
            guard.unlock();
            if (completion) completion(ControlResult::Err("ERR_NOT_READY", "bridge not established"));
            return;
        }
        id = nextRequestIdLocked();
        pending_[id] = std::move(completion);
        timer = std::make_shared<dispatch::DispatchWorkItem>([weak = weak_from_this(), id] {
            if (auto self = weak.lock()) self->requestTimedOut(id);
        });
        pendingTimers_[id] = timer;
    }
    // The limit starts before the write is queued, so time spent waiting behind other writes
    // counts. If disconnect() cancelled the item just before this, its entry is gone from pending_
    // and a time-out would find nothing.
    timerQueue_->asyncAfter(seconds(requestTimeout_), timer);
    send(message.settingAtPath(JSONValue(id), "requestId"));
}

void ControlBridgeClient::request(const std::string& op, const std::string& path, std::optional<JSONValue> value,
                                  Completion completion) {
    // An early refusal, answered on the caller's thread before request() returns. The state can
    // change right afterwards, so sendRequest() checks the connection again under lock_.
    if (state() != State::established) {
        if (completion) completion(ControlResult::Err("ERR_NOT_READY", "bridge not established"));
        return;
    }
    JSONValue::Object message;
    message["type"] = JSONValue("request");
    message["op"] = JSONValue(op);
    message["path"] = JSONValue(path);
    // "params" is present just when a value was given, so get() sends none.
    if (value) {
        JSONValue::Object params;
        params["value"] = std::move(*value);
        message["params"] = JSONValue(std::move(params));
    }
    sendRequest(JSONValue(std::move(message)), std::move(completion));
}

void ControlBridgeClient::set(const std::string& path, JSONValue value, Completion completion) {
    request("set", path, std::move(value), std::move(completion));
}

void ControlBridgeClient::get(const std::string& path, Completion completion) {
    request("get", path, std::nullopt, std::move(completion));
}

// Sends the whole list as one request with one id, one timer and one answer. Each change becomes a
// {"path", "value"} entry under "params/changes", and there is no top-level "path".
void ControlBridgeClient::requestBatch(const std::string& op, const std::vector<Change>& changes,
                                       Completion completion) {
    if (state() != State::established) {
        if (completion) completion(ControlResult::Err("ERR_NOT_READY", "bridge not established"));
        return;
    }
    // An empty list succeeds with an empty array and sends nothing, but only after the state check
    // above: while not established it is refused like any other.
    if (changes.empty()) {
        if (completion) completion(ControlResult::Ok(JSONValue(JSONValue::Array{})));
        return;
    }
    JSONValue::Array list;
    list.reserve(changes.size());
    for (const auto& change : changes) {
        JSONValue::Object entry;
        entry["path"] = JSONValue(change.path);
        entry["value"] = change.value;
        list.emplace_back(std::move(entry));
    }
    JSONValue::Object params;
    params["changes"] = JSONValue(std::move(list));
    JSONValue::Object message;
    message["type"] = JSONValue("request");
    message["op"] = JSONValue(op);
    message["params"] = JSONValue(std::move(params));
    sendRequest(JSONValue(std::move(message)), std::move(completion));
}

void ControlBridgeClient::setBatch(const std::vector<Change>& changes, Completion completion) {
    requestBatch("setBatch", changes, std::move(completion));
}

// The fields are read one after another, not under a common lock, so a request finishing meanwhile
// may show in one field and not in another. Do not call it with lock_ held, because
// lastErrorCode() takes it.
JSONValue ControlBridgeClient::healthSnapshot() const {
    JSONValue::Object health;
    health["state"] = JSONValue(stateName(state()));
    health["successCount"] = JSONValue(successCount());
    health["failureCount"] = JSONValue(failureCount());
    health["timeoutCount"] = JSONValue(timeoutCount());
    health["reconnectCount"] = JSONValue(reconnectCount());
    health["lastErrorCode"] = JSONValue(lastErrorCode());
    return JSONValue(std::move(health));
}

dispatch::Clock::Duration ControlBridgeClient::quietFor() const {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> guard(lock_);
        connection = connection_;
    }
    // Asked before the time is read: the reader records an arrival before it takes the bytes, so
    // bytes gone from the socket have their time recorded already. The connection held here keeps
    // the descriptor open.
    int waiting = 0;
    // With no connection, or if the query fails, the recorded arrival time decides alone.
    if (connection && ::ioctl(connection->fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        return dispatch::Clock::Duration::zero();
    }
    return clock_->now() - lastRecvAt_.load();
}

// Returns the latest recorded failure; a later success or reconnect does not clear it.
std::string ControlBridgeClient::lastErrorCode() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastErrorCode_;
}

void ControlBridgeClient::setLastErrorCode(std::string code) {
    std::lock_guard<std::mutex> guard(lock_);
    lastErrorCode_ = std::move(code);
}

void ControlBridgeClient::setOnEstablished(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    onEstablished_ = std::move(callback);
}

std::function<void()> ControlBridgeClient::onEstablished() const {
    std::lock_guard<std::mutex> guard(lock_);
    return onEstablished_;
}

void ControlBridgeClient::setOnStatusChange(std::function<void(State)> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    onStatusChange_ = std::move(callback);
}

std::function<void(ControlBridgeClient::State)> ControlBridgeClient::onStatusChange() const {
    std::lock_guard<std::mutex> guard(lock_);
    return onStatusChange_;
}

void ControlBridgeClient::setOnBytesWaiting(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    onBytesWaiting_ = std::move(callback);
}

// The caller holds lock_. The result is true only for a real change, so repeating a state
// announces nothing; the atomic lets state() read without the lock.
bool ControlBridgeClient::exchangeStateLocked(State state) {
    return state_.exchange(state, std::memory_order_acq_rel) != state;
}

// Must be called without lock_, since onStatusChange() locks it to copy the callback.
void ControlBridgeClient::announceState(State state) {
    if (auto callback = onStatusChange()) callback(state);
}

}  // namespace vesk::agent
