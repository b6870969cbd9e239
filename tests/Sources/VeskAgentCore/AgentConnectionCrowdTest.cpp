// Local programs holding many connections open to the agent's two loopback servers and renewing
// them: 200 idle WebSocket connections, 200 HTTP heads trickling one header line a second. The
// interface must still log in and get its page, each within a second.
#include "AgentWebSocketServer.h"
#include "AgentWebSocketTestSupport.h"
#include "StaticHTTPServer.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace vesk::agent::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A crowd member: its connect gives up after a moment instead of waiting out the kernel's SYN
// retries, and its close resets, so the churn leaves no TIME_WAIT behind on this side.
int connectCrowdMember(std::uint16_t port) {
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

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool peerClosed(int fd) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// `count` connections to a port, held open by a thread of their own: each sends `opening` when
// made and `trickle` every `trickleEvery`; one the server closed (at most once a second), or one
// older than `renewAfter`, is made again (the ages start spread out, so renewals come steadily).
class Crowd {
public:
    Crowd(std::uint16_t port, int count, std::string opening, std::string trickle, std::chrono::milliseconds trickleEvery,
          std::chrono::milliseconds renewAfter)
        : port_(port), opening_(std::move(opening)), trickle_(std::move(trickle)), trickleEvery_(trickleEvery),
          renewAfter_(renewAfter), slots_(static_cast<std::size_t>(count)) {
        const auto now = Clock::now();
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
        Clock::time_point made;
        Clock::time_point trickled;
    };

    void open(Slot& slot, Clock::time_point made) {
        if (slot.fd >= 0) ::close(slot.fd);
        slot.fd = connectCrowdMember(port_);
        slot.made = made;
        slot.trickled = Clock::now();
        if (slot.fd >= 0 && !opening_.empty()) ::send(slot.fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
    }

    void run() {
        while (!stop_) {
            const auto now = Clock::now();
            int held = 0;
            for (auto& slot : slots_) {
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
            std::this_thread::sleep_for(100ms);
        }
    }

    const std::uint16_t port_;
    const std::string opening_;
    const std::string trickle_;
    const std::chrono::milliseconds trickleEvery_;
    const std::chrono::milliseconds renewAfter_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<int> renewed_{0};
    std::atomic<int> held_{0};
    std::thread thread_;
};

// One GET of the interface over a fresh connection: the status line, or "" when none came in time.
std::string getPage(std::uint16_t port, std::chrono::milliseconds within) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "";
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    const auto deadline = Clock::now() + within;
    while (response.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd waiting{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        response.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return response.substr(0, response.find("\r\n"));
}

TEST(AgentConnectionCrowd, TheInterfaceLogsInAndGetsItsPageWhileOthersHoldConnectionsOpen) {
    vesk::test::TempDir dir("vesk-crowd");
    std::filesystem::create_directories(dir.path() / "shell");
    std::ofstream(dir.path() / "shell" / "index.html") << "<shell page>";
    StaticHTTPServer http({{"shell", dir.path() / "shell"}}, "shell", {});
    std::promise<std::uint16_t> httpReady;
    ASSERT_TRUE(http.start([&](std::uint16_t port) { httpReady.set_value(port); }));
    const std::uint16_t httpPort = httpReady.get_future().get();
    ServerHarness ws;
    ASSERT_TRUE(ws.started);

    // The WebSocket crowd only connects; the HTTP crowd sends a request line, then a header line
    // a second, never the blank line. Both renew what the servers close.
    Crowd idle(ws.port, 200, "", "", 1s, 9s);
    Crowd trickling(httpPort, 200, "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n", 1s, 9s);
    std::this_thread::sleep_for(1500ms);  // the crowds in place, the servers at their caps

    int logins = 0;
    int pages = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto start = Clock::now();
        WsClient client(ws.port, std::nullopt, 1s);
        if (client.ok()) {
            client.sendJSON(hello());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + 1s - Clock::now());
            if (left > 0ms && isHelloAck(client.readJSON(left)) && Clock::now() - start <= 1s) ++logins;
        }
        const auto pageStart = Clock::now();
        const std::string status = getPage(httpPort, 1s);
        if (status == "HTTP/1.1 200 OK" && Clock::now() - pageStart <= 1s) ++pages;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(logins, 10) << "logins within a second, of 10";
    EXPECT_EQ(pages, 10) << "pages within a second, of 10";
    // The crowds really were there: the servers dropped their connections, and they came back
    // (how often depends on the machine's pace; at least once each for the whole crowd).
    EXPECT_GT(idle.renewed(), 200) << "of 200 idle connections";
    EXPECT_GT(trickling.renewed(), 200) << "of 200 trickling heads";
}

}  // namespace
}  // namespace vesk::agent::testing
