/*
 * Connects to a Unix stream socket and exchanges JSON messages, one per line. Received bytes
 * collect in buffer_; readLine() cuts lines from it, read() parses them, and reply() skips events
 * on top of that. A connect() has to succeed before anything can be sent, and establish() then
 * runs the handshake. The calls share fd_, buffer_ and eof_ without a lock, so one client belongs
 * to one thread at a time.
 */
#include "ControlClient.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::test {

ControlClient::~ControlClient()
{
    close();
}

bool ControlClient::connect(const std::string& path)
{
    // Closing first also clears the former connection's buffered bytes and end-of-stream mark, so
    // the new one cannot return old lines.
    close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close();
        return false;
    }
    return true;
}

void ControlClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    eof_ = false;
}

bool ControlClient::sendRaw(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the bytes, so the loop goes on from the first unsent one.
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<nlohmann::json> ControlClient::read(std::chrono::milliseconds timeout)
{
    const auto line = readLine(timeout);
    if (!line)
        return std::nullopt;
    auto value = nlohmann::json::parse(*line, nullptr, false);
    // A line that does not parse comes back as an object holding its text, so the caller can tell
    // it from a timeout.
    if (value.is_discarded())
        return nlohmann::json{{"unparsable", *line}};
    return value;
}

std::optional<std::string> ControlClient::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the end-of-stream and deadline checks, so lines already
        // received are still handed out after the peer closed or with a timeout of 0.
        const auto lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        if (eof_ || fd_ < 0)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0)
            eof_ = true;
        else
            buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> ControlClient::reply(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Skipped events share one deadline; once it has passed, read(0ms) still takes buffered
        // lines but no longer waits.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto message = read(left.count() > 0 ? left : 0ms);
        if (!message || message->value("type", "") != "event")
            return message;
    }
}

bool ControlClient::establish()
{
    if (!send({{"type", "negotiate"}, {"capabilities", {"request", "event"}}}))
        return false;
    const auto ack = reply();
    if (!ack || ack->value("type", "") != "negotiateAck")
        return false;
    if (!send({{"type", "activate"}}))
        return false;
    const auto activated = reply();
    return activated && activated->value("type", "") == "activateAck";
}

bool ControlClient::closedByPeer(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!read(left) && eof_)
            return true;
    }
    return eof_;
}

std::optional<nlohmann::json> ControlClient::request(const nlohmann::json& message)
{
    if (!send(message))
        return std::nullopt;
    // No request id is compared, so a reply left unread from an earlier request would be returned
    // here.
    return reply();
}

}  // namespace vesk::test
