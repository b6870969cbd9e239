/*
 * Keeps one socket to the audio server and shares it among all calling threads. A caller connects
 * if needed, registers a pending entry under a fresh id, sends its frame and sleeps; a detached
 * reader thread matches replies to entries by id and passes other frames to the event handler. The
 * mutex guards the socket, the pending map and the handlers, while a second one orders sends.
 * Handlers are copied under the mutex but called without it, so they may take it again. While a
 * connection is wanted, the reader also retries a lost one.
 */
#include "HALConnection.h"

#include "audioserver/ServerFolder.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>

namespace vesk::hal {
namespace {

// Accepts 50 to 600000 and falls back to 2000 otherwise. strtol stops at the first character that
// is no digit, so "300ms" gives 300, while "abc" and "20" both give 2000.
std::chrono::milliseconds configuredTimeout() {
    // Tests shorten the wait; the default leaves room for a loaded machine.
    if (const char* env = std::getenv("VESK_AUDIO_CLIENT_TIMEOUT_MS"); env != nullptr) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end != env && v >= 50 && v <= 600000) return std::chrono::milliseconds(v);
    }
    return std::chrono::milliseconds(2000);
}

constexpr auto kRetryInterval = std::chrono::milliseconds(250);

}  // namespace

Reply::Reply(Reply&& other) noexcept
    : status(other.status), payload(std::move(other.payload)), fd(other.takeFd()) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd >= 0) close(fd);
        status = other.status;
        payload = std::move(other.payload);
        fd = other.takeFd();
    }
    return *this;
}

Reply::~Reply() {
    if (fd >= 0) close(fd);
}

// Runs when the last shared_ptr goes, so the descriptor number cannot be reused while another
// thread still polls or sends on it.
HALConnection::Socket::~Socket() { close(fd); }

HALConnection& HALConnection::shared() {
    // Never destroyed: I/O threads and listeners may still run while the process exits.
    static HALConnection* instance = new HALConnection();
    return *instance;
}

HALConnection::HALConnection() : timeout_(configuredTimeout()) {
    // The pipe must exist before the reader starts, as the reader uses it without a lock.
    // Non-blocking ends let the drain loop stop when empty and keep a wake from blocking when
    // full. With -1, poll skips the entry and wakeReader does nothing.
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    reader_ = std::thread([this] { readerLoop(); });
    reader_.detach();
}

void HALConnection::setHandlers(EventHandler onEvent, ConnectHandler onConnect, LostHandler onLost) {
    std::lock_guard lock(mutex_);
    onEvent_ = std::move(onEvent);
    onConnect_ = std::move(onConnect);
    onLost_ = std::move(onLost);
}

void HALConnection::setWantsConnection(bool wants) {
    wantsConnection_.store(wants);
    // The flag is stored first, because a reader without a socket may be in an endless poll and
    // looks at it only after waking. Turning it off can wait for the next pass.
    if (wants) wakeReader();
}

void HALConnection::wakeReader() {
    if (wakePipe_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = write(wakePipe_[1], &c, 1);
    }
}

// The caller must hold mutex_, and holds it through the connect and the hello exchange. An early
// return drops the local Socket, which closes the descriptor.
std::shared_ptr<HALConnection::Socket> HALConnection::connectLocked(bool& connectedNow, bool& reconnected) {
    connectedNow = false;
    reconnected = false;
    if (socket_) return socket_;
    std::string error;
    int fd = audio::connectControlSocket(audio::serverFolderPath(), static_cast<int>(timeout_.count()), error);
    if (fd < 0) return nullptr;
    auto socket = std::make_shared<Socket>(fd);

    // This id is reserved for the hello. Its reply is read right here, which works because the
    // reader cannot see the socket until socket_ is set.
    audio::WireWriter hello(audio::Op::Hello, 0xFFFFFFFF);
    audio::HelloRequest request;
    request.capabilities = audio::kServerCapabilities;
    request.pid = getpid();
    hello.put(request);
    if (audio::sendFrame(fd, hello.finish()) != audio::SendStatus::Sent) return nullptr;
    pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout_.count())) != 1) return nullptr;
    audio::ReceivedFrame frame;
    if (audio::receiveFrame(fd, frame, false) != audio::ReceiveStatus::Message) return nullptr;
    if (frame.header.op != static_cast<std::uint32_t>(audio::Op::Reply) || frame.header.requestId != 0xFFFFFFFF)
        return nullptr;
    audio::WireReader r(frame.payload.data(), frame.payload.size());
    auto status = r.get<std::int32_t>();
    auto reply = r.get<audio::HelloReply>();
    if (!r.ok() || status != audio::kStatusOK || reply.version != audio::kProtocolVersion) return nullptr;

    serverPid_.store(reply.serverPid);
    socket_ = socket;
    // Read before the flag is set, so the first connection reports false and later ones true.
    reconnected = everConnected_;
    everConnected_ = true;
    connectedNow = true;
    // The reader may be polling without this socket and has to start over to include it.
    wakeReader();
    return socket_;
}

