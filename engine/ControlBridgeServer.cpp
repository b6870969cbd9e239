#include "ControlBridgeServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk {

namespace {

// The longest path a portable unix socket address holds, with room for its terminating zero.
constexpr std::size_t kMaxSocketPath = 103;
constexpr int kListenBacklog = 4;
constexpr std::size_t kReadChunk = 4096;
constexpr int kStopPollMs = 50;

// The socket files this process has bound, by path and identity.
struct BoundSocket {
    std::string path;
    dev_t device;
    ino_t inode;
};
std::mutex g_boundMutex;
std::vector<BoundSocket> g_bound;

void rememberBound(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    std::lock_guard<std::mutex> lock(g_boundMutex);
    std::erase_if(g_bound, [&](const BoundSocket& b) { return b.path == path; });
    g_bound.push_back({path, st.st_dev, st.st_ino});
}

}  // namespace

bool UnlinkSocketIfBoundHere(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_boundMutex);
    const auto it = std::find_if(g_bound.begin(), g_bound.end(), [&](const BoundSocket& b) { return b.path == path; });
    if (it == g_bound.end())
        return false;
    struct stat st {};
    const bool ours = ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == it->device &&
                      st.st_ino == it->inode;
    g_bound.erase(it);
    return ours && ::unlink(path.c_str()) == 0;
}

bool SessionOutbox::tryPush(std::string line)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || bytes_ + line.size() > kMaxBytes)
            return false;
        bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
    return true;
}

bool SessionOutbox::push(std::string line, int timeoutMs)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A line larger than the whole outbox waits for it to be empty.
        const bool room = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return closed_ || bytes_ == 0 || bytes_ + line.size() <= kMaxBytes;
        });
        if (!room || closed_)
            return false;
        bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
    return true;
}

bool SessionOutbox::pop(std::string& line)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    if (lines_.empty())
        return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line.size();
    lock.unlock();
    changed_.notify_all();
    return true;
}

void SessionOutbox::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

ControlBridgeServer::ControlBridgeServer(IControlHandler* handler) : handler_(handler) {}

ControlBridgeServer::~ControlBridgeServer()
{
    stop();
}

bool ControlBridgeServer::start(const std::string& path)
{
    if (running_.load())
        return true;
    if (path.size() > kMaxSocketPath)
        return false;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    // Replace a stale socket, but never delete some other kind of file that happens to sit there:
    // bind then fails and the engine reports it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The socket file must never be reachable by other users, not even between bind and chmod.
    const mode_t oldMask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    ::umask(oldMask);
    if (bound != 0) {
        ::close(fd);
        return false;
    }
    ::chmod(path.c_str(), 0600);
    rememberBound(path);
    if (::listen(fd, kListenBacklog) != 0) {
        ::close(fd);
        UnlinkSocketIfBoundHere(path);
        return false;
    }

    path_ = path;
    listenFd_ = fd;
    running_.store(true);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void ControlBridgeServer::stop()
{
    if (!running_.exchange(false))
        return;
    // shutdown() wakes a blocked accept(), read() and send(); closing the outbox wakes an answer
    // waiting for room. None of this waits for a request in progress.
    ::shutdown(listenFd_, SHUT_RDWR);
    if (const int fd = activeFd_.load(); fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(outboxMutex_);
        if (outbox_)
            outbox_->close();
    }
    if (acceptThread_.joinable())
        acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    if (!path_.empty())
        UnlinkSocketIfBoundHere(path_);
}

void ControlBridgeServer::broadcastEvent(const std::string& name, const nlohmann::json& payload)
{
    std::shared_ptr<SessionOutbox> outbox;
    {
        std::lock_guard<std::mutex> lock(outboxMutex_);
        outbox = outbox_;
    }
    if (!outbox || !outbox->established.load())
        return;
    try {
        outbox->tryPush(ControlSession::eventLine(name, payload) + '\n');
    } catch (...) {
        // Out of memory: the event is lost, as when the peer is behind.
    }
}

void ControlBridgeServer::acceptLoop()
{
    while (running_.load()) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors and the like: do not spin while the condition lasts.
            if (errno != EINTR && errno != ECONNABORTED && running_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        serveConnection(fd);
        ::close(fd);
    }
}

void ControlBridgeServer::serveConnection(int fd)
{
    std::shared_ptr<SessionOutbox> outbox;
    std::thread writer;
    try {
        outbox = std::make_shared<SessionOutbox>();
        writer = std::thread([this, fd, outbox] { writerLoop(fd, *outbox); });
    } catch (const std::exception&) {
        return;  // no memory or no thread for this connection: it is closed at once
    }
    auto send = [fd, outbox](const std::string& line) {
        std::string data = line;
        data.push_back('\n');
        if (!outbox->push(std::move(data), kWriteTimeoutMs)) {
            // The peer has stopped reading: end the connection, as a torn stream would.
            ::shutdown(fd, SHUT_RDWR);
            outbox->close();
        }
    };
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        session_ = std::make_unique<ControlSession>(handler_, send);
    }
    {
        std::lock_guard<std::mutex> lock(outboxMutex_);
        outbox_ = outbox;
    }
    activeFd_.store(fd);
    // A stop that began before the descriptor was published has not shut it down.
    if (!running_.load())
        ::shutdown(fd, SHUT_RDWR);

    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` already known to hold no line feed
    char chunk[kReadChunk];
    while (running_.load()) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(n));

        std::size_t start = 0;
        bool overlong = false;
        for (std::size_t lf; (lf = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
            if (lf - start > kMaxLineBytes) {
                overlong = true;
                break;
            }
            if (!running_.load())
                break;  // a stop does not wait for the lines still buffered
            if (lf > start) {
                const std::string line = pending.substr(start, lf - start);
                std::lock_guard<std::mutex> lock(sessionMutex_);
                try {
                    session_->onLine(line);
                } catch (...) {
                    // Out of memory while answering: the line is lost, the engine goes on.
                }
                outbox->established.store(session_->state() == ControlSession::kEstablished);
            }
            start = lf + 1;
        }
        pending.erase(0, start);
        scanned = pending.size();
        if (overlong || pending.size() > kMaxLineBytes)
            break;
    }

    activeFd_.store(-1);
    {
        std::lock_guard<std::mutex> lock(outboxMutex_);
        outbox_.reset();
    }
    // Answers already queued are still written unless the peer has gone or the engine stops.
    outbox->close();
    writer.join();
    std::lock_guard<std::mutex> lock(sessionMutex_);
    session_.reset();
}

void ControlBridgeServer::writerLoop(int fd, SessionOutbox& outbox)
{
    std::string line;
    while (outbox.pop(line)) {
        std::size_t sent = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
        while (sent < line.size()) {
            // MSG_NOSIGNAL: a vanished peer fails this write instead of raising SIGPIPE.
            const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                // In short slices: shutting down the socket here does not wake this poll, and a
                // stop must not wait for a silent peer's timeout.
                pollfd p{fd, POLLOUT, 0};
                const int slice = static_cast<int>(std::min<long long>(left.count(), kStopPollMs));
                if (running_.load() && left.count() > 0 && (::poll(&p, 1, slice) >= 0 || errno == EINTR))
                    continue;
            }
            // The peer has gone, or has stopped reading for too long: its stream would now hold a
            // torn line, so the connection ends and the rest is dropped.
            ::shutdown(fd, SHUT_RDWR);
            outbox.close();
            while (outbox.pop(line)) {
            }
            return;
        }
    }
}

}  // namespace vesk
