#pragma once
// Local programs crowding the agent's loopback servers over real sockets: connections held open
// and renewed by a thread of their own, and single requests over fresh connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vesk::agent::testing {

using namespace std::chrono_literals;
using CrowdClock = std::chrono::steady_clock;

// A crowd member: its connect gives up after a moment instead of waiting out the kernel's SYN
// retries, and its close resets, so the churn leaves no TIME_WAIT behind on this side.
inline int connectCrowdMember(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval bound{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

inline int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

inline bool peerClosed(int fd) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// `count` connections to a port, held open by a thread of their own: each sends `opening` when
// made, `answer` once the server's response head has come, and `trickle` every `trickleEvery`;
// one the server closed (at most once a second), or one older than `renewAfter`, is made again
// (the ages start spread out, so renewals come steadily).
class Crowd {
public:
    Crowd(std::uint16_t port, int count, std::string opening, std::string trickle, std::chrono::milliseconds trickleEvery,
          std::chrono::milliseconds renewAfter, std::string answer = {})
        : port_(port), opening_(std::move(opening)), trickle_(std::move(trickle)), answer_(std::move(answer)),
          trickleEvery_(trickleEvery), renewAfter_(renewAfter), slots_(static_cast<std::size_t>(count)) {
        const auto now = CrowdClock::now();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            open(slots_[i], now - renewAfter_ * static_cast<long>(i) / static_cast<long>(slots_.size()));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Crowd() {
        stop_ = true;
        thread_.join();
        for (auto& slot : slots_) {
            if (slot.fd >= 0) ::close(slot.fd);
        }
    }
    int renewed() const { return renewed_; }
    int held() const { return held_; }

private:
    struct Slot {
        int fd = -1;
        CrowdClock::time_point made;
        CrowdClock::time_point trickled;
        std::string head;  // the server's response head until `answer` is sent
        bool answered = false;
    };

    // Sends `answer` once the server's response head is complete.
    void answerHead(Slot& slot) {
        char buffer[4096];
        const ssize_t got = ::recv(slot.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return;  // nothing yet, or closed: the renewal sees it
        slot.head.append(buffer, static_cast<std::size_t>(got));
        if (slot.head.find("\r\n\r\n") == std::string::npos) return;
        ::send(slot.fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        slot.answered = true;
        slot.head.clear();
    }

    void open(Slot& slot, CrowdClock::time_point made) {
        if (slot.fd >= 0) ::close(slot.fd);
        slot.fd = connectCrowdMember(port_);
        slot.made = made;
        slot.trickled = CrowdClock::now();
        slot.head.clear();
        slot.answered = answer_.empty();
        if (slot.fd >= 0 && !opening_.empty()) ::send(slot.fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
        // The answer goes out as soon as the head is there, as a program would send it.
        const auto giveUp = CrowdClock::now() + 200ms;
        while (slot.fd >= 0 && !slot.answered && CrowdClock::now() < giveUp) {
            pollfd readable{slot.fd, POLLIN, 0};
            if (::poll(&readable, 1, 20) == 1) {
                if (peerClosed(slot.fd)) break;
                answerHead(slot);
            }
        }
    }

    void run() {
        while (!stop_) {
            const auto now = CrowdClock::now();
            int held = 0;
            for (auto& slot : slots_) {
                if (slot.fd >= 0 && !slot.answered) answerHead(slot);
                // Renewed at most once a second, as a program keeping its connections would.
                const bool due = now - slot.made > renewAfter_ || slot.fd < 0 || peerClosed(slot.fd);
                if (due && now - slot.made >= 1s) {
                    open(slot, now);
                    ++renewed_;
                    held += slot.fd >= 0;
                } else if (!due && !trickle_.empty() && now - slot.trickled >= trickleEvery_) {
                    if (::send(slot.fd, trickle_.data(), trickle_.size(), MSG_NOSIGNAL) < 0) open(slot, now);
                    slot.trickled = now;
                    held += slot.fd >= 0;
                } else {
                    held += !due;
                }
            }
            held_ = held;
            // Answers go out soon after the server's head; a crowd without answers walks slower.
            std::this_thread::sleep_for(answer_.empty() ? 100ms : 10ms);
        }
    }

    const std::uint16_t port_;
    const std::string opening_;
    const std::string trickle_;
    const std::string answer_;
    const std::chrono::milliseconds trickleEvery_;
    const std::chrono::milliseconds renewAfter_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<int> renewed_{0};
    std::atomic<int> held_{0};
    std::thread thread_;
};

inline std::string getRequest(std::uint16_t port, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// One GET over a fresh connection, read until the server closes (whole) or until the status line
// (not whole): what came within the time.
inline std::string fetch(std::uint16_t port, const std::string& path, std::chrono::milliseconds within, bool whole) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "";
    const std::string request = getRequest(port, path);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    const auto deadline = CrowdClock::now() + within;
    while (whole || response.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CrowdClock::now()).count();
        pollfd waiting{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        response.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return response;
}

// One GET of the interface over a fresh connection: the status line, or "" when none came in time.
inline std::string getPage(std::uint16_t port, std::chrono::milliseconds within) {
    const std::string response = fetch(port, "/", within, false);
    return response.substr(0, response.find("\r\n"));
}

// A WebSocket upgrade as the page makes it, from the page's Origin.
inline std::string pageUpgrade(std::uint16_t httpPort) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + std::to_string(httpPort) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// One masked text frame "x": a first message that is no hello.
inline const std::string notAHello("\x81\x81\0\0\0\0x", 7);

}  // namespace vesk::agent::testing