Reply HALConnection::call(audio::WireWriter& request) {
    std::unique_lock lock(mutex_);
    bool connectedNow = false;
    bool reconnected = false;
    auto socket = connectLocked(connectedNow, reconnected);
    if (!socket) return Reply {};
    std::uint32_t id = nextRequestId_++;
    // Skips 0 and the hello's id: after 0xFFFFFFFE the next request gets 1.
    if (nextRequestId_ == 0 || nextRequestId_ == 0xFFFFFFFF) nextRequestId_ = 1;
    auto pending = std::make_shared<Pending>();
    // Registered before sending, since the reply could otherwise arrive before the reader can find
    // its entry.
    pending_[id] = pending;
    ConnectHandler onConnect = connectedNow ? onConnect_ : nullptr;
    lock.unlock();
    if (onConnect) onConnect(reconnected);

    std::vector<std::uint8_t> frame = request.finish();
    std::memcpy(frame.data() + offsetof(audio::FrameHeader, requestId), &id, sizeof(id));
    audio::SendStatus sent;
    {
        // A lock of its own keeps frames from interleaving while the reader can still take mutex_
        // to deliver replies.
        std::lock_guard sendLock(sendMutex_);
        sent = audio::sendFrame(socket->fd, frame);
    }
    lock.lock();
    if (sent != audio::SendStatus::Sent) {
        pending_.erase(id);
        // dropConnection takes mutex_ itself.
        lock.unlock();
        dropConnection(socket);
        return Reply {};
    }
    // Each reply wakes all callers, so the predicate picks out this one. It also covers a reply or
    // a lost connection that came before the wait began.
    replied_.wait_for(lock, timeout_, [&] { return pending->done; });
    pending_.erase(id);
    // A timeout leaves the connection up; the reader discards the reply if it comes later.
    if (!pending->done) return Reply {};
    return std::move(pending->reply);
}

void HALConnection::dropConnection(const std::shared_ptr<Socket>& socket) {
    LostHandler onLost;
    {
        std::lock_guard lock(mutex_);
        // Several threads may report the same failure. Only the first gets past this test, so
        // onLost runs once per connection and a late report cannot take down a newer socket.
        if (socket_ != socket || !socket_) return;
        // Shut down rather than closed, because other threads may still hold the Socket.
        shutdown(socket_->fd, SHUT_RDWR);
        socket_.reset();
        for (auto& [id, p] : pending_) p->done = true;  // left with kStatusNotRunning
        replied_.notify_all();
        wakeReader();
        onLost = onLost_;
    }
    if (onLost) onLost();
}

void HALConnection::readerLoop() {
    // Set one interval back so that the first attempt need not wait.
    auto lastRetry = std::chrono::steady_clock::now() - kRetryInterval;
    for (;;) {
        std::shared_ptr<Socket> socket;
        {
            std::lock_guard lock(mutex_);
            socket = socket_;
        }
        pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {socket ? socket->fd : -1, POLLIN, 0}};
        int waitMs = -1;
        if (!socket && wantsConnection_.load()) {
            auto due = lastRetry + kRetryInterval - std::chrono::steady_clock::now();
            // With the last attempt 100 ms ago this waits 150 ms; after 400 ms the difference is
            // negative and becomes 0, as a negative timeout would make poll wait forever.
            waitMs = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(due).count()));
        }
        int n = poll(fds, 2, waitMs);
        if (n < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char buf[64];
            while (read(wakePipe_[0], buf, sizeof(buf)) > 0) {
            }
        }
        if (socket && fds[1].revents != 0) {
            for (;;) {
                audio::ReceivedFrame frame;
                auto status = audio::receiveFrame(socket->fd, frame, true);
                if (status == audio::ReceiveStatus::WouldBlock) break;
                if (status != audio::ReceiveStatus::Message) {
                    dropConnection(socket);
                    break;
                }
                if (frame.header.op == static_cast<std::uint32_t>(audio::Op::Reply)) {
                    std::lock_guard lock(mutex_);
                    auto it = pending_.find(frame.header.requestId);
                    if (it == pending_.end()) {
                        // No Reply will own this descriptor, so it has to be closed here.
                        if (frame.fd >= 0) close(frame.fd);
                        continue;  // its caller gave up waiting
                    }
                    Reply& reply = it->second->reply;
                    audio::WireReader r(frame.payload.data(), frame.payload.size());
                    // The first four bytes are the status and the rest is the payload: 12 bytes
                    // leave 8. A frame of 3 bytes becomes a bad request with an empty payload.
                    reply.status = r.ok() && frame.payload.size() >= 4 ? r.get<std::int32_t>() : audio::kStatusBadRequest;
                    reply.payload.assign(frame.payload.begin() + std::min<std::size_t>(4, frame.payload.size()),
                                         frame.payload.end());
                    reply.fd = frame.fd;
                    it->second->done = true;
                    replied_.notify_all();
                } else {
                    if (frame.fd >= 0) close(frame.fd);
                    EventHandler handler;
                    {
                        std::lock_guard lock(mutex_);
                        handler = onEvent_;
                    }
                    // Runs on this thread, so a handler that waited in call() would block the very
                    // loop that delivers its reply.
                    if (handler) handler(frame);
                }
            }
        }
        if (!socket && wantsConnection_.load() && std::chrono::steady_clock::now() - lastRetry >= kRetryInterval) {
            lastRetry = std::chrono::steady_clock::now();
            bool connectedNow = false;
            bool reconnected = false;
            ConnectHandler onConnect;
            {
                std::lock_guard lock(mutex_);
                // A caller may have connected since the socket was copied above; connectedNow then
                // stays false and the handler is not called a second time.
                connectLocked(connectedNow, reconnected);
                if (connectedNow) onConnect = onConnect_;
            }
            if (onConnect) onConnect(reconnected);
        }
    }
}

}  // namespace vesk::hal
