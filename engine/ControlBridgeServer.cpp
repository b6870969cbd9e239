#include "ControlBridgeServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>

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

}  // namespace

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
    if (::listen(fd, kListenBacklog) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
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
    // shutdown() wakes a blocked accept(); the descriptor is closed once the thread has left it.
    ::shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (activeFd_ >= 0)
            ::shutdown(activeFd_, SHUT_RDWR);
        activeFd_ = -1;
        session_.reset();
    }
    if (acceptThread_.joinable())
        acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    if (!path_.empty())
        ::unlink(path_.c_str());
}

void ControlBridgeServer::broadcastEvent(const std::string& name, const nlohmann::json& payload)
{
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (session_)
        session_->pushEvent(name, payload);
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
    auto session = std::make_unique<ControlSession>(handler_, [this, fd](const std::string& line) { writeLine(fd, line); });
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (!running_.load())
            return;
        activeFd_ = fd;
        session_ = std::move(session);
    }

    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` already known to hold no line feed
    char chunk[kReadChunk];
    while (running_.load()) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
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
            if (lf > start) {
                const std::string line = pending.substr(start, lf - start);
                std::lock_guard<std::mutex> lock(sessionMutex_);
                if (session_) {
                    try {
                        session_->onLine(line);
                    } catch (...) {
                        // Out of memory while answering: the line is lost, the engine goes on.
                    }
                }
            }
            start = lf + 1;
        }
        pending.erase(0, start);
        scanned = pending.size();
        if (overlong || pending.size() > kMaxLineBytes)
            break;
    }

    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (activeFd_ == fd) {
        activeFd_ = -1;
        session_.reset();
    }
}

void ControlBridgeServer::writeLine(int fd, const std::string& line)
{
    std::string data = line;
    data.push_back('\n');

    std::lock_guard<std::mutex> lock(writeMutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL: a vanished peer fails this write instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLOUT, 0};
            if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) >= 0)
                continue;
            if (left.count() > 0 && errno == EINTR)
                continue;
            // The peer has stopped reading. Its stream now holds a torn line, so end the
            // connection rather than let later lines run into it.
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        return;  // the peer has gone: the rest of the line is dropped
    }
}

}  // namespace vesk
